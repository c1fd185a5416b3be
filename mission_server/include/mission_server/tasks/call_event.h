// The service-call nodes: operator tasks carried out by another component. Docking onto the pile
// and leaving it (docking node), map switch, map update and relocation (map files, ROS side), the
// app link node's terrain mode and velocity input, the launcher's lidar odometry module, the LED
// colour, an explicit initial pose, and a time-stamped copy of the live state.
//
// Nodes that wait for a peer keep a process-wide retry budget: while it lasts a failed attempt
// answers RUNNING so that the tree ticks the node again; once spent the node records its status
// code and fails. Those nodes are simple conditions, which may answer RUNNING.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "bt_engine/bt_factory.h"
#include "mission_server/operator/handle_worker.h"

class RetryBudget;

class CallEvent : public NodeRegistrar {
 public:
  // Status codes, written to Tasking/ErrorStatus (and to the motion-command groups' ErrorCode,
  // so that the replies to GoCharge and ExitCharge carry them as well).
  static constexpr int kVMapSettingFailed = 0xA332;
  static constexpr int kExitChargeUnanswered = 0xA342;
  static constexpr int kExitChargeFailed = 0xA343;
  static constexpr int kGoChargeUnanswered = 0xA344;
  static constexpr int kGoChargeFailed = 0xA345;
  static constexpr int kRelocationFailed = 0xA346;
  static constexpr int kFastLioStartFailed = 0xA347;
  static constexpr int kFastLioStopFailed = 0xA348;
  static constexpr int kMapSwitchFailed = 0xA349;
  // The request's parameters are missing or out of range (LedControl, InitLocation ErrorCode).
  static constexpr int kBadParameters = 0xABDF;
  // LedControl ErrorCode: the frame was not sent (the LED device is not open, or the write failed).
  static constexpr int kLedNotSent = 1;

  explicit CallEvent(BT::BehaviorTreeFactory* factory);

  BT::NodeStatus CallGoCharge();
  BT::NodeStatus GoChargeStatus();
  BT::NodeStatus CallExitCharge();
  BT::NodeStatus ExitChargeStatus();
  BT::NodeStatus CallMapSwitch();
  BT::NodeStatus CallMapUpdate();
  BT::NodeStatus CallCoordinatePixel();
  BT::NodeStatus CallInitLocation();
  BT::NodeStatus CallVMapInputSource();
  BT::NodeStatus CallVMapTerrainMode();
  BT::NodeStatus CallOpenFastLio();
  BT::NodeStatus CallCloseFastLio();
  BT::NodeStatus CallLedControl();
  BT::NodeStatus CanResetGoCharge();
  BT::NodeStatus Snapshot();
  // With the request on "exec", a pose without all four numbers is refused (ErrorCode 43999).
  BT::NodeStatus InitLocation(BT::TreeNode& node);

  // Removes from the directory the copies "mission_server-<%Y%m%d_%H%M%S>..." whose time stamp is
  // more than max_age_s old; only regular files (a symlink is never followed), nothing else.
  static void RemoveExpiredCopies(const std::string& directory, int64_t max_age_s);

 private:
  using Setting = std::pair<std::string, int>;  // app link command name, value sent
  BT::NodeStatus CallVMapSetting(const Setting& wanted, const char* reported_key, RetryBudget& budget,
                                 int pause_ms);

  std::unordered_map<int, Setting> terrain_command_;       // Tasking/Terrain -> setting
  std::unordered_map<int, Setting> input_source_command_;  // input source -> setting
};
