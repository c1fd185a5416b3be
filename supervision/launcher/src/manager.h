// The launcher's top object: its configuration, ROS handles, logger and UDP socket, and the
// receive loop that switches module scripts and answers the mission server.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include <ros/ros.h>
#include <std_msgs/Int32.h>

#include "launcher_config.h"
#include "udp_client.h"

class Manager {
 public:
  // Reads "config_path" and its file, binds the socket and sets up the ROS handles. Throws
  // ConfigError or SocketError, whose text says what is wrong.
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Handles datagrams one after another while ROS runs.
  void RunLoop();
  // Starts the "_on" (value 1) or "_off" (value 0) script of the module; -1 for any other value
  // or a script that could not be started, else 0.
  int ControlModoule(const std::string& prefix, int value);
  void SubStateCallBack(const std_msgs::Int32::ConstPtr& msg);
  Manager* GetNode() { return this; }

 private:
  void HandleDatagram(const char* data, int length);
  void Dispatch(const SwitchCode& command);
  void Reply(uint32_t code, int32_t value);

  ros::NodeHandle nh_;
  LauncherConfig config_;
  ros::Publisher state_pub_;
  ros::Subscriber state_sub_;
  std::unique_ptr<ZtLogger> logger_;
  std::unique_ptr<UDPClient> udp_;
};
