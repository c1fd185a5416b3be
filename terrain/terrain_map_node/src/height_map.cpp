/*
 * Connects the height grid to ROS: clouds are checked, converted and added to it, and odometry
 * triggers the published patch. The start has a fixed order: the first odometry message only
 * records the pose, clouds before it are ignored, and publishing begins with the first odometry
 * after a cloud has arrived. The callbacks share the grid, the pose and the two flags without a
 * lock, so they must not run at the same time.
 */
#include "terrain_map_node/height_map.h"
#include "shared/cloud_message.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl_conversions/pcl_conversions.h>

namespace height_map {

namespace {

constexpr const char* kLogger = "ros.height_map";

// Reads into a local first, so the default in value survives when getParam fails.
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
  // These are the values in force, defaults included. Their range is not checked here; the caller
  // does that with invalidField().
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_x_max: %f", p.mapXMax);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_x_min: %f", p.mapXMin);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_y_max: %f", p.mapYMax);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_y_min: %f", p.mapYMin);
  ROS_LOG(::ros::console::levels::Info, kLogger, "map_resolution: %f", p.mapResolution);
  ROS_LOG(::ros::console::levels::Info, kLogger, "max_points: %d", p.maxPoints);
  return p;
}

bool UsableCloud(const sensor_msgs::PointCloud2& message) {
  // The conversion reads width x height points of point_step bytes, row_step apart, without
  // looking at the data's size; and a missing coordinate would come out as 0.
  const uint64_t rows = message.height, width = message.width;
  // The products are formed in 64 bits, since two 32-bit sizes could wrap and look small enough. A
  // row may be longer than its points, for padding, but not shorter: 4 points of 16 bytes need a
  // row_step of at least 64.
  if (uint64_t(message.point_step) * width > message.row_step) return false;
  if (rows * message.row_step > message.data.size()) return false;
  for (const char* name : {"x", "y", "z"}) {
    const auto field = std::find_if(message.fields.begin(), message.fields.end(),
                                    [&](const sensor_msgs::PointField& f) { return f.name == name; });
    if (field == message.fields.end() || field->datatype != sensor_msgs::PointField::FLOAT32 ||
        uint64_t(field->offset) + 4 > message.point_step)
      return false;
  }
  return true;
}

// The layout is checked before the first point goes in, so a refused cloud leaves the grid
// unchanged. True means the cloud was readable, even if addPoint dropped every point of it. No
// transform is applied, so the cloud must already be in the frame of the odometry.
bool AddCloud(const sensor_msgs::PointCloud2& message, double robotZ, HeightGrid& grid) {
  if (!UsableCloud(message)) return false;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  nimb::CloudFromMessage(message, cloud);
  for (const auto& point : cloud.points) grid.addPoint(point.x, point.y, point.z, robotZ);
  return true;
}

sensor_msgs::PointCloud2 PatchMessage(const HeightGrid& grid, const RobotPose& pose) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  bool dense = true;
  for (const auto& sample : grid.patch(pose)) {
    cloud.push_back(pcl::PointXYZ(static_cast<float>(sample.x), static_cast<float>(sample.y),
                                  static_cast<float>(sample.z)));
    // A sample without data stays in the cloud as NaN, which keeps the patch layout fixed; one
    // such sample clears is_dense.
    dense &= std::isfinite(sample.z);
  }
  cloud.is_dense = dense;
  sensor_msgs::PointCloud2 message;
  pcl::toROSMsg(cloud, message);
  // The header is set after toROSMsg because the conversion overwrites it with the cloud's own.
  message.header.stamp = ros::Time::now();
  message.header.frame_id = "world";
  return message;
}

// The subscriptions hold this object's address, so it must stay in place while they exist.
HeightMap::HeightMap(ros::NodeHandle& nh, const HeightMapParameters& parameters)
    : parameters_(parameters), grid_(parameters) {
  publisher_ = nh.advertise<sensor_msgs::PointCloud2>("height_map", 1);
  cloudSubscriber_ = nh.subscribe("cloud", 100, &HeightMap::cloudCallback, this);
  odomSubscriber_ = nh.subscribe("odom", 100, &HeightMap::odomCallback, this);
}

void HeightMap::cloudCallback(const sensor_msgs::PointCloud2::ConstPtr& message) {
  // Without a pose the robot's height would still read 0, and addPoint would cut off points
  // against that.
  if (!odomReceived_) return;
  cloudReceived_ = true;
  if (!AddCloud(*message, pose_.pz, grid_))
    ROS_LOG_THROTTLE(10.0, ::ros::console::levels::Warn, kLogger,
                     "cloud dropped: no float32 x, y and z, or less data than its size says");
}

void HeightMap::odomCallback(const nav_msgs::Odometry::ConstPtr& odometry) {
  const auto& p = odometry->pose.pose;
  // The pose is stored before the check for a cloud, because cloudCallback needs its height for
  // the very first cloud.
  pose_ = RobotPose{p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
                    p.orientation.w};
  odomReceived_ = true;
  if (!cloudReceived_) return;
  publisher_.publish(PatchMessage(grid_, pose_));
}

}  // namespace height_map
