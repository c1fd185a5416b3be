// The mission server: the operator's point of entry to the robot.
#include <ros/ros.h>
#include <unistd.h>

#include <cstdio>

#include "mission_server/core/clean_handler.h"
#include "mission_server/operator/tcp_server.h"
#include "shared/zt_logger.h"

int main(int argc, char** argv) {
  ZtLogger::initialize("mission_server", "default", "default", 3000);
  CleanHandler::InitSignal();
  ros::init(argc, argv, "mission_server", 0);  // takes the remapping arguments out of argv
  if (argc < 2) {
    fprintf(stderr, "usage: mission_server MODEL   (MODEL: m27, m27q, m27qv, m33, m41 or m41v)\n");
    return 1;
  }
  auto* server = new TcpServer(argv[1]);
  server->Start();
  CleanHandler::CleanClients();
  ros::shutdown();
  if (CleanHandler::abandoned_clients > 0) {
    // A tree still runs on the workers the server would free: end without tearing them down.
    ZtLogger("Socket").notice("Mission Server 程序结束了");
    fflush(nullptr);
    _exit(0);
  }
  delete server;
  return 0;
}
