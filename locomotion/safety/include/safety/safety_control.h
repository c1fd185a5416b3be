// SafetyControl: the velocity safety node. It takes the handheld or the navigation command by
// the velocity source, checks it against the latest safety height map and the odometry, and
// publishes the velocity the robot may execute on "/cmd_vel_corrected" with the filter state
// and its error code.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <geometry_msgs/Twist.h>
#include <grid_map_msgs/GridMap.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <std_msgs/Float64.h>
#include <std_msgs/Int32.h>

#include <shared/zt_logger.h>

#include "safety/safety_params.h"
#include "safety/velocity_corrector.h"
#include "safety/velocity_ring.h"

namespace safety {

// Filter states published on "/vel_correct_state" besides the pass results 0 and 1.
constexpr int kStateNoCommand = 2;
constexpr int kStateNoOdometry = 3;
constexpr int kStateNoMap = 4;
constexpr int kStateStaleMap = 5;

// The code published on "/nimb_error_code" after a state.
uint16_t errorCodeOfState(int state);

class SafetyControl {
 public:
  // Reads the parameters, subscribes, advertises and starts the filter and state threads.
  // Throws std::invalid_argument naming the parameters that would make the filter hang, divide
  // by zero or overrun its period; nothing is started then.
  SafetyControl(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh);
  ~SafetyControl();
  SafetyControl(const SafetyControl&) = delete;
  SafetyControl& operator=(const SafetyControl&) = delete;

  static ZtLogger logger1;

 private:
  void readParam();
  void gait_callback(const std_msgs::Int32::ConstPtr& msg);
  void slow_t_callback(const std_msgs::Float64::ConstPtr& msg);
  void stop_t_callback(const std_msgs::Float64::ConstPtr& msg);
  void odom_callback(const nav_msgs::Odometry::ConstPtr& msg);
  void handle_callback(const geometry_msgs::Twist::ConstPtr& msg);
  void vel_callback(const geometry_msgs::Twist::ConstPtr& msg);
  void gridmap_callback(const grid_map_msgs::GridMap::ConstPtr& msg);
  void brake_mode_callback(const std_msgs::Int32::ConstPtr& msg);
  void vel_source_callback(const std_msgs::Int32::ConstPtr& msg);

  // Stores a command from the given source when it is the current one.
  void storeCommand(int source, double vx, double vy, double vyaw);
  // Replaces a slow or stop time unless the value is negative or not finite.
  void storeTime(const char* topic, double value, std::mutex& mutex, double& field);
  void reportMapFailure(const std::string& rosconsole_text, const std::string& logger_text);

  void process_vel();
  // One pass of the filter loop; true when it published a velocity.
  bool runPass();
  void pub_state();
  void publishState(int state);
  void publishResult(double vx, double vy, double vyaw);
  void publishPathCloud(const Cloud& cloud);
  void publishCollisionCloud(const Cloud& cloud);
  void publishMarker(const Cloud& corners);

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  SafetyParams params_;

  std::mutex gait_mutex_, command_mutex_, cloud_mutex_, odom_mutex_, slow_t_mutex_, stop_t_mutex_,
      brake_mode_mutex_, vel_source_mutex_;
  Velocity command_;
  double command_time_ = 0.0;
  VelocityRing odometry_;
  double odom_time_ = 0.0;  // receipt of the last odometry (odometry mutex)
  Cloud::ConstPtr obstacle_cloud_;
  int gait_ = 0;
  double slow_t_ = 1.0;
  double stop_t_ = 1.0;
  bool only_brake_ = false;
  int vel_source_ = 1;

  std::atomic<bool> command_received_{false};
  std::atomic<bool> odom_received_{false};
  std::atomic<bool> map_received_{false};

  std::mutex map_failure_mutex_;
  int map_failure_count_ = 0;
  double map_failure_report_time_ = 0.0;
  bool map_failure_reported_ = false;

  // Loop thread only.
  std::unique_ptr<VelocityCorrector> corrector_;
  int stale_map_count_ = 0;
  double stale_map_report_time_ = 0.0;
  bool stale_map_reported_ = false;

  std::vector<ros::Subscriber> subscribers_;
  ros::Publisher cmd_vel_pub_, path_cloud_pub_, marker_pub_, collision_cloud_pub_, state_pub_, error_code_pub_,
      brake_mode_state_pub_, vel_source_state_pub_, slow_t_state_pub_, stop_t_state_pub_;
  std::thread process_thread_;
  std::thread state_thread_;
};

}  // namespace safety
