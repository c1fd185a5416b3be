// Host of the local relief map for the Mid-360 lidar: one single-threaded spinner per queue of
// the library object. Odometry and publication start before scans and ageing, so the first scan
// already finds a pose.
#include <chrono>
#include <memory>
#include <thread>

#include <ros/ros.h>

#include "elevation_mapping/elevation_mapping.h"
#include "shared/bundle_paths.h"
#include "shared/zt_logger.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "local_relief_map");
  auto nodeHandle = std::make_unique<ros::NodeHandle>("~");
  ZtLogger::initialize("vmap", bundle::kLogDir, bundle::kLogProperties, 3000);
  auto mapping = std::make_unique<elevation_mapping::ElevationMapping>(*nodeHandle);

  auto first = std::make_unique<ros::AsyncSpinner>(1, &mapping->scanQueue);
  auto second = std::make_unique<ros::AsyncSpinner>(1, &mapping->odometryQueue);
  auto third = std::make_unique<ros::AsyncSpinner>(1, &mapping->publicationQueue);
  auto fourth = std::make_unique<ros::AsyncSpinner>(1, &mapping->ageingQueue);
  second->start();
  third->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first->start();
  fourth->start();
  ROS_LOG(::ros::console::levels::Info, "ros.korvane_local_relief_map", "spinner start");

  ros::waitForShutdown();
  fourth.reset();
  third.reset();
  second.reset();
  first.reset();
  mapping.reset();
  nodeHandle.reset();
  return 0;
}
