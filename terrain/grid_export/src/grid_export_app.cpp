// grid_export_app: runs the grid exporter for the receiver at ~sport_ip, TCP port 49999.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <ros/ros.h>

#include "grid_export/grid_map_transfer.h"
#include "shared/net_address.h"
#include "shared/zt_logger.h"

namespace {

constexpr uint16_t kReceiverPort = 49999;
// The receiving computer: as shipped the same address as the motion host (MOTION_IP); a robot sets its own.
const char* const kDefaultReceiver = "127.0.0.1";

ZtLogger& Log() {
  static ZtLogger log("grid_map_app");
  return log;
}

// The write that raised it fails on its own; the program goes on.
void signal_handler(int) {
  Log().info("!!!signal_handler!!!");
  static const char kLine[] = "!!!signal_handler!!!\n";
  (void)!write(STDOUT_FILENO, kLine, sizeof(kLine) - 1);
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "grid_export_app");
  ZtLogger::initialize("grid_export_node", "default", "default", 3000);
  Log().info("grid_map_app  run");
  signal(SIGPIPE, signal_handler);

  ros::NodeHandle private_nh("~");
  std::string address = kDefaultReceiver;
  if (!private_nh.getParam("sport_ip", address)) address = kDefaultReceiver;
  in_addr parsed{};
  if (!nimb::ParseIpv4(address, &parsed)) {
    Log().error("sport_ip \"%s\" is not an IPv4 address", address.c_str());
    std::fprintf(stderr, "grid_export_app: sport_ip \"%s\" is not an IPv4 address\n", address.c_str());
    return 1;
  }
  {
    GridMapTransfer transfer(address, kReceiverPort);
    transfer.run();
  }
  return 0;
}
