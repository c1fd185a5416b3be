// The velocity safety node: every velocity command reaches the locomotion controller through it.
#include <cstdio>
#include <stdexcept>

#include <ros/ros.h>

#include <shared/bundle_paths.h>
#include <shared/zt_logger.h>

#include "safety/safety_control.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "safety");
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");
  ZtLogger::initialize("vmap", bundle::kLogDir, bundle::kLogProperties, 3000);
  try {
    // Declared before the spinner, so on the way out the spinner stops its callbacks first and the
    // control's destructor then joins its threads, whose loops end once ros::ok() is false.
    safety::SafetyControl control(nh, private_nh);
    ros::AsyncSpinner spinner(4);
    spinner.start();
    ros::waitForShutdown();
  } catch (const std::invalid_argument& e) {
    // Reached when the parameter check in the constructor refuses the set.
    ROS_LOG(::ros::console::levels::Fatal, "ros.korvane_local_relief_map", "%s", e.what());
    safety::SafetyControl::logger1.error("%s", e.what());
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
