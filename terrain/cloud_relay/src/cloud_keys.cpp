/*
 * Converts a cloud message to points and stores the voxel of each point whose x, y and z all lie
 * in -2 to 2.
 */
#include "cloud_relay/cloud_keys.h"
#include "shared/cloud_message.h"

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl_conversions/pcl_conversions.h>

namespace cloud_relay {

namespace {
bool InCube(float c) { return c >= -2.0f && c <= 2.0f; }  // false for NaN
}  // namespace

void FillVoxels(const sensor_msgs::PointCloud2& msg, BaseInfo& barrier) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  nimb::CloudFromMessage(msg, cloud);
  // Emptied first, so voxels of the previous cloud cannot leak into this one.
  barrier.clear();
  for (const auto& p : cloud.points) {
    if (InCube(p.z) && InCube(p.x) && InCube(p.y)) Index_Conversions(barrier, p.x, p.y, p.z);
  }
}

}  // namespace cloud_relay
