/*
 * Connects the terrain logic to ROS topics. The odometry, command, IMU, gait and height-mode
 * callbacks only store their latest values; each lidar scan then checks that these inputs are
 * present and recent, prepares the points, classifies the path ahead and publishes the gait
 * request, the prepared cloud and the footprints. Stair detections take a separate path that ends
 * in a height-map mode request. The constructor reads the parameters first, because the classifier
 * and the decider refer to them for the life of the node.
 */
#include "mode_selector/mode_selector.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <pcl_conversions/pcl_conversions.h>
#include <sensor_msgs/PointCloud2.h>
#include <visualization_msgs/MarkerArray.h>

namespace mode_selector {

namespace {

// Every rosconsole line of this program goes to this logger.
constexpr const char* kRosLogger = "ros.korvane_local_relief_map";
// Macros rather than functions, so that rosconsole records the file and line of the caller.
#define SELECTOR_ROS_INFO(...) ROS_LOG(::ros::console::levels::Info, kRosLogger, __VA_ARGS__)
#define SELECTOR_ROS_WARN(...) ROS_LOG(::ros::console::levels::Warn, kRosLogger, __VA_ARGS__)
#define SELECTOR_ROS_ERROR(...) ROS_LOG(::ros::console::levels::Error, kRosLogger, __VA_ARGS__)
// The throttle state belongs to each place of use, so a warning about one input does not silence
// the one about another.
#define SELECTOR_ROS_WARN_THROTTLE(period, ...) \
  ROS_LOG_THROTTLE(period, ::ros::console::levels::Warn, kRosLogger, __VA_ARGS__)

constexpr double kLogPeriod = 5.0;  // s between two lines about the same bad input
constexpr const char* kFrame = "world";

// Receipt times and the scan time both come from this clock, which is what makes the ages in
// inputsFresh meaningful. It follows simulated time when ROS is set to use it.
double Now() { return ros::Time::now().toSec(); }

}  // namespace

ModeSelector::ModeSelector(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh)
    : nh_(nh), private_nh_(private_nh) {
  // Throws on unusable parameters before anything is subscribed or advertised.
  readParam();
  Reporting reporting{&std::cout, [](const std::string& text) { SELECTOR_ROS_WARN("%s", text.c_str()); }};
  classifier_ = std::make_unique<TerrainClassifier>(params_, reporting);
  decider_ = std::make_unique<GaitDecider>(params_);

  // A queue length of 1 keeps just the newest message of a topic, so if a scan takes long to
  // process, older ones are dropped instead of building up a delay.
  subscribers_.push_back(nh_.subscribe("/leg_odom", 1, &ModeSelector::odomCallback, this));
  subscribers_.push_back(nh_.subscribe("/handle_state", 1, &ModeSelector::handleCallback, this));
  subscribers_.push_back(nh_.subscribe("/imu/data", 1, &ModeSelector::imuCallback, this));
  subscribers_.push_back(nh_.subscribe("/robot_gait_state", 1, &ModeSelector::gaitStateCallback, this));
  subscribers_.push_back(nh_.subscribe("/stair_detection_result", 1, &ModeSelector::stairTypeCallback, this));
  subscribers_.push_back(nh_.subscribe("/height_map_mode_state", 1, &ModeSelector::heightModeCallback, this));
  subscribers_.push_back(nh_.subscribe("/livox/lidar", 1, &ModeSelector::cloudCallback, this));

  height_map_mode_pub_ = nh_.advertise<std_msgs::Int32>("/height_map_mode", 1);
  gait_pub_ = nh_.advertise<std_msgs::Int32>("/set_gait", 1);
  cloud_pub_ = nh_.advertise<sensor_msgs::PointCloud2>("/switch_test_cloud", 1);
  marker_pub_ = nh_.advertise<visualization_msgs::MarkerArray>("/switch_test_marker", 1);
  SELECTOR_ROS_WARN("mode selector node initialized!");
}

void ModeSelector::readParam() {
  SelectorParams& p = params_;
  // Each field is passed as its own default, so a parameter that is not set keeps the value from
  // SelectorParams.
  private_nh_.param("vel_x_max", p.vel_x_max, p.vel_x_max);
  private_nh_.param("vel_y_max", p.vel_y_max, p.vel_y_max);
  private_nh_.param("vel_yaw_max", p.vel_yaw_max, p.vel_yaw_max);
  private_nh_.param("acc_x", p.acc_x, p.acc_x);
  private_nh_.param("acc_y", p.acc_y, p.acc_y);
  private_nh_.param("acc_yaw", p.acc_yaw, p.acc_yaw);
  private_nh_.param("predict_t", p.predict_t, p.predict_t);
  private_nh_.param("predict_dt", p.predict_dt, p.predict_dt);
  private_nh_.param("detect_dt", p.detect_dt, p.detect_dt);
  private_nh_.param("len_base_front", p.len_base_front, p.len_base_front);
  private_nh_.param("len_base_back", p.len_base_back, p.len_base_back);
  private_nh_.param("len_base_side", p.len_base_side, p.len_base_side);
  private_nh_.param("cloud_pitch_angle_threshold", p.cloud_pitch_angle_threshold, p.cloud_pitch_angle_threshold);
  private_nh_.param("point_norm_angle_threshold", p.point_norm_angle_threshold, p.point_norm_angle_threshold);
  private_nh_.param("slope_points_num_threshold", p.slope_points_num_threshold, p.slope_points_num_threshold);
  private_nh_.param("slope_angle_threshold", p.slope_angle_threshold, p.slope_angle_threshold);
  private_nh_.param("major_layer_points_num_threshold", p.major_layer_points_num_threshold,
                    p.major_layer_points_num_threshold);
  private_nh_.param("near_major_layer_dz_threshold", p.near_major_layer_dz_threshold, p.near_major_layer_dz_threshold);
  private_nh_.param("base_pitch_threshold", p.base_pitch_threshold, p.base_pitch_threshold);
  private_nh_.param("industrial_base_layer_points_num_threshold", p.industrial_base_layer_points_num_threshold,
                    p.industrial_base_layer_points_num_threshold);
  private_nh_.param("slope_to_stair_dt_threshold", p.slope_to_stair_dt_threshold, p.slope_to_stair_dt_threshold);
  private_nh_.param("stair_to_slope_dt_threshold", p.stair_to_slope_dt_threshold, p.stair_to_slope_dt_threshold);
  private_nh_.param("stair_to_trot_dt_threshold", p.stair_to_trot_dt_threshold, p.stair_to_trot_dt_threshold);
  private_nh_.param("want_to_switch_to_trot_count_threshold", p.want_to_switch_to_trot_count_threshold,
                    p.want_to_switch_to_trot_count_threshold);
  private_nh_.param("input_timeout", p.input_timeout, p.input_timeout);
  // Must follow the last parameter read, since the cosines and split positions are computed from
  // those values.
  p.derive();

  const std::vector<std::string> bad = p.invalidNames();
  if (!bad.empty()) {
    std::string names;
    // Gathers the bad names into one message, so that a single start shows them together.
    for (const auto& name : bad) names += (names.empty() ? "" : ", ") + name;
    throw std::invalid_argument("mode selector parameters out of range: " + names);
  }
}

void ModeSelector::odomCallback(const nav_msgs::Odometry::ConstPtr& msg) {
  const auto& t = msg->twist.twist;
  // A bad message is dropped whole and leaves the receipt time alone. If bad values keep coming,
  // the odometry ages past the limit and inputsFresh stops the scans.
  if (!std::isfinite(t.linear.x) || !std::isfinite(t.linear.y) || !std::isfinite(t.angular.z)) {
    SELECTOR_ROS_WARN_THROTTLE(kLogPeriod, "odometry with a value that is not finite ignored");
    return;
  }
  odometry_ = {t.linear.x, t.linear.y, t.angular.z};
  odom_time_ = Now();
  odom_received_ = true;
}

// Turns stick deflections into velocities with the configured scales. No receipt time is kept, so
// a command holds until the next valid one.
void ModeSelector::handleCallback(const geometry_msgs::Twist::ConstPtr& msg) {
  if (!std::isfinite(msg->linear.x) || !std::isfinite(msg->linear.y) || !std::isfinite(msg->angular.z)) {
    SELECTOR_ROS_WARN_THROTTLE(kLogPeriod, "handle command with a value that is not finite ignored");
    return;
  }
  // A small backward deflection is raised to 30 % backward.
  const double x = msg->linear.x;
  // With a scale of 0.6 m/s, a deflection of -0.1 becomes -0.18 m/s, the same as -0.3 would give,
  // while -0.04 stays in proportion at -0.024 m/s. Both bounds are exclusive.
  command_.vx = (x > -0.3 && x < -0.05) ? -0.3 * params_.vel_x_max : x * params_.vel_x_max;
  command_.vy = msg->linear.y * params_.vel_y_max;
  command_.w = msg->angular.z * params_.vel_yaw_max;
  command_received_ = true;
}

void ModeSelector::imuCallback(const sensor_msgs::Imu::ConstPtr& msg) {
  const auto& q = msg->orientation;
  const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // One component that is not finite makes the norm not finite, so this test covers all four, and
  // it also keeps the divisions below away from zero.
  if (!std::isfinite(norm) || norm < 1e-6) {
    SELECTOR_ROS_WARN_THROTTLE(kLogPeriod, "IMU orientation that is zero or not finite ignored");
    return;
  }
  // Scaled to unit length because both the scan leveling and BodyPitch expect a unit quaternion.
  qx_ = q.x / norm;
  qy_ = q.y / norm;
  qz_ = q.z / norm;
  qw_ = q.w / norm;
  imu_time_ = Now();
  imu_received_ = true;
}

void ModeSelector::gaitStateCallback(const std_msgs::Int32::ConstPtr& msg) {
  gait_state_ = msg->data;
  gait_received_ = true;
}

void ModeSelector::heightModeCallback(const std_msgs::Int32::ConstPtr& msg) { height_mode_state_ = msg->data; }

// Runs without the gate for scans: the requester itself returns nothing until a height-map mode
// state has arrived.
void ModeSelector::stairTypeCallback(const std_msgs::Int32::ConstPtr& msg) {
  const std::optional<int> mode = height_mode_.onDetection(msg->data, height_mode_state_);
  if (!mode) return;
  std_msgs::Int32 out;
  out.data = *mode;
  height_map_mode_pub_.publish(out);
  SELECTOR_ROS_WARN("height mode switch to %d", *mode);
}

// The flags are never cleared, so once open the gate stays open. The printed order is odometry,
// command, IMU, gait state, height-map mode: "1 1 0 1 1" means that just the IMU is missing.
bool ModeSelector::gateOpen() const {
  const bool open = odom_received_ && command_received_ && imu_received_ && gait_received_ && height_mode_state_;
  if (!open)
    std::cout << odom_received_ << " " << command_received_ << " " << imu_received_ << " " << gait_received_ << " "
              << height_mode_state_.has_value() << std::endl;
  return open;
}

// Only the IMU and the odometry are checked for age; an age equal to the limit still passes.
bool ModeSelector::inputsFresh(double now) const {
  const double imu_age = now - imu_time_, odom_age = now - odom_time_;
  if (imu_age <= params_.input_timeout && odom_age <= params_.input_timeout) return true;
  SELECTOR_ROS_WARN_THROTTLE(kLogPeriod, "scan skipped: IMU %.2f s and odometry %.2f s old (limit %.2f s)", imu_age,
                             odom_age, params_.input_timeout);
  return false;
}

void ModeSelector::cloudCallback(const livox_ros_driver2::CustomMsg::ConstPtr& msg) {
  SELECTOR_ROS_INFO("-------- start --------");
  if (!gateOpen()) return;
  const double now = Now();
  if (!inputsFresh(now)) return;

  std::vector<ScanPoint> points;
  // The smaller of the announced and the actual count, so a message whose two counts differ is
  // never read past its end.
  const size_t count = std::min<size_t>(msg->point_num, msg->points.size());
  points.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto& p = msg->points[i];
    points.push_back({p.x, p.y, p.z, p.tag});
  }
  // The optional can be dereferenced here because gateOpen() has already required a height-map
  // mode state.
  ScanInputs inputs{qx_, qy_, qz_, qw_, command_.vx, odometry_.vx, *height_mode_state_};
  // A new preparation for each scan, so normals cached for one cloud are never used with another.
  // It must be prepared before ScanHorizon collects points from it.
  ScanPreparation scan(params_, *classifier_, &std::cout);
  scan.prepare(points, inputs);
  publishPrepared(*scan.prepared());

  const double pitch = BodyPitch(qx_, qy_, qz_, qw_);
  const HorizonResult horizon = ScanHorizon(params_, scan, *classifier_, odometry_, command_, pitch, &std::cout);
  // Uses the time taken at the start of the callback, so processing time does not count toward the
  // switch timers.
  const GaitRequest request = decider_->decide(horizon.outcome, gait_state_, pitch, now);
  for (const auto& line : request.warnings) SELECTOR_ROS_WARN("%s", line.c_str());
  if (request.gait) {
    std_msgs::Int32 out;
    out.data = *request.gait;
    gait_pub_.publish(out);
  }
  publishMarker(horizon.markers);
  SELECTOR_ROS_INFO("end");
}

void ModeSelector::publishPrepared(const Cloud& cloud) {
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(cloud, msg);
  // Set after the conversion, which fills the header from the cloud's own.
  msg.header.frame_id = kFrame;
  // A zero stamp asks tf for the latest available transform instead of one at a given time.
  msg.header.stamp = ros::Time(0);
  cloud_pub_.publish(msg);
}

// Draws each group of four corners as a closed outline. The markers have no lifetime, so an
// outline stays until a later array reuses its namespace and id; this is why ScanHorizon fills up
// the footprint count when it stops early.
void ModeSelector::publishMarker(const Cloud& markers) {
  if (markers.size() % 4 != 0) {
    SELECTOR_ROS_ERROR("The size of marker cloud is wrong!");
    return;
  }
  if (markers.empty()) {
    SELECTOR_ROS_WARN("The size of marker cloud is 0!");
    return;
  }
  visualization_msgs::MarkerArray array;
  const ros::Time stamp = ros::Time::now();
  const size_t groups = markers.size() / 4;
  for (size_t k = 0; k < groups; ++k) {
    visualization_msgs::Marker m;
    m.header.frame_id = kFrame;
    m.header.stamp = stamp;
    m.ns = "base_marker_" + std::to_string(k);
    m.id = static_cast<int>(k);
    m.type = visualization_msgs::Marker::LINE_LIST;
    m.action = visualization_msgs::Marker::ADD;
    m.pose.orientation.w = 1.0;
    m.scale.x = m.scale.y = m.scale.z = 0.015;
    m.color.a = 1.0;
    std_msgs::ColorRGBA vertex;
    // The last group is the footprint that decided the outcome, or the farthest one when the whole
    // horizon was passed.
    const bool last = k + 1 == groups;
    vertex.r = last ? 1 : 250;
    vertex.g = last ? 200 : 20;
    vertex.b = last ? 200 : 250;
    vertex.a = 1;
    for (int e = 0; e < 4; ++e) {
      // Corner pairs 0-1, 1-2, 2-3 and 3-0, as a line list takes two points per segment.
      for (int end : {e, (e + 1) % 4}) {
        geometry_msgs::Point p;
        p.x = markers.points[4 * k + end].x;
        p.y = markers.points[4 * k + end].y;
        m.points.push_back(p);
        m.colors.push_back(vertex);
      }
    }
    array.markers.push_back(m);
  }
  marker_pub_.publish(array);
}

}  // namespace mode_selector
