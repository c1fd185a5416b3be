// ElevationMapping: the ROS side of the local relief map. It takes the lidar's scans and the leg
// odometry, fuses them in a ReliefMap and publishes the body-frame safety height maps and the
// obstacle cloud.
//
// Callbacks go to four queues of its own, one per kind of work, for a host that spins each of
// them on its own thread: scans (first), odometry (second), publication (third), ageing (fourth).
// With ~own_callback_queues false they go to the node handle's global queue instead, for a host
// that spins that queue with `threadCount` threads. The relief map and the pose each have their
// own mutex, so any spinner layout is safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <livox_ros_driver2/CustomMsg.h>
#include <nav_msgs/Odometry.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>

#include "elevation_mapping/relief_map.h"

namespace elevation_mapping {

class ElevationMapping {
 public:
  // Reads the private parameters, advertises, subscribes and starts the timers through the
  // private node handle; needs no spinning before it returns.
  explicit ElevationMapping(ros::NodeHandle& nodeHandle);
  ~ElevationMapping();
  ElevationMapping(const ElevationMapping&) = delete;
  ElevationMapping& operator=(const ElevationMapping&) = delete;

  ros::CallbackQueue scanQueue;
  ros::CallbackQueue odometryQueue;
  ros::CallbackQueue publicationQueue;
  ros::CallbackQueue ageingQueue;
  // Spinner threads for a host that spins the global queue.
  uint32_t threadCount = 4;

 private:
  void readParameters();
  void scanCallback(const livox_ros_driver2::CustomMsg::ConstPtr& scan);
  void odometryCallback(const nav_msgs::Odometry::ConstPtr& odometry);
  void publish(const ros::TimerEvent&);
  void age(const ros::TimerEvent&);

  ros::NodeHandle nodeHandle_;
  ReliefMapParameters parameters_;
  std::string lidarTopic_, odometryTopic_, obstacleTopic_, safetyMapTopic_, safetyMapCopyTopic_, frameId_;
  double publishRate_ = 10.0, ageingRate_ = 2.0;
  bool ownQueues_ = true;

  std::mutex poseMutex_;
  bool havePose_ = false;
  BodyPose pose_;

  std::mutex mapMutex_;
  std::unique_ptr<ReliefMap> map_;
  double lastPublished_ = -1.0;  // map time of the last publication

  ros::Subscriber scanSubscriber_, odometrySubscriber_;
  ros::Publisher obstaclePublisher_, safetyMapPublisher_, safetyMapCopyPublisher_;
  ros::Timer publishTimer_, ageingTimer_;
};

}  // namespace elevation_mapping
