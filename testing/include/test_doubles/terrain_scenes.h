// Scene generator for the local relief map: lidar scans of a floor with boxes, steps and walls,
// seen from a robot pose, and the leg odometry of that pose.
#pragma once

#include <cstdint>
#include <vector>

#include <livox_ros_driver2/CustomMsg.h>
#include <nav_msgs/Odometry.h>

#include "test_doubles/scan_generators.h"

namespace test_doubles {

// A block standing on the floor (z 0), world frame. A box is small, a step wide and low, a wall
// thin and tall: all are blocks.
struct TerrainBlock {
  float x0, x1, y0, y1, height;
};

struct TerrainScene {
  std::vector<TerrainBlock> blocks;
  float extent = 2.5f;     // floor points within this distance of the robot along x and y
  float spacing = 0.025f;  // m between neighbouring points
  float noise = 0.0f;      // uniform height noise, +- m
  uint32_t seed = 1;
};

// The robot's body in the world: x, y, height of the body origin above the floor, heading.
struct ScenePose {
  double x = 0.0, y = 0.0, z = 0.45, yaw = 0.0;
};

// The scene's points in the body frame of the pose (x forward, y left); the lidar sits at the body
// origin. The floor under the blocks is hidden; no other occlusion.
std::vector<XYZ> SceneCloud(const TerrainScene& scene, const ScenePose& pose);
livox_ros_driver2::CustomMsg SceneScan(const TerrainScene& scene, const ScenePose& pose, const ros::Time& stamp);
nav_msgs::Odometry SceneOdometry(const ScenePose& pose, const ros::Time& stamp);

}  // namespace test_doubles
