// Publishes a generated terrain scene as the lidar and the leg odometry would: "/livox/lidar"
// (livox_ros_driver2/CustomMsg) and "/leg_odom" (nav_msgs/Odometry) at 10 Hz, robot standing at
// the origin facing +x, until shut down. With --world-cloud, the same points also go out on TOPIC
// as a sensor_msgs/PointCloud2 in frame "world" (x, y, z float32), as a registered cloud would.
//   terrain_scene_publisher [--block X0 X1 Y0 Y1 HEIGHT]... [--world-cloud TOPIC]
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <ros/ros.h>

#include "test_doubles/scan_generators.h"
#include "test_doubles/terrain_scenes.h"

namespace {

// The scene's body-frame points taken back into the world frame of the pose.
std::vector<test_doubles::XYZ> WorldPoints(const std::vector<test_doubles::XYZ>& body, const test_doubles::ScenePose& pose) {
  const float c = static_cast<float>(std::cos(pose.yaw)), s = static_cast<float>(std::sin(pose.yaw));
  std::vector<test_doubles::XYZ> world;
  world.reserve(body.size());
  for (const auto& p : body)
    world.push_back({static_cast<float>(pose.x) + c * p.x - s * p.y, static_cast<float>(pose.y) + s * p.x + c * p.y,
                     p.z + static_cast<float>(pose.z)});
  return world;
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "terrain_scene_publisher", ros::init_options::AnonymousName);
  test_doubles::TerrainScene scene;
  const char* worldCloudTopic = nullptr;
  scene.noise = 0.01f;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--block") == 0 && i + 5 < argc) {
      scene.blocks.push_back({std::strtof(argv[i + 1], nullptr), std::strtof(argv[i + 2], nullptr),
                              std::strtof(argv[i + 3], nullptr), std::strtof(argv[i + 4], nullptr),
                              std::strtof(argv[i + 5], nullptr)});
      i += 5;
    } else if (std::strcmp(argv[i], "--world-cloud") == 0 && i + 1 < argc) {
      worldCloudTopic = argv[++i];
    } else {
      std::cerr << "usage: terrain_scene_publisher [--block X0 X1 Y0 Y1 HEIGHT]... [--world-cloud TOPIC]\n";
      return 2;
    }
  }
  ros::NodeHandle nh;
  auto scans = nh.advertise<livox_ros_driver2::CustomMsg>("/livox/lidar", 5);
  auto odometry = nh.advertise<nav_msgs::Odometry>("/leg_odom", 5);
  ros::Publisher worldCloud;
  if (worldCloudTopic) worldCloud = nh.advertise<sensor_msgs::PointCloud2>(worldCloudTopic, 5);
  const test_doubles::ScenePose pose;
  ros::Rate rate(10.0);
  while (ros::ok()) {
    const ros::Time now = ros::Time::now();
    odometry.publish(test_doubles::SceneOdometry(pose, now));
    scans.publish(test_doubles::SceneScan(scene, pose, now));
    if (worldCloudTopic) {
      auto cloud = test_doubles::MakeCloud(WorldPoints(test_doubles::SceneCloud(scene, pose), pose), "world");
      cloud.header.stamp = now;
      worldCloud.publish(cloud);
    }
    rate.sleep();
  }
  return 0;
}
