// A stand-in for the local relief map library with the same members as the real one, for testing
// how its hosts run it. It records, into the file named by the private parameter "probe_file",
// when each of its four queues is first served, how many threads serve the global queue, and, at
// destruction, whether ROS was already shut down and whether any spinner still served a queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ros/callback_queue.h>
#include <ros/ros.h>

namespace elevation_mapping {

class ElevationMapping {
 public:
  explicit ElevationMapping(ros::NodeHandle& nodeHandle);
  ~ElevationMapping();

  ros::CallbackQueue scanQueue;
  ros::CallbackQueue odometryQueue;
  ros::CallbackQueue publicationQueue;
  ros::CallbackQueue ageingQueue;
  uint32_t threadCount = 3;

  struct Record;

 private:
  std::string path_;
  std::shared_ptr<Record> record_;
};

}  // namespace elevation_mapping
