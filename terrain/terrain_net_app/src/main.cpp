// terrain_net_app: the learned-terrain node, run under the multicast node supervisor.
#include <cstdlib>
#include <iostream>
#include <memory>

#include <ros/ros.h>

#include "node_supervisor/udp_node.h"
#include "terrain_net_app/height_map.h"

namespace {

int call(int argc, char** argv) {
  ros::init(argc, argv, "heightfield_node");
  std::cout << "Start heightmap Transformer" << std::endl;
  std::string address;
  ros::NodeHandle("~").param<std::string>("motion_host_ip", address, "127.0.0.1");
  auto node = std::make_unique<heightMap::HeightMap>(address, heightMap::kMotionHostPort);
  if (!node->Ready()) {
    // The supervisor ends a child whose body returns with status 0; an unusable model is a failure.
    node.reset();
    ros::shutdown();
    std::exit(1);
  }
  node->HeightMapSenderProcessing();
  node.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  UdpNode node("heightfield_node", "239.0.0.1", 6666, call, argc, argv, false, 0);
  node.Run();
}
