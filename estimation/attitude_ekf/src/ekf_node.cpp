/*
 * Feeds IMU samples and body odometry from ROS topics into one PoseFilter and publishes the fused,
 * the looked-ahead and the measured pose. Odometry has to arrive first: it initialises the filter,
 * and IMU messages are dropped until then. Afterwards an IMU message moves the state forward,
 * while an odometry message corrects it and renews the arrival time that the IMU path checks. The
 * callbacks share the filter without a lock, which works because ros::spin() runs them one after
 * another on a single thread.
 */
#include "ekf_node.h"

#include <geometry_msgs/PoseStamped.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <sensor_msgs/Imu.h>
#include <std_msgs/Int32.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "attitude_ekf/pose_filter.h"

#define EKF_LOG_ERROR(...) ROS_LOG(::ros::console::levels::Error, "ros.attitude_ekf", __VA_ARGS__)

namespace {

using attitude_ekf::PoseFilter;
using attitude_ekf::Vector16;

// Body odometry older than this on the node clock stops the filter.
constexpr double kOdometryStale = 0.5;
// The first limit applies to the length of the position residual, the second to each axis on its
// own. Exceeding them is only logged: by then the filter has already applied the correction.
constexpr double kPositionDiffLimit = 0.3;
constexpr double kLatestDiffLimit = 1.5;

class EkfNode {
 public:
  EkfNode(ros::NodeHandle& nh, const attitude_ekf::FilterParams& params, double cutoff, const Eigen::Vector3d& lever)
      : filter_(params), lowpass_(cutoff), lever_(lever) {
    // Without Nagle's algorithm small IMU messages are sent at once instead of being collected
    // into larger packets.
    const ros::TransportHints hints = ros::TransportHints().tcpNoDelay();
    subs_.push_back(nh.subscribe("imu", 1000, &EkfNode::imu_callback, this, hints));
    subs_.push_back(nh.subscribe("bodyodometry", 40, &EkfNode::vioodom_callback, this, hints));
    subs_.push_back(nh.subscribe("gt_", 40, &EkfNode::gt_callback, this, hints));
    odom_pub_ = nh.advertise<nav_msgs::Odometry>("ekf_odom", 1000);
    ahead_pub_ = nh.advertise<nav_msgs::Odometry>("ahead_ekf_odom", 1000);
    cam_pub_ = nh.advertise<nav_msgs::Odometry>("cam_ekf_odom", 1000);
    acc_pub_ = nh.advertise<geometry_msgs::PoseStamped>("acc_filtered", 1000);
    error_pub_ = nh.advertise<std_msgs::Int32>("error", 1000);
  }

 private:
  void imu_callback(const sensor_msgs::Imu::ConstPtr& msg) {
    if (!filter_.initialised()) return;
    // Age is counted from arrival on the node clock, not from the message stamp, so a steady
    // transport delay does not add to it. With odometry last received at 10.0 s, an IMU message
    // handled at 10.4 s is propagated, and one at 10.6 s publishes error 1 and never reaches the
    // filter.
    if (ros::Time::now().toSec() - last_odom_time_ > kOdometryStale) {
      std_msgs::Int32 e;
      e.data = 1;
      error_pub_.publish(e);
      return;
    }
    attitude_ekf::ImuSample s;
    s.stamp = msg->header.stamp.toSec();
    s.gyro = Eigen::Vector3d(msg->angular_velocity.x, msg->angular_velocity.y, msg->angular_velocity.z);
    s.acc = Eigen::Vector3d(msg->linear_acceleration.x, msg->linear_acceleration.y, msg->linear_acceleration.z);
    Vector16 ahead;
    const auto outcome = filter_.imu_callback(s, &ahead);
    system_pub(filter_.state(), msg->header.stamp);
    // The filter writes ahead only when it propagates; after a first sample or a restart it holds
    // no values and must not be published.
    if (outcome == PoseFilter::ImuOutcome::kPropagated) ahead_system_pub(ahead, msg->header.stamp);
  }

  void vioodom_callback(const nav_msgs::Odometry::ConstPtr& msg) {
    last_odom_time_ = ros::Time::now().toSec();
    const auto& p = msg->pose.pose.position;
    const auto& q = msg->pose.pose.orientation;
    // The filter takes quaternions with w first.
    const auto outcome = filter_.vioodom_callback(msg->header.stamp.toSec(), Eigen::Vector3d(p.x, p.y, p.z),
                                                  Eigen::Vector4d(q.w, q.x, q.y, q.z));
    // The first message only sets the pose, so there is no residual to check yet. Its frame id is
    // kept for the ahead and cam outputs.
    if (outcome == PoseFilter::OdomOutcome::kInitialised) {
      world_frame_id_ = msg->header.frame_id;
      return;
    }
    const auto& r = filter_.last_residual();
    const float diff = static_cast<float>(r.head<3>().norm());
    if (diff > static_cast<float>(kPositionDiffLimit)) {
      EKF_LOG_ERROR("posintion diff too much between measurement and model prediction!!!   pos_diff setting: %f  "
                    "but the diff measured is %f ", kPositionDiffLimit, diff);
    }
    // The residual (1.0, 1.0, 1.0) has length 1.73 and trips the check above, yet no axis passes
    // 1.5, so this one stays silent.
    if (outcome == PoseFilter::OdomOutcome::kLatest && (r.head<3>().array().abs() > kLatestDiffLimit).any()) {
      EKF_LOG_ERROR("posintion diff too much between measurement and model prediction!!!");
    }
    cam_system_pub(msg->header.stamp);
  }

  void gt_callback(const nav_msgs::Odometry::ConstPtr& msg) {
    q_gt_ = msg->pose.pose.orientation;
    if (filter_.initialised() && !have_q_gt0_) {
      q_gt0_ = q_gt_;
      have_q_gt0_ = true;
    }
  }

  static void fill(nav_msgs::Odometry* m, const Eigen::Vector3d& p, const Eigen::Vector4d& q_wxyz) {
    m->pose.pose.position.x = p.x();
    m->pose.pose.position.y = p.y();
    m->pose.pose.position.z = p.z();
    m->pose.pose.orientation.w = q_wxyz(0);
    m->pose.pose.orientation.x = q_wxyz(1);
    m->pose.pose.orientation.y = q_wxyz(2);
    m->pose.pose.orientation.z = q_wxyz(3);
  }

  // Turns the fixed body offset into the world frame: after half a turn about z, (0.1, 0, 0)
  // becomes (-0.1, 0, 0).
  Eigen::Vector3d leverArm(const Vector16& X) const {
    return attitude_ekf::quaternion2mat(X(3), X(4), X(5), X(6)) * lever_;
  }

  void system_pub(const Vector16& X, const ros::Time& stamp) {
    nav_msgs::Odometry m;
    m.header.stamp = stamp;
    m.header.frame_id = "world";
    // The low-pass remembers earlier samples, so call it once per IMU message. The lever arm is
    // added after it and therefore follows a rotation without smoothing lag.
    const Eigen::Vector3d p = lowpass_.filter(X.head<3>(), stamp.toSec());
    fill(&m, p + leverArm(X), X.segment<4>(3));
    m.twist.twist.linear.x = X(7);
    m.twist.twist.linear.y = X(8);
    m.twist.twist.linear.z = X(9);
    odom_pub_.publish(m);
  }

  void ahead_system_pub(const Vector16& X, const ros::Time& stamp) {
    nav_msgs::Odometry m;
    m.header.stamp = stamp;
    m.header.frame_id = world_frame_id_;
    // Leaves out the low-pass, since a second stream of positions would mix into the history that
    // system_pub() relies on.
    fill(&m, X.head<3>() + leverArm(X), X.segment<4>(3));
    m.twist.twist.linear.x = X(7);
    m.twist.twist.linear.y = X(8);
    m.twist.twist.linear.z = X(9);
    ahead_pub_.publish(m);
  }

  void cam_system_pub(const ros::Time& stamp) {
    nav_msgs::Odometry m;
    m.header.stamp = stamp;
    m.header.frame_id = world_frame_id_;
    const auto& Z = filter_.measurement();
    fill(&m, Z.head<3>(), Z.tail<4>());
    cam_pub_.publish(m);
  }

  PoseFilter filter_;
  attitude_ekf::PositionLowPass lowpass_;
  Eigen::Vector3d lever_;
  std::string world_frame_id_ = "world";
  double last_odom_time_ = 0;
  geometry_msgs::Quaternion q_gt_, q_gt0_;
  bool have_q_gt0_ = false;
  std::vector<ros::Subscriber> subs_;
  ros::Publisher odom_pub_, ahead_pub_, cam_pub_, acc_pub_, error_pub_;
};

// Leaves *value alone when the parameter cannot be read, so the caller's initial value serves as
// the default.
void readScalar(ros::NodeHandle& nh, const char* name, double* value) {
  double v;
  if (nh.getParam(name, v)) *value = v;
}

}  // namespace

int call(int argc, char** argv) {
  ros::init(argc, argv, "ekf");
  // A private handle: parameters and relative topic names such as "imu" resolve below the node's
  // own name unless remapped.
  ros::NodeHandle nh("~");
  attitude_ekf::FilterParams params;
  double lever_x = 0, lever_y = 0, lever_z = 0, cutoff = 20.0;
  readScalar(nh, "gyro_cov", &params.gyro_cov);
  readScalar(nh, "acc_cov", &params.acc_cov);
  readScalar(nh, "position_cov", &params.position_cov);
  readScalar(nh, "q_rp_cov", &params.q_rp_cov);
  readScalar(nh, "q_yaw_cov", &params.q_yaw_cov);
  readScalar(nh, "imu_trans_x", &lever_x);
  readScalar(nh, "imu_trans_y", &lever_y);
  readScalar(nh, "imu_trans_z", &lever_z);
  readScalar(nh, "cutoff_freq", &cutoff);
  std::cout << "Q:" << params.gyro_cov << " " << params.acc_cov << " R: " << params.position_cov << " "
            << params.q_rp_cov << " " << params.q_yaw_cov << std::endl;
  std::vector<double> rr_i, tr_i;
  nh.getParam("Rr_i", rr_i);
  nh.getParam("tr_i", tr_i);
  std::string why;
  // Absent parameters leave the lists empty and are refused here by size. This has to precede the
  // node, because PoseFilter inverts Rr_i once, in its constructor.
  if (!attitude_ekf::ExtrinsicsFromLists(rr_i, tr_i, &params, &why)) {
    EKF_LOG_ERROR("%s", why.c_str());
    return 1;
  }
  std::cout << "Rr_i: " << std::endl << params.Rr_i << std::endl << "tr_i: " << std::endl << params.tr_i << std::endl;
  EkfNode node(nh, params, cutoff, Eigen::Vector3d(lever_x, lever_y, lever_z));
  std::cout << "initsys" << std::endl;
  ros::spin();
  return 0;
}
