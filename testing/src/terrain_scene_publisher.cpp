// Publishes a generated terrain scene as the lidar and the leg odometry would: "/livox/lidar"
// (livox_ros_driver2/CustomMsg) and "/leg_odom" (nav_msgs/Odometry) at 10 Hz, robot standing at
// the origin facing +x, until shut down.
//   terrain_scene_publisher [--block X0 X1 Y0 Y1 HEIGHT]...
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <ros/ros.h>

#include "test_doubles/terrain_scenes.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "terrain_scene_publisher", ros::init_options::AnonymousName);
  test_doubles::TerrainScene scene;
  scene.noise = 0.01f;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--block") == 0 && i + 5 < argc) {
      scene.blocks.push_back({std::strtof(argv[i + 1], nullptr), std::strtof(argv[i + 2], nullptr),
                              std::strtof(argv[i + 3], nullptr), std::strtof(argv[i + 4], nullptr),
                              std::strtof(argv[i + 5], nullptr)});
      i += 5;
    } else {
      std::cerr << "usage: terrain_scene_publisher [--block X0 X1 Y0 Y1 HEIGHT]...\n";
      return 2;
    }
  }
  ros::NodeHandle nh;
  auto scans = nh.advertise<livox_ros_driver2::CustomMsg>("/livox/lidar", 5);
  auto odometry = nh.advertise<nav_msgs::Odometry>("/leg_odom", 5);
  const test_doubles::ScenePose pose;
  ros::Rate rate(10.0);
  while (ros::ok()) {
    const ros::Time now = ros::Time::now();
    odometry.publish(test_doubles::SceneOdometry(pose, now));
    scans.publish(test_doubles::SceneScan(scene, pose, now));
    rate.sleep();
  }
  return 0;
}
