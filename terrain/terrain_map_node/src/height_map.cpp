#include "terrain_map_node/height_map.h"

#include <cmath>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl_conversions/pcl_conversions.h>

namespace height_map {

namespace {

constexpr const char* kLogger = "ros.height_map";

template <class T>
void Read(ros::NodeHandle& nh, const char* name, T& value) {
  T read;
  if (nh.getParam(name, read)) value = read;
}

}  // namespace

HeightMapParameters ReadParameters(ros::NodeHandle& nh) {
  HeightMapParameters p;
  Read(nh, "map_x_max", p.mapXMax);
  Read(nh, "map_x_min", p.mapXMin);
  Read(nh, "map_y_max", p.mapYMax);
  Read(nh, "map_y_min", p.mapYMin);
  Read(nh, "map_resolution", p.mapResolution);
  Read(nh, "max_points", p.maxPoints);
  Read(nh, "world_or_body", p.worldOrBody);
  Read(nh, "resolution_times", p.resolutionTimes);
  Read(nh, "debug", p.debug);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_x_max: %f", p.mapXMax);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_x_min: %f", p.mapXMin);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_y_max: %f", p.mapYMax);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_y_min: %f", p.mapYMin);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_resolution: %f", p.mapResolution);
  ROS_LOG(::ros::console::levels::Info, kLogger, "max_points: %d", p.maxPoints);
  return p;
}

HeightMap::HeightMap(ros::NodeHandle& nh, const HeightMapParameters& parameters)
    : parameters_(parameters), grid_(parameters) {
  publisher_ = nh.advertise<sensor_msgs::PointCloud2>("height_map", 1);
  cloudSubscriber_ = nh.subscribe("cloud", 100, &HeightMap::cloudCallback, this);
  odomSubscriber_ = nh.subscribe("odom", 100, &HeightMap::odomCallback, this);
}

void HeightMap::cloudCallback(const sensor_msgs::PointCloud2::ConstPtr& message) {
  if (!odomReceived_) return;
  cloudReceived_ = true;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  pcl::fromROSMsg(*message, cloud);
  for (const auto& point : cloud.points) grid_.addPoint(point.x, point.y, point.z, pose_.pz);
}

void HeightMap::odomCallback(const nav_msgs::Odometry::ConstPtr& odometry) {
  const auto& p = odometry->pose.pose;
  pose_ = RobotPose{p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
                    p.orientation.w};
  odomReceived_ = true;
  if (!cloudReceived_) return;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  bool dense = true;
  for (const auto& sample : grid_.patch(pose_)) {
    cloud.push_back(pcl::PointXYZ(static_cast<float>(sample.x), static_cast<float>(sample.y),
                                  static_cast<float>(sample.z)));
    dense &= std::isfinite(sample.z);
  }
  cloud.is_dense = dense;
  sensor_msgs::PointCloud2 message;
  pcl::toROSMsg(cloud, message);
  message.header.stamp = ros::Time::now();
  message.header.frame_id = "world";
  publisher_.publish(message);
}

}  // namespace height_map
