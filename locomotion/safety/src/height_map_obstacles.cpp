/*
 * Turns a height map into the obstacle cloud of a filter pass. Both layers must exist, or the call
 * fails, names the missing one and leaves the cloud untouched. Cells rated below kAccessibleBelow
 * lose their elevation; the remaining measured cells become points.
 */
#include "safety/height_map_obstacles.h"

#include <cmath>

namespace safety {

bool obstacleCloudFromMap(grid_map::GridMap& map, Cloud& cloud, std::string& missing) {
  for (const char* layer : {kElevationLayer, kAccessibilityLayer}) {
    if (!map.exists(layer)) {
      missing = layer;
      return false;
    }
  }
  grid_map::Matrix elevation = map.get(kElevationLayer);
  const grid_map::Matrix accessibility = map.get(kAccessibilityLayer);
  // NaN marks a cell as invalid, so getPosition3 skips it below.
  elevation = (accessibility.array() < kAccessibleBelow).select(grid_map::GridMap::kNaN, elevation);
  map.add(kElevationLayer, elevation);

  Cloud result;
  result.header.frame_id = map.getFrameId();
  // Nanoseconds to the microseconds of a PCL stamp.
  result.header.stamp = map.getTimestamp() / 1000;
  grid_map::Position3 point;
  for (int r = 0; r < map.getSize()(0); ++r) {
    for (int c = 0; c < map.getSize()(1); ++c) {
      if (map.getPosition3(kElevationLayer, grid_map::Index(r, c), point)) {
        result.push_back(pcl::PointXYZ(point.x(), point.y(), point.z()));
      }
    }
  }
  cloud = std::move(result);
  return true;
}

}  // namespace safety
