// HeightMap: terrain_map_node's ROS side. Clouds on "~cloud" fill the HeightGrid; each odometry
// message on "~odom" publishes the terrain patch around the robot on "~height_map" once a cloud
// has been taken. One thread: both callbacks run in the spin of the node body.
#pragma once

#include <memory>

#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "terrain_map_node/height_grid.h"

namespace height_map {

// The private parameters, defaults for missing or mistyped ones.
HeightMapParameters ReadParameters(ros::NodeHandle& nodeHandle);

// Cloud intake: every point of the message into the grid, against the robot's height. False, and
// nothing taken, for a cloud without float32 x, y and z or with less data than its size says.
bool AddCloud(const sensor_msgs::PointCloud2& cloud, double robotZ, HeightGrid& grid);
// The patch around the pose as the published message, stamped now in frame "world".
sensor_msgs::PointCloud2 PatchMessage(const HeightGrid& grid, const RobotPose& pose);

class HeightMap {
 public:
  HeightMap(ros::NodeHandle& nodeHandle, const HeightMapParameters& parameters);

  void cloudCallback(const sensor_msgs::PointCloud2::ConstPtr& cloud);
  void odomCallback(const nav_msgs::Odometry::ConstPtr& odometry);

 private:
  HeightMapParameters parameters_;
  HeightGrid grid_;
  RobotPose pose_;
  bool odomReceived_ = false, cloudReceived_ = false;
  ros::Publisher publisher_;
  ros::Subscriber cloudSubscriber_, odomSubscriber_;
};

}  // namespace height_map
