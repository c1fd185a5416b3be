/*
 * Turns point clusters into a lidar pose and the ROS messages that carry it. Clusters are copied
 * out of a cloud and averaged or measured, and two post centres then give position and yaw in a
 * frame set by the posts. The functions share no state, but the order of the two centres matters:
 * swapping them reverses the frame's axes.
 */
#include "reflector_post/post_pose.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <pcl_conversions/pcl_conversions.h>
#include <ros/time.h>

namespace post_pose {

pcl::PointXYZ Centroid(const Cloud& cloud) {
  float x = 0, y = 0, z = 0;
  for (const auto& p : cloud.points) {
    x += p.x;
    y += p.y;
    z += p.z;
  }
  // An empty cloud gives 0/0 here, so all three coordinates come out as NaN.
  const float n = static_cast<float>(cloud.points.size());
  return pcl::PointXYZ(x / n, y / n, z / n);
}

CloudPtr CopyCluster(const Cloud& from, const pcl::PointIndices& cluster) {
  CloudPtr cloud(new Cloud);
  cloud->points.reserve(cluster.indices.size());
  for (int index : cluster.indices) cloud->points.push_back(from.points[index]);
  cloud->width = static_cast<uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

Extents YZExtents(const Cloud& cloud) {
  float minY = std::numeric_limits<float>::max(), maxY = std::numeric_limits<float>::lowest();
  float minZ = minY, maxZ = maxY;
  for (const auto& p : cloud.points) {
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
    minZ = std::min(minZ, p.z);
    maxZ = std::max(maxZ, p.z);
  }
  return {maxY - minY, maxZ - minZ};
}

// With u the unit vector from b to a and v at right angles to it, the lidar's origin is projected
// on both, measured from the midpoint m. For a = (2, 0.4, 0) and b = (2, -0.4, 0), u is (0, 1, 0),
// v is (1, 0, 0) and the result is (-2, 0, 0).
Centre calculateLidarPosition(const Centre& a, const Centre& b) {
  Centre u{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  if (norm != 0.0)
    for (double& c : u) c /= norm;
  const Centre v{u[1], -u[0], 0.0};
  const Centre m{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
  return {-(v[0] * m[0] + v[1] * m[1] + v[2] * m[2]), -(u[0] * m[0] + u[1] * m[1] + u[2] * m[2]), -m[2]};
}

double calculateLidarYaw(const Centre& a, const Centre& b) { return std::atan2(a[0] - b[0], a[1] - b[1]); }

geometry_msgs::PoseStamped MakePose(const Centre& position, double yaw, double forward) {
  geometry_msgs::PoseStamped pose;
  pose.header.stamp = ros::Time::now();
  pose.header.frame_id = "base_link";
  pose.pose.position.x = position[0] + forward;
  pose.pose.position.y = position[1];
  pose.pose.position.z = 0.0;
  pose.pose.orientation.x = 0.0;
  pose.pose.orientation.y = 0.0;
  // A turn about z alone needs only these two half-angle terms.
  pose.pose.orientation.z = std::sin(yaw / 2);
  pose.pose.orientation.w = std::cos(yaw / 2);
  return pose;
}

sensor_msgs::PointCloud2 MakeDebugCloud(const Cloud& cloud) {
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(cloud, msg);
  msg.header.stamp = ros::Time::now();
  msg.header.frame_id = "base_link";
  return msg;
}

}  // namespace post_pose
