// launcher: switches module scripts on UDP request from the mission server.
#include <exception>

#include <ros/ros.h>

#include "manager.h"
#include "shared/zt_logger.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "launcher");
  ZtLogger::initialize("launcher", "default", "default", 3000);
  auto* logger = new ZtLogger("launcher");
  logger->info("launcher_0.0.5");

  Manager* manager = nullptr;
  try {
    manager = new Manager();
  } catch (const std::exception& e) {
    logger->error("%s", e.what());
    ROS_ERROR("%s", e.what());
    delete logger;
    return 1;
  }
  auto* spinner = new ros::AsyncSpinner(1);
  // One thread runs the ROS callbacks, since RunLoop keeps the main thread busy receiving.
  spinner->start();
  manager->RunLoop();

  // The spinner goes first: its thread may be calling into the manager, which must still exist
  // until that thread has stopped.
  delete spinner;
  delete manager;
  delete logger;
  return 0;
}
