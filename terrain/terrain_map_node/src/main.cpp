// terrain_map_node: the height-map node, run under the multicast node supervisor.
#include <iostream>

#include <ros/ros.h>

#include "node_supervisor/udp_node.h"
#include "terrain_map_node/height_map.h"

namespace {

int call(int argc, char** argv) {
  ros::init(argc, argv, "terrain_map_node");
  ros::NodeHandle nodeHandle("~");
  const height_map::HeightMapParameters parameters = height_map::ReadParameters(nodeHandle);
  // This has to come before HeightMap is built, whose grid is allocated from these values
  // unchecked.
  if (const char* bad = parameters.invalidField()) {
    std::cerr << "terrain_map_node: parameter " << bad << " out of range; the node does not start" << std::endl;
    ros::shutdown();
    return 1;
  }
  auto heightMap = std::make_unique<height_map::HeightMap>(nodeHandle, parameters);
  ros::spin();
  // spin() returns once ROS shuts down; the subscriptions and the publisher then go before the
  // node handle does.
  heightMap.reset();
  return 0;
}

}  // namespace

// ROS is set up inside call, which is handed to the supervisor here along with the arguments.
int main(int argc, char** argv) {
  UdpNode node("heightfield_node", "239.0.0.1", 6666, call, argc, argv, false, 0);
  node.Run();
}
