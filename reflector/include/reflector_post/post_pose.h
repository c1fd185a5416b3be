// Geometry and messages common to both post localization programs: the centroid of a post's
// points, the lidar's pose relative to the two post centres, the pose message and the debug clouds.
#pragma once

#include <array>

#include <geometry_msgs/PoseStamped.h>
#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <sensor_msgs/PointCloud2.h>

namespace post_pose {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using CloudPtr = Cloud::Ptr;
using Centre = std::array<double, 3>;

// Mean of all points, summed in single precision. The cloud must not be empty.
pcl::PointXYZ Centroid(const Cloud& cloud);

// The points of one cluster, in index order, as a cloud of its own (width its size, height 1).
CloudPtr CopyCluster(const Cloud& from, const pcl::PointIndices& cluster);

// Extents in y and z (maximum minus minimum over all points) of a non-empty cloud.
struct Extents {
  float dy, dz;
};
Extents YZExtents(const Cloud& cloud);

// The lidar's origin in the post frame: origin midway between the centres, y axis from the
// second centre to the first, x axis that y axis turned by -90 degrees about z.
Centre calculateLidarPosition(const Centre& first, const Centre& second);
// Angle of the post line: atan2 of the x and y components of first - second; 0 for equal centres.
double calculateLidarYaw(const Centre& first, const Centre& second);

// The published pose: x is position x plus `forward` (so x reads 0 where the lidar stands that far
// from the post line), y position y, z 0, the rotation by yaw about z; frame "base_link", stamped now.
geometry_msgs::PoseStamped MakePose(const Centre& position, double yaw, double forward);
// A debug cloud for publication: frame "base_link", stamped now.
sensor_msgs::PointCloud2 MakeDebugCloud(const Cloud& cloud);

}  // namespace post_pose
