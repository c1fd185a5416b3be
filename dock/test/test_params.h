// Parameters of the docking node for in-process tests: set on the test's ROS master under the
// test node's private namespace, with a TOML override file in a temporary directory.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <ros/ros.h>

namespace dock_test {

inline std::string WriteToml(const std::string& text) {
  char path[] = "/tmp/dock-test-XXXXXX.toml";
  int fd = mkstemps(path, 5);
  close(fd);
  std::ofstream(path) << text;
  return path;
}

// A UDP port on 127.0.0.1 that is free now (the node binds it a moment later).
inline int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Every parameter the manager and its motion-host client need; the motion host at `controlPort`.
inline void SetDockParams(int controlPort, const std::string& toml = "") {
  ros::NodeHandle p("~");
  p.setParam("toml_file", WriteToml(toml));
  p.setParam("control_ip", std::string("127.0.0.1"));
  p.setParam("control_port", controlPort);
  p.setParam("local_control_port", FreeUdpPort());
  p.setParam("local_ip", std::string("127.0.0.1"));
  p.setParam("local_port", FreeUdpPort());
  p.setParam("local_handle_port", FreeUdpPort());
  p.setParam("adjust_posture_times", 2);
  p.setParam("first_detection_current_timeout", 1);
  p.setParam("second_detection_current_timeout", 1);
  p.setParam("tag_receive_timeout", 1);
  p.setParam("adjust_posture_height", -0.1);
  p.setParam("no_Current_detected_countermeasures", std::string("stand_down"));
  p.setParam("report_error_code_method", std::string("auto_reset"));
  p.setParam("back_way", std::string("auto"));
  p.setParam("ObstacleAvoidDis", 0.5);
  p.deleteParam("back_distance");
  // The networked pile's link; nothing listens on its port unless a test puts a fake pile there.
  p.setParam("charge_pile_ip", std::string("127.0.0.1"));
  p.setParam("charge_pile_port", 9);
  p.setParam("local_charge_pile_port", FreeUdpPort());
}

}  // namespace dock_test
