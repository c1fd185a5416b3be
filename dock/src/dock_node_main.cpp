// dock_node: docks the robot onto the charging station, lets it charge and takes it off again.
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
  ros::init(argc, argv, "dock_node");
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
  ros::MultiThreadedSpinner spinner(2);
  spinner.spin();
  manager.reset();
  return 0;
}
