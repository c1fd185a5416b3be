// dock_node: docks the robot onto the charging station, lets it charge and takes it off again.
#include <signal.h>

#include <cstdio>
#include <memory>

#include <ros/ros.h>

#include "dock_node/charging_piles.h"
#include "dock_node/param_reader.h"
#include "shared/bundle_paths.h"
#include "shared/zt_logger.h"

namespace {

// Reads the pile type and builds the matching variant; throws when the node cannot start.
std::unique_ptr<ChargeManager> CreateManager(ZtLogger& logger) {
  const std::string tomlFile = ReadTomlFileParam(logger);
  logger.info("Get toml file is %s", tomlFile.c_str());
  TomlOverrides toml(tomlFile);
  std::string pileType;
  ParamReader(toml, logger)
      .Read("charging_pile_type", pileType,
            {"Charging pile style is : %s", "Load charging_pile_type error! Checkout your launch file first please.",
             "Get charging_pile_type occor %s"});
  return MakeChargingPile(pileType);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by this thread alone (every thread started later inherits the
  // mask), so that a stop first ends the docking with a zero velocity while ROS is still up.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ros::init(argc, argv, "dock_node", ros::init_options::NoSigintHandler);
  ZtLogger::initialize("dock_manager_cpp", bundle::kLogDir, bundle::kLogProperties, 3000);
  auto logger = std::make_shared<ZtLogger>("DockNode");

  std::unique_ptr<ChargeManager> manager;
  try {
    manager = CreateManager(*logger);
    manager->StartThreads();
  } catch (const std::exception& e) {
    logger->error("Dock node cannot start: %s", e.what());
    std::fprintf(stderr, "dock_node: %s\n", e.what());
    manager.reset();
    ros::shutdown();
    return 1;
  }

  // Two threads serve the callbacks (one subscription's callbacks never run at once); the
  // motion-host heartbeat has its own thread.
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const timespec poll{0, 100 * 1000 * 1000};
  int signal = -1;
  while (ros::ok() && signal < 0) signal = sigtimedwait(&stopSignals, nullptr, &poll);
  if (signal > 0) logger->info("Dock node stops on signal %d.", signal);
  // Ends the docking at its next step, leaves a zero velocity and joins the threads.
  manager.reset();
  if (ros::ok()) ros::WallDuration(0.2).sleep();  // lets the last velocity go out
  spinner.stop();
  ros::shutdown();
  return 0;
}
