// Synthetic lidar frames of the terrain ahead of the robot, as the lidar driver publishes them:
// flat ground, a flight of steps or a ramp, with tag bits and points on the robot's own body.
#pragma once

#include <cstdint>

#include <livox_ros_driver2/CustomMsg.h>

namespace test_doubles {

struct TerrainScene {
  enum class Kind { kFlat, kSteps, kRamp };
  Kind kind = Kind::kFlat;
  float ground_z = -0.5f;    // height of the flat ground in the lidar frame, m
  float start_x = 0.6f;      // where the steps or the ramp begin, m ahead of the lidar
  float rise = 0.15f;        // m per step (negative: steps down)
  float run = 0.3f;          // m per step
  int steps = 5;
  float ramp_degrees = 20.0f;  // ramp rising along x
  float x_min = -1.8f, x_max = 1.8f, y_half = 1.0f;
  float spacing = 0.025f;   // grid spacing of the returns, m
  uint8_t tag = 0;          // tag of every return
  int body_points = 0;      // returns on the robot's own body (inside its boxes), added last
  uint32_t seed = 1;        // jitter of the returns, +-2 mm
};

// Surface height of the scene at x, in the lidar frame.
float TerrainHeight(const TerrainScene& scene, float x);

livox_ros_driver2::CustomMsg MakeTerrainScan(const TerrainScene& scene);

}  // namespace test_doubles
