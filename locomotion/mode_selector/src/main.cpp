// The mode selector: gait and height-map mode from the terrain ahead.
#include <cstdio>
#include <stdexcept>

#include <ros/ros.h>

#include "mode_selector/mode_selector.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "mode_selector");
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");
  try {
    mode_selector::ModeSelector selector(nh, private_nh);
    ros::spin();
  } catch (const std::invalid_argument& e) {
    ROS_LOG(::ros::console::levels::Fatal, "ros.korvane_local_relief_map", "%s", e.what());
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
