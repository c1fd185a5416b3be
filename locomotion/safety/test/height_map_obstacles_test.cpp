/*
 * Checks how obstacleCloudFromMap turns an elevation and an accessibility layer into a point
 * cloud. The tests start from one small uniform map, overwrite single cells or drop a layer, then
 * look at the return value, the cloud and the map itself, which the call changes in place.
 */
#include "safety/height_map_obstacles.h"

#include <cmath>

#include <gtest/gtest.h>

using grid_map::GridMap;
using grid_map::Index;

namespace {

GridMap map2x2(float accessibility) {
  GridMap map({"elevation", "accessibility"});
  map.setGeometry(grid_map::Length(1.0, 1.0), 0.5);
  map.get("elevation").setConstant(0.2f);
  map.get("accessibility").setConstant(accessibility);
  map.setFrameId("base_link");
  // Grid map stamps count nanoseconds and PCL header stamps microseconds, so 5000001000 has to
  // come out as 5000001.
  map.setTimestamp(5000001000ull);
  return map;
}

}  // namespace

TEST(HeightMapObstacles, AccessibleCellsWithElevationBecomeObstaclePoints) {
  GridMap map = map2x2(0.9f);
  map.at("elevation", Index(1, 1)) = std::nanf("");  // no elevation: never an obstacle
  safety::Cloud cloud;
  std::string missing;
  ASSERT_TRUE(safety::obstacleCloudFromMap(map, cloud, missing));
  EXPECT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud.header.frame_id, "base_link");
  EXPECT_EQ(cloud.header.stamp, 5000001u);
  EXPECT_FLOAT_EQ(cloud.points[0].x, 0.25f);
  EXPECT_FLOAT_EQ(cloud.points[0].y, 0.25f);
  EXPECT_FLOAT_EQ(cloud.points[0].z, 0.2f);
}

TEST(HeightMapObstacles, FreeCellsAreClearedAndNaNAccessibilityKeepsTheCell) {
  GridMap map = map2x2(0.5f);
  map.at("accessibility", Index(0, 1)) = std::nanf("");
  safety::Cloud cloud;
  std::string missing;
  ASSERT_TRUE(safety::obstacleCloudFromMap(map, cloud, missing));
  ASSERT_EQ(cloud.size(), 1u);
  // In a grid map y falls as the column index grows, from 0.25 to -0.25 here, so the one point
  // left is the NaN cell at Index(0, 1).
  EXPECT_FLOAT_EQ(cloud.points[0].y, -0.25f);
  EXPECT_TRUE(std::isnan(map.at("elevation", Index(0, 0))));  // written back

  GridMap all_free = map2x2(0.1f);
  ASSERT_TRUE(safety::obstacleCloudFromMap(all_free, cloud, missing));
  EXPECT_TRUE(cloud.empty());
  EXPECT_EQ(cloud.header.stamp, 5000001u);  // an empty cloud still carries a fresh stamp
}

TEST(HeightMapObstacles, MissingLayerIsNamedAndLeavesTheCloud) {
  for (const char* layer : {"elevation", "accessibility"}) {
    GridMap map = map2x2(1.0f);
    map.erase(layer);
    safety::Cloud cloud;
    // A point put in beforehand shows whether the failed call touched the cloud.
    cloud.push_back(pcl::PointXYZ(1, 2, 3));
    std::string missing;
    EXPECT_FALSE(safety::obstacleCloudFromMap(map, cloud, missing));
    EXPECT_EQ(missing, layer);
    EXPECT_EQ(cloud.size(), 1u);
  }
}
