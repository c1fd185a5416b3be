/*
 * Feeds velocity commands, odometry and height maps through a VelocityCorrector at a fixed rate
 * and publishes the corrected velocity with a state and an error code. Callbacks store their
 * latest valid input under mutexes; process_vel calls runPass, which copies those inputs, turns
 * away missing or old ones and runs the pass. A second thread echoes the settings at 10 Hz.
 * Parameters are read and checked before the corrector, subscriptions and publishers are set up,
 * and the two threads start last because they use what was built before them.
 */
#include "safety/safety_control.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <grid_map/grid_map_ros_converter.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/point_cloud2_iterator.h>
#include <std_msgs/UInt16.h>
#include <visualization_msgs/MarkerArray.h>

#include "safety/height_map_obstacles.h"

namespace safety {

namespace {

// Every rosconsole line of this program goes to this logger.
constexpr const char* kRosLogger = "ros.korvane_local_relief_map";
#define SAFETY_ROS_WARN(...) ROS_LOG(::ros::console::levels::Warn, kRosLogger, __VA_ARGS__)
#define SAFETY_ROS_ERROR(...) ROS_LOG(::ros::console::levels::Error, kRosLogger, __VA_ARGS__)

constexpr double kCommandTimeout = 1.0;  // s
constexpr double kMapTimeout = 0.5;      // s
// Odometry older than this counts as missing (state 3): the prediction would start from a
// velocity the robot may no longer have. The same limit as the map's.
constexpr double kOdometryTimeout = 0.5;  // s
constexpr double kReportPeriod = 60.0;   // s between two reports of the same failure
constexpr int kSourceNone = 0;           // the app's "no source": no command is taken
constexpr int kSourceHandle = 1;
constexpr int kSourceCmdVel = 2;
constexpr int kBrakeOnly = 1;
constexpr int kBrakeAvoid = 2;
constexpr const char* kDebugFrame = "robot_position";

constexpr const char* kMapTopics[] = {"/korvane_local_relief_map_for_safety/height_map_safety",
                                      "/korvane_local_relief_map_mid360/height_map_safety"};

sensor_msgs::PointCloud2 cloudMessage(const Cloud& cloud) {
  sensor_msgs::PointCloud2 msg;
  msg.header.frame_id = kDebugFrame;
  msg.header.stamp = ros::Time::now();
  sensor_msgs::PointCloud2Modifier modifier(msg);
  // The fields come before the resize, which needs the point size they set; the iterators come
  // last because they point into the resized buffer.
  modifier.setPointCloud2FieldsByString(1, "xyz");
  modifier.resize(cloud.size());
  sensor_msgs::PointCloud2Iterator<float> x(msg, "x"), y(msg, "y"), z(msg, "z");
  for (const auto& p : cloud.points) {
    *x = p.x;
    *y = p.y;
    *z = p.z;
    ++x;
    ++y;
    ++z;
  }
  return msg;
}

// Checks the three components the filter uses. One NaN let into the ring would spoil its mean
// until ten later entries had replaced it.
bool finiteTwist(const geometry_msgs::Twist& t) {
  return std::isfinite(t.linear.x) && std::isfinite(t.linear.y) && std::isfinite(t.angular.z);
}

}  // namespace

ZtLogger SafetyControl::logger1("safety");

uint16_t errorCodeOfState(int state) {
  switch (state) {
    case kStateNoCommand: return 0x8601;
    case kStateNoOdometry: return 0x8604;
    case kStateNoMap: return 0x8602;
    case kStateStaleMap: return 0x8603;
    default: return 0x0600;
  }
}

// An invalid parameter set makes readParam throw before a thread exists, so nothing is left to
// join.
SafetyControl::SafetyControl(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh)
    : nh_(nh), private_nh_(private_nh) {
  readParam();
  corrector_ = std::make_unique<VelocityCorrector>(params_, [](LogLevel level, const std::string& text) {
    if (level == LogLevel::kError) {
      SAFETY_ROS_ERROR("%s", text.c_str());
    } else {
      SAFETY_ROS_WARN("%s", text.c_str());
    }
  });

  subscribers_.push_back(nh_.subscribe("/robot_gait_state", 1, &SafetyControl::gait_callback, this));
  subscribers_.push_back(nh_.subscribe("/slow_t", 1, &SafetyControl::slow_t_callback, this));
  subscribers_.push_back(nh_.subscribe("/stop_t", 1, &SafetyControl::stop_t_callback, this));
  subscribers_.push_back(nh_.subscribe("/leg_odom", 1, &SafetyControl::odom_callback, this));
  subscribers_.push_back(nh_.subscribe("/handle_state", 1, &SafetyControl::handle_callback, this));
  subscribers_.push_back(nh_.subscribe("/cmd_vel", 1, &SafetyControl::vel_callback, this));
  // Both map topics share one callback, so the map that arrived last is the one a pass uses.
  for (const char* topic : kMapTopics) {
    subscribers_.push_back(nh_.subscribe(topic, 1, &SafetyControl::gridmap_callback, this));
  }
  subscribers_.push_back(nh_.subscribe("/brake_mode", 1, &SafetyControl::brake_mode_callback, this));
  subscribers_.push_back(nh_.subscribe("/vel_source", 1, &SafetyControl::vel_source_callback, this));

  cmd_vel_pub_ = nh_.advertise<geometry_msgs::Twist>("/cmd_vel_corrected", 1);
  path_cloud_pub_ = nh_.advertise<sensor_msgs::PointCloud2>("/path_cloud", 1);
  marker_pub_ = nh_.advertise<visualization_msgs::MarkerArray>("/size_marker", 1);
  collision_cloud_pub_ = nh_.advertise<sensor_msgs::PointCloud2>("/collision_cloud", 1);
  state_pub_ = nh_.advertise<std_msgs::Int32>("/vel_correct_state", 1);
  error_code_pub_ = nh_.advertise<std_msgs::UInt16>("/nimb_error_code", 1);
  brake_mode_state_pub_ = nh_.advertise<std_msgs::Int32>("/brake_mode_state", 1);
  vel_source_state_pub_ = nh_.advertise<std_msgs::Int32>("/vel_source_state", 1);
  slow_t_state_pub_ = nh_.advertise<std_msgs::Float64>("/slow_t_state", 1);
  stop_t_state_pub_ = nh_.advertise<std_msgs::Float64>("/stop_t_state", 1);

  process_thread_ = std::thread(&SafetyControl::process_vel, this);
  state_thread_ = std::thread(&SafetyControl::pub_state, this);
  SAFETY_ROS_WARN("Safety control initialized!");
  logger1.info("Safety control initialized!");
}

// Both loops run until ros::ok() turns false, so this blocks until ROS has been shut down.
SafetyControl::~SafetyControl() {
  if (process_thread_.joinable()) process_thread_.join();
  if (state_thread_.joinable()) state_thread_.join();
}

// Each param call passes the field as its own default, so a parameter that is not set keeps the
// value from SafetyParams. Either of the two checks throws std::invalid_argument with its findings
// joined in one text.
void SafetyControl::readParam() {
  SafetyParams& p = params_;
  private_nh_.param("mode", p.mode, p.mode);
  private_nh_.param("vel_x_max", p.vel_x_max, p.vel_x_max);
  private_nh_.param("vel_y_max", p.vel_y_max, p.vel_y_max);
  private_nh_.param("vel_yaw_max", p.vel_yaw_max, p.vel_yaw_max);
  private_nh_.param("vel_yaw_rate_while_move", p.vel_yaw_rate_while_move, p.vel_yaw_rate_while_move);
  private_nh_.param("acc_x", p.acc_x, p.acc_x);
  private_nh_.param("acc_y", p.acc_y, p.acc_y);
  private_nh_.param("acc_yaw", p.acc_yaw, p.acc_yaw);
  private_nh_.param("len_base_front", p.len_base_front, p.len_base_front);
  private_nh_.param("len_base_back", p.len_base_back, p.len_base_back);
  private_nh_.param("len_base_back_yaw", p.len_base_back_yaw, p.len_base_back_yaw);
  private_nh_.param("len_base_side", p.len_base_side, p.len_base_side);
  private_nh_.param("rate", p.rate, p.rate);
  private_nh_.param("predict_t_max", p.predict_t_max, p.predict_t_max);
  private_nh_.param("predict_dt", p.predict_dt, p.predict_dt);
  private_nh_.param("delay_t", p.delay_t, p.delay_t);
  private_nh_.param("detect_dt", p.detect_dt, p.detect_dt);
  private_nh_.param("vel_cost_weight", p.vel_cost_weight, p.vel_cost_weight);
  private_nh_.param("only_brake", p.only_brake, p.only_brake);
  private_nh_.param("slow_t", p.slow_t, p.slow_t);
  private_nh_.param("stop_t", p.stop_t, p.stop_t);
  private_nh_.param("slow_t_stair", p.slow_t_stair, p.slow_t_stair);
  private_nh_.param("stop_t_stair", p.stop_t_stair, p.stop_t_stair);
  private_nh_.param("slow_t_yaw", p.slow_t_yaw, p.slow_t_yaw);
  private_nh_.param("stop_t_yaw", p.stop_t_yaw, p.stop_t_yaw);

  const std::vector<std::string> bad = p.invalidNames();
  if (!bad.empty()) {
    std::string names;
    for (const auto& name : bad) names += (names.empty() ? "" : ", ") + name;
    throw std::invalid_argument("Invalid safety parameters (must be positive and finite): " + names);
  }
  const std::vector<std::string> slow = p.stepFaults();
  if (!slow.empty()) {
    std::string faults;
    for (const auto& fault : slow) faults += (faults.empty() ? "" : ", ") + fault;
    throw std::invalid_argument("Invalid safety parameters (a pass would overrun its period): " + faults);
  }
  slow_t_ = p.slow_t;
  stop_t_ = p.stop_t;
  only_brake_ = p.only_brake;
  vel_source_ = p.mode;
}

void SafetyControl::gait_callback(const std_msgs::Int32::ConstPtr& msg) {
  std::lock_guard<std::mutex> lock(gait_mutex_);
  gait_ = msg->data;
}

// Shared by /slow_t and /stop_t: a negative or non-finite time is refused and the old value stays
// in force, while zero is accepted. The lock also covers the warnings, which read the field.
void SafetyControl::storeTime(const char* topic, double value, std::mutex& mutex, double& field) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!std::isfinite(value) || value < 0.0) {
    SAFETY_ROS_WARN("Rejected %s value %f, keeping %f", topic, value, field);
    logger1.warn("Rejected %s value %f, keeping %f", topic, value, field);
    return;
  }
  field = value;
}

void SafetyControl::slow_t_callback(const std_msgs::Float64::ConstPtr& msg) {
  storeTime("/slow_t", msg->data, slow_t_mutex_, slow_t_);
}

void SafetyControl::stop_t_callback(const std_msgs::Float64::ConstPtr& msg) {
  storeTime("/stop_t", msg->data, stop_t_mutex_, stop_t_);
}

// Pushes a velocity into the ring whose mean becomes the current velocity of a pass. A rejected
// message does not renew odom_time_, so a stream of bad odometry times out after kOdometryTimeout.
void SafetyControl::odom_callback(const nav_msgs::Odometry::ConstPtr& msg) {
  const auto& twist = msg->twist.twist;
  if (!finiteTwist(twist)) {
    logger1.warn("Rejected odometry with a non-finite velocity");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(odom_mutex_);
    odometry_.push({twist.linear.x, twist.linear.y, twist.angular.z});
    // Time of arrival, not the message's stamp, so the age does not depend on the sender's clock.
    odom_time_ = ros::Time::now().toSec();
  }
  odom_received_ = true;
}

// Takes a command from the selected source and drops it otherwise. Age counts from the last
// accepted command: one from another source or with a non-finite value leaves both the stored
// command and its time as they were.
void SafetyControl::storeCommand(int source, double vx, double vy, double vyaw) {
  {
    std::lock_guard<std::mutex> lock(vel_source_mutex_);
    if (vel_source_ != source) return;
  }
  if (!std::isfinite(vx) || !std::isfinite(vy) || !std::isfinite(vyaw)) {
    logger1.warn("Rejected a velocity command with a non-finite value");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    command_ = {vx, vy, vyaw};
    command_time_ = ros::Time::now().toSec();
  }
  command_received_ = true;
}

// A stick at 0.5 in x becomes 0.5 * 0.6 = 0.3 m/s with the default vel_x_max.
void SafetyControl::handle_callback(const geometry_msgs::Twist::ConstPtr& msg) {
  // The handle sends its sticks as fractions of the maxima.
  storeCommand(kSourceHandle, msg->linear.x * params_.vel_x_max, msg->linear.y * params_.vel_y_max,
               msg->angular.z * params_.vel_yaw_max);
}

void SafetyControl::vel_callback(const geometry_msgs::Twist::ConstPtr& msg) {
  storeCommand(kSourceCmdVel, msg->linear.x, msg->linear.y, msg->angular.z);
}

// runPass holds the same mutex while it computes and publishes, so a change can wait here until
// that pass is over and takes effect with the next one.
void SafetyControl::brake_mode_callback(const std_msgs::Int32::ConstPtr& msg) {
  std::lock_guard<std::mutex> lock(brake_mode_mutex_);
  if (msg->data == kBrakeOnly) {
    only_brake_ = true;
  } else if (msg->data == kBrakeAvoid) {
    only_brake_ = false;
  } else {
    SAFETY_ROS_WARN("Rejected /brake_mode value %d, keeping %d", msg->data, only_brake_ ? kBrakeOnly : kBrakeAvoid);
    logger1.warn("Rejected /brake_mode value %d, keeping %d", msg->data, only_brake_ ? kBrakeOnly : kBrakeAvoid);
  }
}

// Value 0 matches neither source that storeCommand is called with, so the stored command ages past
// kCommandTimeout and the output ends. A switch does not clear the stored command, which stays in
// use until the new source replaces it or it times out.
void SafetyControl::vel_source_callback(const std_msgs::Int32::ConstPtr& msg) {
  std::lock_guard<std::mutex> lock(vel_source_mutex_);
  const int source = msg->data;
  if (source != kSourceNone && source != kSourceHandle && source != kSourceCmdVel) {
    SAFETY_ROS_WARN("Rejected /vel_source value %d, keeping %d", source, vel_source_);
    logger1.warn("Rejected /vel_source value %d, keeping %d", source, vel_source_);
    return;
  }
  vel_source_ = source;
}

// Limits repeated errors to one report per kReportPeriod. The first failure is reported at once;
// later ones are counted, and the next report tells how many came since the previous one, itself
// included.
void SafetyControl::reportMapFailure(const std::string& rosconsole_text, const std::string& logger_text) {
  std::lock_guard<std::mutex> lock(map_failure_mutex_);
  ++map_failure_count_;
  const double now = ros::Time::now().toSec();
  if (map_failure_reported_ && now - map_failure_report_time_ <= kReportPeriod) return;
  SAFETY_ROS_ERROR("%s", rosconsole_text.c_str());
  logger1.info("%s err_cnt: %d", logger_text.c_str(), map_failure_count_);
  map_failure_count_ = 0;
  map_failure_report_time_ = now;
  map_failure_reported_ = true;
}

// Converts outside the lock and then swaps in a new cloud, so a pass does not wait for a
// conversion and one under way keeps the cloud it has taken. A map that fails leaves the old cloud
// in place, which runPass treats as stale once its stamp is older than kMapTimeout.
void SafetyControl::gridmap_callback(const grid_map_msgs::GridMap::ConstPtr& msg) {
  grid_map::GridMap map;
  if (!grid_map::GridMapRosConverter::fromMessage(*msg, map)) {
    reportMapFailure("Failed to change gridmap message to gridmap!", "Failed to change gridmap message to gridmap!");
    return;
  }
  Cloud::Ptr cloud(new Cloud);
  std::string missing;
  if (!obstacleCloudFromMap(map, *cloud, missing)) {
    const std::string text = "Height map without layer " + missing + " dropped!";
    reportMapFailure(text, text);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(cloud_mutex_);
    obstacle_cloud_ = cloud;
  }
  map_received_ = true;
}

void SafetyControl::publishState(int state) {
  std_msgs::Int32 s;
  s.data = state;
  state_pub_.publish(s);
  std_msgs::UInt16 code;
  code.data = errorCodeOfState(state);
  error_code_pub_.publish(code);
}

void SafetyControl::publishResult(double vx, double vy, double vyaw) {
  geometry_msgs::Twist t;
  t.linear.x = vx;
  t.linear.y = vy;
  t.angular.z = vyaw;
  cmd_vel_pub_.publish(t);
  SAFETY_ROS_WARN("Vel Output (x, y, yaw) : %f, %f, %f", vx, vy, vyaw);
}

// Runs a pass per period and watches for the change from publishing to not publishing. Pass
// results of true, false, false give one zero velocity after the first false and then silence,
// because published_before has turned false by the next round.
void SafetyControl::process_vel() {
  ros::Rate rate(params_.rate);
  bool published_before = false;
  while (ros::ok()) {
    const bool published = runPass();
    // A controller holds its last input: stop it before this node falls silent.
    if (!published && published_before) publishResult(0.0, 0.0, 0.0);
    published_before = published;
    rate.sleep();
  }
}

// Returns true when a velocity was published, which process_vel needs to decide on the closing
// zero. Several inputs can be missing at once, and a state goes out for each.
bool SafetyControl::runPass() {
  if (!command_received_ || !odom_received_ || !map_received_) {
    if (!command_received_) publishState(kStateNoCommand);
    if (!odom_received_) publishState(kStateNoOdometry);
    if (!map_received_) publishState(kStateNoMap);
    return false;
  }
  Cloud::ConstPtr cloud;
  {
    std::lock_guard<std::mutex> lock(cloud_mutex_);
    // Copying the pointer shares ownership, so gridmap_callback can replace the cloud while this
    // pass reads the old one.
    cloud = obstacle_cloud_;
  }
  const double now = ros::Time::now().toSec();
  // The stamp is in microseconds and comes from the map itself, so a map that was already old on
  // arrival counts as old here too.
  const double map_time = static_cast<double>(cloud->header.stamp) * 1e-6;
  if (now - map_time > kMapTimeout) {
    double age;
    {
      std::lock_guard<std::mutex> lock(command_mutex_);
      age = now - command_time_;
    }
    // With a stale map and an old command this pass stays silent and process_vel sends the closing
    // zero. With a recent command, a zero velocity goes out in each pass for as long as the map is
    // stale.
    if (age > kCommandTimeout) return false;
    publishResult(0.0, 0.0, 0.0);
    publishState(kStateStaleMap);
    ++stale_map_count_;
    if (!stale_map_reported_ || now - stale_map_report_time_ > kReportPeriod) {
      SAFETY_ROS_ERROR("no new grid map !!! stop !!!");
      logger1.info("no new grid map !!! stop !!! err_cnt: %d", stale_map_count_);
      stale_map_count_ = 0;
      stale_map_report_time_ = now;
      stale_map_reported_ = true;
    }
    return true;
  }

  PassInput input;
  {
    std::lock_guard<std::mutex> lock(slow_t_mutex_);
    input.slow_t = slow_t_;
  }
  {
    std::lock_guard<std::mutex> lock(stop_t_mutex_);
    input.stop_t = stop_t_;
  }
  {
    std::lock_guard<std::mutex> lock(gait_mutex_);
    input.gait = gait_;
  }
  // Held until the pass has published, so the brake mode stays fixed within it.
  std::lock_guard<std::mutex> brake_lock(brake_mode_mutex_);
  // command_mutex_ and odom_mutex_ are taken below while the brake lock is held, so code that
  // holds either of them must not wait for brake_mode_mutex_, or the two threads could block each
  // other.
  input.only_brake = only_brake_;
  double age;
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    input.command = command_;
    // The clock was read before this lock was taken, so a command that arrived in between gives a
    // negative age and counts as fresh.
    age = now - command_time_;
  }
  double odom_age;
  {
    std::lock_guard<std::mutex> lock(odom_mutex_);
    odom_age = now - odom_time_;
  }
  // A command or odometry that stopped coming is reported like one never received.
  if (age > kCommandTimeout || odom_age > kOdometryTimeout) {
    if (age > kCommandTimeout) publishState(kStateNoCommand);
    if (odom_age > kOdometryTimeout) publishState(kStateNoOdometry);
    return false;
  }
  SAFETY_ROS_WARN("Vel Input (x, y, yaw) : %f, %f, %f", input.command.vx, input.command.vy, input.command.vyaw);
  {
    std::lock_guard<std::mutex> lock(odom_mutex_);
    input.current = odometry_.mean();
  }

  // The corrector carries its hold latch and counters from one call to the next without a lock of
  // its own, so pass must stay on this one thread.
  const PassOutput out = corrector_->pass(*cloud, input);
  publishResult(out.velocity.vx, out.velocity.vy, out.velocity.vyaw);
  publishState(out.state);
  publishPathCloud(*out.path);
  publishMarker(*out.corners);
  publishCollisionCloud(*out.collision);
  return true;
}

// Echoes the settings in force, so that a sender can see whether its value was accepted. Values
// are copied under their lock and published after its release; reading the brake mode may wait for
// a pass to end.
void SafetyControl::pub_state() {
  ros::Rate rate(10);
  while (ros::ok()) {
    rate.sleep();
    std_msgs::Int32 brake, source;
    std_msgs::Float64 slow, stop;
    {
      std::lock_guard<std::mutex> lock(brake_mode_mutex_);
      brake.data = only_brake_ ? kBrakeOnly : kBrakeAvoid;
    }
    brake_mode_state_pub_.publish(brake);
    {
      std::lock_guard<std::mutex> lock(vel_source_mutex_);
      source.data = vel_source_;
    }
    vel_source_state_pub_.publish(source);
    {
      std::lock_guard<std::mutex> lock(slow_t_mutex_);
      slow.data = slow_t_;
    }
    slow_t_state_pub_.publish(slow);
    {
      std::lock_guard<std::mutex> lock(stop_t_mutex_);
      stop.data = stop_t_;
    }
    stop_t_state_pub_.publish(stop);
  }
}

void SafetyControl::publishPathCloud(const Cloud& cloud) { path_cloud_pub_.publish(cloudMessage(cloud)); }

void SafetyControl::publishCollisionCloud(const Cloud& cloud) { collision_cloud_pub_.publish(cloudMessage(cloud)); }

void SafetyControl::publishMarker(const Cloud& corners) {
  if (corners.empty()) {
    SAFETY_ROS_WARN("The size of marker cloud is 0!");
    return;
  }
  if (corners.size() % 4 != 0) {
    SAFETY_ROS_ERROR("The size of marker cloud is wrong!");
    return;
  }
  // The corrector raises the first corner's z to 1.0 for a free roll-out and leaves it at 0
  // otherwise, so 0.5 tells the two apart.
  const bool met_obstacle = corners.points[0].z < 0.5f;
  const ros::Time now = ros::Time::now();
  visualization_msgs::MarkerArray array;
  const size_t count = corners.size() / 4;
  for (size_t n = 0; n < count; ++n) {
    visualization_msgs::Marker m;
    m.header.frame_id = kDebugFrame;
    m.header.stamp = now;
    m.ns = "base_marker_" + std::to_string(n);
    m.id = static_cast<int>(n);
    m.type = visualization_msgs::Marker::LINE_LIST;
    m.action = visualization_msgs::Marker::ADD;
    m.pose.orientation.w = 1.0;
    m.scale.x = m.scale.y = m.scale.z = 0.015;
    m.color.a = 1.0;
    // One period, 0.05 s at 20 Hz, so surplus footprints of a longer roll-out vanish when the next
    // one has fewer.
    m.lifetime = ros::Duration(1.0 / params_.rate);
    // A roll-out ends at its first colliding check, so the obstacle was met at the last footprint.
    const bool last_hit = met_obstacle && n + 1 == count;
    std_msgs::ColorRGBA colour;
    colour.r = last_hit ? 1 : 250;
    colour.g = last_hit ? 200 : 20;
    colour.b = last_hit ? 200 : 250;
    colour.a = 1;
    for (int edge = 0; edge < 4; ++edge) {
      // LINE_LIST takes points in pairs: edges 0-1, 1-2, 2-3 and 3-0 give eight points, with a
      // colour for each.
      for (int end : {edge, (edge + 1) % 4}) {
        const auto& c = corners.points[4 * n + end];
        geometry_msgs::Point p;
        p.x = c.x;
        p.y = c.y;
        m.points.push_back(p);
        m.colors.push_back(colour);
      }
    }
    array.markers.push_back(m);
  }
  marker_pub_.publish(array);
}

}  // namespace safety
