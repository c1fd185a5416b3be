/*
 * Generates a lidar scan of flat ground, a ramp or steps for terrain tests. TerrainHeight() gives
 * the exact surface as a function of x alone; MakeTerrainScan() samples it on a grid with up to 2
 * mm of seeded jitter, then adds the step risers and a patch of points for the robot's body.
 */
#include "test_doubles/terrain_scans.h"

#include <cmath>
#include <random>

namespace test_doubles {

namespace {

livox_ros_driver2::CustomPoint Point(float x, float y, float z, uint8_t tag) {
  livox_ros_driver2::CustomPoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.reflectivity = 100;
  p.tag = tag;
  return p;
}

}  // namespace

float TerrainHeight(const TerrainScene& s, float x) {
  const float beyond = x - s.start_x;
  if (s.kind == TerrainScene::Kind::kFlat || beyond < 0) return s.ground_z;
  if (s.kind == TerrainScene::Kind::kRamp)
    return s.ground_z + beyond * std::tan(s.ramp_degrees * static_cast<float>(M_PI) / 180.0f);
  // The first step begins at start_x itself: with run 0.3, beyond = 0 gives step 1 and beyond =
  // 0.35 gives step 2. The cap lets the last tread run on level.
  const int step = std::min(static_cast<int>(std::floor(beyond / s.run)) + 1, s.steps);
  return s.ground_z + step * s.rise;
}

livox_ros_driver2::CustomMsg MakeTerrainScan(const TerrainScene& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> jitter(-0.002f, 0.002f);
  livox_ros_driver2::CustomMsg msg;
  msg.header.frame_id = "livox_frame";
  for (float x = s.x_min; x <= s.x_max + 1e-4f; x += s.spacing) {
    for (float y = -s.y_half; y <= s.y_half + 1e-4f; y += s.spacing)
      msg.points.push_back(Point(x + jitter(rng), y + jitter(rng), TerrainHeight(s, x) + jitter(rng), s.tag));
    // The risers of the steps: vertical faces between two treads.
    if (s.kind == TerrainScene::Kind::kSteps && x > s.start_x) {
      // On one tread both heights are equal and the loop below adds nothing. Across an edge of
      // 0.12 with spacing 0.05, rows appear 0.05 and 0.10 above the lower tread; min and max let
      // this work for falling steps too.
      const float below = TerrainHeight(s, x - s.spacing), above = TerrainHeight(s, x);
      for (float z = std::min(below, above) + s.spacing; z < std::max(below, above); z += s.spacing)
        for (float y = -s.y_half; y <= s.y_half + 1e-4f; y += s.spacing)
          msg.points.push_back(Point(x + jitter(rng), y + jitter(rng), z, s.tag));
    }
  }
  // The robot's own body: inside the box behind the lidar.
  for (int k = 0; k < s.body_points; ++k)
    msg.points.push_back(Point(-0.5f + 0.2f * (k % 10) / 10.0f, -0.2f + 0.4f * (k % 7) / 7.0f, -0.2f, s.tag));
  msg.point_num = static_cast<uint32_t>(msg.points.size());
  return msg;
}

}  // namespace test_doubles
