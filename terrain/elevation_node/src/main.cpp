// Host of the local relief map on the global callback queue, spun by as many threads as the
// library object asks for.
#include <memory>

#include <ros/ros.h>

#include "elevation_mapping/elevation_mapping.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "local_relief_map");
  auto nodeHandle = std::make_unique<ros::NodeHandle>("~");
  auto mapping = std::make_unique<elevation_mapping::ElevationMapping>(*nodeHandle);
  auto spinner = std::make_unique<ros::AsyncSpinner>(mapping->threadCount);
  spinner->start();

  ros::waitForShutdown();
  spinner.reset();
  mapping.reset();
  nodeHandle.reset();
  return 0;
}
