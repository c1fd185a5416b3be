// The relief map on generated scenes: what reaches the body-frame map and the obstacle points.
#include <cmath>

#include <gtest/gtest.h>

#include "elevation_mapping/relief_map.h"
#include "test_doubles/terrain_scenes.h"

using elevation_mapping::kAccessibilityLayer;
using elevation_mapping::kElevationLayer;
using elevation_mapping::ReliefMap;
using elevation_mapping::ReliefMapParameters;
using test_doubles::ScenePose;
using test_doubles::TerrainBlock;
using test_doubles::TerrainScene;

namespace {

// Turns a scene pose into the map's pose type. Only yaw is carried over, as a rotation about z, so
// every test here runs with a level body.
elevation_mapping::BodyPose Pose(const ScenePose& p) {
  elevation_mapping::BodyPose pose;
  pose.position = Eigen::Vector3d(p.x, p.y, p.z);
  pose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(p.yaw, Eigen::Vector3d::UnitZ()));
  return pose;
}

// One complete scan in the order the map is used: start, points, fusion. The same pose goes to the
// cloud generator and to the map, so the two agree on where the points were taken.
void Fuse(ReliefMap& map, const TerrainScene& scene, const ScenePose& pose, double stamp) {
  map.startScan(Pose(pose), stamp);
  for (const auto& p : test_doubles::SceneCloud(scene, pose)) map.addPoint(p.x, p.y, p.z);
  map.fuseScan();
}

// The NaN defaults make checks on missing data fail: comparing NaN with a limit is false, so
// neither EXPECT_LT nor EXPECT_GE can pass by chance.
struct Cell {
  bool known = false;
  float elevation = NAN, accessibility = NAN;
};

// Looks up a body-frame position. A position outside the map gives the default cell, not known and
// NaN; inside it, only the elevation decides whether the cell counts as known.
Cell At(const grid_map::GridMap& map, double x, double y) {
  grid_map::Index index;
  Cell cell;
  if (!map.getIndex(grid_map::Position(x, y), index)) return cell;
  cell.elevation = map.at(kElevationLayer, index);
  cell.accessibility = map.at(kAccessibilityLayer, index);
  cell.known = std::isfinite(cell.elevation);
  return cell;
}

grid_map::GridMap BodyMap(const ReliefMap& relief) {
  grid_map::GridMap map;
  EXPECT_TRUE(relief.bodyMap(map));
  return map;
}

// Every obstacle point lies in [x0, x1] x [y0, y1] (body frame); returns how many there are.
size_t ObstaclesInside(const grid_map::GridMap& map, double x0, double x1, double y0, double y1) {
  // An empty set of points passes the bounds check, so a caller that needs obstacles must also
  // check the returned count.
  const auto points = ReliefMap::obstaclePoints(map);
  for (const auto& p : points) {
    EXPECT_TRUE(p.x() >= x0 && p.x() <= x1 && p.y() >= y0 && p.y() <= y1)
        << "obstacle point at (" << p.x() << ", " << p.y() << ")";
  }
  return points.size();
}

const TerrainBlock kBoxAhead{1.0f, 1.3f, -0.2f, 0.2f, 0.3f};

}  // namespace

TEST(ReliefMap, BoxAheadIsAnObstacleAndNoisyFloorIsFree) {
  TerrainScene scene;
  scene.blocks = {kBoxAhead};
  scene.noise = 0.01f;
  ReliefMap relief{ReliefMapParameters()};
  for (int i = 0; i < 5; ++i) Fuse(relief, scene, ScenePose{}, 100.0 + 0.1 * i);
  const auto map = BodyMap(relief);
  EXPECT_EQ(map.getSize()(0), 80);

  // The front face stands at x = 1.0, where the height jumps by 0.3 m; 1.15 is the middle of the
  // top, and 0.6 is floor 0.4 m short of the box.
  const Cell edge = At(map, 1.0, 0.0), top = At(map, 1.15, 0.0), floor = At(map, 0.6, 0.0);
  EXPECT_GE(edge.accessibility, 0.9f);
  EXPECT_NEAR(top.elevation, 0.3 - 0.45, 0.02);  // heights are relative to the body
  EXPECT_NEAR(floor.elevation, -0.45, 0.02);
  EXPECT_LT(floor.accessibility, 0.9f);
  EXPECT_LT(At(map, -1.5, 1.5).accessibility, 0.9f);
  EXPECT_FALSE(At(map, 0.0, 0.0).known);  // the robot's own box is never mapped
  // The window is the box grown by 0.15 m, three cells, on each side.
  EXPECT_GT(ObstaclesInside(map, 0.85, 1.45, -0.35, 0.35), 10u);
}

TEST(ReliefMap, BlocksAgainstTheStepLimit) {
  struct Case {
    const char* what;
    TerrainBlock block;
    bool obstacle;
  };
  const Case cases[] = {
      {"low step", {1.0f, 2.5f, -2.5f, 2.5f, 0.05f}, false},
      {"high step", {1.0f, 2.5f, -2.5f, 2.5f, 0.25f}, true},
      {"wall", {1.5f, 1.6f, -1.0f, 1.0f, 1.2f}, true},
  };
  // Each case gets a new map, so no heights carry over from the block before.
  for (const auto& c : cases) {
    TerrainScene scene;
    scene.blocks = {c.block};
    ReliefMap relief{ReliefMapParameters()};
    Fuse(relief, scene, ScenePose{}, 10.0);
    const auto map = BodyMap(relief);
    const size_t obstacles = ObstaclesInside(map, c.block.x0 - 0.15, c.block.x1 + 0.15, -2.0, 2.0);
    // For the low step the count must be zero, so this line decides the case and the window checks
    // nothing.
    EXPECT_EQ(obstacles > 0, c.obstacle) << c.what;
    EXPECT_LT(At(map, 0.7, 0.0).accessibility, 0.9f) << c.what;
  }
}

TEST(ReliefMap, MapFollowsTheRobotsHeadingAndPosition) {
  // The robot at (2, 1) facing +y: a box at world y 2.0..2.3 is 1.0..1.3 m straight ahead.
  TerrainScene scene;
  // With the robot at (2, 1) and yaw 90 degrees, body x is world y - 1 and body y is 2 - world x.
  // World x 1.8..2.2 thus becomes body y 0.2..-0.2, and the window of the first test fits again.
  // Yaw with the wrong sign would put the box behind the robot.
  scene.blocks = {{1.8f, 2.2f, 2.0f, 2.3f, 0.3f}};
  const ScenePose pose{2.0, 1.0, 0.45, M_PI / 2};
  ReliefMap relief{ReliefMapParameters()};
  Fuse(relief, scene, pose, 10.0);
  const auto map = BodyMap(relief);
  EXPECT_GE(At(map, 1.0, 0.0).accessibility, 0.9f);
  EXPECT_GT(ObstaclesInside(map, 0.85, 1.45, -0.35, 0.35), 10u);
}

TEST(ReliefMap, WalkingKeepsFusedCellsInPlace) {
  // Later scans reach 0.8 m from the robot, so the box is seen from the start position alone;
  // walking 0.6 m towards it (and 0.1 m to the left) must move it by as much in the body map.
  TerrainScene near;
  near.extent = 2.0f;
  near.blocks = {{1.6f, 1.9f, -0.2f, 0.2f, 0.3f}};
  TerrainScene floorOnly;
  floorOnly.extent = 0.8f;
  ReliefMap relief{ReliefMapParameters()};
  Fuse(relief, near, ScenePose{}, 10.0);
  // The last step ends at x = 0.6, y = 0.1, stamp 10.6. From there a scan reaches x = 1.4, short
  // of the box at 1.6, so no later scan can refresh it. Its cells are then 0.6 s old, less than
  // the 0.9 s that the ageing test below expects cells to survive.
  for (int i = 1; i <= 12; ++i) Fuse(relief, floorOnly, ScenePose{0.05 * i, 0.1 * i / 12, 0.45, 0.0}, 10.0 + 0.05 * i);
  const auto map = BodyMap(relief);
  // Box front 1.6 - 0.6 = 1.0, box middle 1.75 - 0.6 = 1.15, and y shifts by -0.1, which also
  // moves the window to -0.45..0.25.
  EXPECT_GE(At(map, 1.0, -0.1).accessibility, 0.9f);
  EXPECT_NEAR(At(map, 1.15, -0.1).elevation, -0.15, 0.02);
  EXPECT_GT(ObstaclesInside(map, 0.85, 1.45, -0.45, 0.25), 10u);
}

TEST(ReliefMap, RemovedObstacleLeavesAndOldCellsAgeOut) {
  TerrainScene box, empty;
  box.blocks = {kBoxAhead};
  ReliefMap relief{ReliefMapParameters()};
  for (int i = 0; i < 5; ++i) Fuse(relief, box, ScenePose{}, 10.0 + 0.1 * i);
  Fuse(relief, empty, ScenePose{}, 10.5);
  // The window shrinks to the origin, so an obstacle left anywhere else fails the bounds check too
  // and prints its position.
  EXPECT_EQ(ObstaclesInside(BodyMap(relief), 0, 0, 0, 0), 0u) << "the box moved away one scan ago";

  Fuse(relief, box, ScenePose{}, 11.0);
  // The cells were last seen at 11.0: at 0.9 s old they must stay, at 1.1 s they must be gone,
  // floor cells included.
  relief.ageCells(11.9);
  EXPECT_TRUE(At(BodyMap(relief), 1.15, 0.0).known);
  relief.ageCells(12.1);
  const auto aged = BodyMap(relief);
  EXPECT_FALSE(At(aged, 1.15, 0.0).known);
  EXPECT_FALSE(At(aged, -1.0, 1.0).known);
  EXPECT_EQ(ReliefMap::obstaclePoints(aged).size(), 0u);
}

TEST(ReliefMap, NoMapBeforeTheFirstScan) {
  ReliefMap relief{ReliefMapParameters()};
  grid_map::GridMap map;
  EXPECT_FALSE(relief.bodyMap(map));
}

TEST(ReliefMapParameters, UnusableValuesAreNamed) {
  struct Case {
    // Each change spoils one field of otherwise default parameters, so the reported name can only
    // come from that field.
    void (*change)(ReliefMapParameters&);
    const char* field;
  };
  const Case cases[] = {
      {[](ReliefMapParameters& p) { p.resolution = 0.0; }, "resolution"},
      {[](ReliefMapParameters& p) { p.length = 1e6; }, "length"},
      {[](ReliefMapParameters& p) { p.minHeight = 1.0; }, "height bounds"},
      {[](ReliefMapParameters& p) { p.fusionScans = 0; }, "fusion_scans"},
      {[](ReliefMapParameters& p) { p.stepLimit = NAN; }, "step_limit"},
      {[](ReliefMapParameters& p) { p.slopeLimit = 2.0; }, "slope_limit"},
  };
  EXPECT_EQ(ReliefMapParameters().invalidField(), nullptr);
  for (const auto& c : cases) {
    ReliefMapParameters p;
    c.change(p);
    ASSERT_NE(p.invalidField(), nullptr) << c.field;
    EXPECT_STREQ(p.invalidField(), c.field);
  }
}
