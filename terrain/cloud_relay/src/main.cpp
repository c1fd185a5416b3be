// cloud_relay: the obstacle cloud as voxel keys to a web page over a websocket.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "cloud_relay/cloud_keys.h"
#include "cloud_relay/web.h"

namespace {

std::shared_ptr<cloud_relay::WEB> web;
cloud_relay::BaseInfo barrier;  // the voxels of the cloud being handled (ROS thread)

void WebSend() {
  std::vector<int32_t> keys = cloud_relay::CollectKeys(barrier);
  if (web && !keys.empty()) web->Push(keys);
}

void send_point(const sensor_msgs::PointCloud2ConstPtr& msg) {
  cloud_relay::FillVoxels(*msg, barrier);
  WebSend();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    web = std::make_shared<cloud_relay::WEB>();
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "cloud_relay: %s\n", e.what());
    return 1;
  }
  ros::init(argc, argv, "cloud_relay");
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");
  ros::Subscriber sub = nh.subscribe("/korvane_local_relief_map_mid360/obstacle_pointcloud", 100, send_point);
  ros::Rate rate(50);
  while (ros::ok()) {
    ros::spinOnce();
    rate.sleep();
  }
  web.reset();
  return 0;
}
