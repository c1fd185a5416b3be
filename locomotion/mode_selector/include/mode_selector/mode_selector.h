// ModeSelector: picks the gait from the terrain along the predicted path of every lidar scan,
// and the height-map mode from the outside stair detector.
#pragma once

#include <optional>
#include <vector>

#include <geometry_msgs/Twist.h>
#include <livox_ros_driver2/CustomMsg.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <sensor_msgs/Imu.h>
#include <std_msgs/Int32.h>

#include "mode_selector/gait_decision.h"
#include "mode_selector/scan_preparation.h"
#include "mode_selector/selector_params.h"
#include "mode_selector/terrain_classifier.h"

namespace mode_selector {

class ModeSelector {
 public:
  // Reads the parameters, subscribes and advertises on `nh`. Throws std::invalid_argument
  // naming the parameters that would make the selector loop without end or divide by zero.
  ModeSelector(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh);

 private:
  void readParam();
  void odomCallback(const nav_msgs::Odometry::ConstPtr& msg);
  void handleCallback(const geometry_msgs::Twist::ConstPtr& msg);
  void imuCallback(const sensor_msgs::Imu::ConstPtr& msg);
  void gaitStateCallback(const std_msgs::Int32::ConstPtr& msg);
  void stairTypeCallback(const std_msgs::Int32::ConstPtr& msg);
  void heightModeCallback(const std_msgs::Int32::ConstPtr& msg);
  void cloudCallback(const livox_ros_driver2::CustomMsg::ConstPtr& msg);

  // False, with the flags line on standard output, while an input has never arrived.
  bool gateOpen() const;
  // False, with a throttled warning, when the IMU or the odometry is older than the limit.
  bool inputsFresh(double now) const;
  void publishPrepared(const Cloud& cloud);
  void publishMarker(const Cloud& markers);

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  SelectorParams params_;

  // All callbacks run on one thread: no locks.
  bool odom_received_ = false, command_received_ = false, imu_received_ = false, gait_received_ = false;
  Velocity odometry_, command_;
  double odom_time_ = 0, imu_time_ = 0;  // receipt, ROS time in seconds
  double qx_ = 0, qy_ = 0, qz_ = 0, qw_ = 1;
  int gait_state_ = 0;
  std::optional<int> height_mode_state_;

  std::unique_ptr<TerrainClassifier> classifier_;
  std::unique_ptr<GaitDecider> decider_;
  HeightModeRequester height_mode_;

  std::vector<ros::Subscriber> subscribers_;
  ros::Publisher height_map_mode_pub_, gait_pub_, cloud_pub_, marker_pub_;
};

}  // namespace mode_selector
