// The app link node: the app's and the mission server's UDP door to the locomotion settings.
#include <cstdio>
#include <stdexcept>

#include <ros/ros.h>

#include "app_link/app_communication.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "app_link");
  try {
    app_link::APPCommunication link;
    link.run();
  } catch (const std::runtime_error& e) {
    ROS_FATAL("%s", e.what());
    std::fprintf(stderr, "app_link: %s\n", e.what());
    return 1;
  }
  return 0;
}
