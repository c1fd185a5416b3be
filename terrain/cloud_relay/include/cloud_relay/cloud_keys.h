// One obstacle cloud to its voxel keys.
#pragma once

#include <sensor_msgs/PointCloud2.h>

#include "cloud_relay/voxel_keys.h"

namespace cloud_relay {

// Empties barrier and fills it with the voxels of the cloud's points inside the 4 m cube (points
// with a coordinate that is not a finite number are left out).
void FillVoxels(const sensor_msgs::PointCloud2& msg, BaseInfo& barrier);

}  // namespace cloud_relay
