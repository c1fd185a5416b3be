// APPCommunication: the UDP endpoint through which the app and the mission server set the
// height-map mode, the brake mode, the velocity source and the step height, and through which
// they receive the state reports, the obstacle side and the correction note.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <geometry_msgs/Twist.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Int32.h>

#include "app_link/app_datagrams.h"
#include "app_link/obstacle_sides.h"
#include "app_link/report_receivers.h"

namespace app_link {

struct AppLinkParams {
  int port_num = 43899;
  ObstacleFilterParams filter;
  CorrectionLimits correction;
  std::string allowed_senders = "127.0.0.0/8";
  double receiver_timeout = 300.0;  // s a report receiver stays without sending anything
  int max_receivers = 16;

  // Names of the parameters whose values cannot be used; empty when all can.
  std::vector<std::string> invalidNames() const;
};

class APPCommunication {
 public:
  // Reads the parameters, binds the UDP port, advertises and subscribes. Throws
  // std::runtime_error with the reason when a parameter is unusable or the port cannot be bound.
  APPCommunication();
  ~APPCommunication();
  APPCommunication(const APPCommunication&) = delete;
  APPCommunication& operator=(const APPCommunication&) = delete;

  // Serves the subscriptions on 5 threads and receives datagrams until ROS shuts down.
  void run();

 private:
  void readParam();
  void receiveOne();
  void dispatch(const Command& command);
  void sendReport(uint32_t code, int32_t value);

  void ObstacleBack(const sensor_msgs::PointCloud2::ConstPtr& msg);
  void height_map_state_callback(const std_msgs::Int32::ConstPtr& msg);
  void brake_mode_state_callback(const std_msgs::Int32::ConstPtr& msg);
  void vel_source_state_callback(const std_msgs::Int32::ConstPtr& msg);
  void vmap_vel_callback(const geometry_msgs::Twist::ConstPtr& msg);
  void handle_vel_callback(const geometry_msgs::Twist::ConstPtr& msg);

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  AppLinkParams params_;
  AllowedSenders allowed_;
  int sockfd_ = -1;

  // Written by the receive loop, read by every report.
  std::mutex senders_mutex_;
  std::unique_ptr<ReportReceivers> unique_senders_;

  std::atomic<bool> hasReceivedMessage_{false};
  std::atomic<float> handle_vel_x{0.0f}, handle_vel_y{0.0f};
  std::atomic<int32_t> vel_source_state_{-1};  // last "/vel_source_state"; -1 before the first

  // Only the obstacle cloud's callback uses the filters; roscpp runs one callback of a
  // subscription at a time.
  std::unique_ptr<ObstacleSides> obstacle_sides_;

  ros::Publisher height_map_pub, vel_sourcever_pub, brake_mode_pub, obstacle_height_pub;
  std::vector<ros::Subscriber> subscribers_;
};

}  // namespace app_link
