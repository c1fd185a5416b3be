// Fixed locations inside the robot's software bundle. Every absolute path the programs use lives here.
#pragma once

namespace bundle {

// Root of the software bundle on the robot.
constexpr const char* kRoot = "/home/qel/vq_nimb/";

// Log files and the logging properties shared by the programs with a fixed logging set-up.
constexpr const char* kLogDir = "/home/qel/vq_nimb/system/log";
constexpr const char* kLogProperties = "/home/qel/vq_nimb/system/conf/log.properties";

// The mission server's run-time data: the live-state snapshot and its time-stamped copies.
constexpr const char* kMissionServerDataDir = "/home/qel/vq_nimb/system/data/mission_server/";
constexpr const char* kMissionServerSnapshot =
    "/home/qel/vq_nimb/system/data/mission_server/mission_server.json";

// The mission server's shipped maps (named by its map document).
constexpr const char* kMissionServerMapDir = "/home/qel/vq_nimb/app/maps/";

// The learned terrain model, loaded by the learned-terrain node.
constexpr const char* kTerrainModel =
    "/home/qel/vq_nimb/height_map/share/rl_transformer/terrain_stair_H_v3.2.pt";

// Directories of the mission server relative to its executable's directory.
constexpr const char* kMissionServerDefaultConf = "/../../conf/default/";
constexpr const char* kMissionServerConfigureConf = "/../../conf/configure/";
constexpr const char* kMissionServerTreeDir = "/../../xml/";
constexpr const char* kMissionServerOverrideConf = "/../../../system/conf/mission_server/";

}  // namespace bundle
