// The guards of operator tasks: health checks before a task is accepted, the hand-over of control
// to a connection that claimed it, the watches that stop a running navigation task, small tests
// and setters of the task state, and the check of a request's parameter lists.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bt_engine/bt_factory.h"
#include "mission_server/operator/handle_worker.h"
#include "shared/common_records.h"

// Checks that a request carries the parameter lists its kind's RECV_ITEMS names.
class IsProtocolValid : public BT::SyncActionNode {
 public:
  IsProtocolValid(const std::string& name, const BT::NodeConfig& config, bool enabled);
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
  BT::NodeStatus validateProtocol(const std::shared_ptr<Common::ExecData>& request, const std::string& kind);

 private:
  const bool enabled_;
};

// Registers IsProtocolValid and the nineteen check nodes on a connection's factory. Holds no data:
// what the checks keep between ticks is process-wide (check_status.cpp).
class CheckStatus : public NodeRegistrar {
 public:
  explicit CheckStatus(BT::BehaviorTreeFactory* factory);

  // A robot or docking state not written for longer than this counts as unknown (default 5 s;
  // tests shorten it).
  static void SetMaxStateAge(std::chrono::milliseconds age);
  // How long the software check waits for a restarted navigation stack before it refuses the task.
  static void SetReconnectLimit(std::chrono::milliseconds limit);

  BT::NodeStatus CheckHardwareStatus();
  BT::NodeStatus CheckSoftwareStatus();
  BT::NodeStatus CheckControlStatus();
  BT::NodeStatus CheckNavExecStatus();
  BT::NodeStatus CheckControlReadyStatus();
  BT::NodeStatus UpdateControl();
  BT::NodeStatus IsLocationKeepLoss();

  BT::NodeStatus CheckTaskStatus();
  BT::NodeStatus NavTaskNotDone();
  BT::NodeStatus CheckUnrecoverableStatus();
  BT::NodeStatus CheckContinuousWarningStatus();
  BT::NodeStatus CheckLocationStatus();
  BT::NodeStatus TaskDoneStatus();
  BT::NodeStatus TaskIsNaving();
  BT::NodeStatus TaskIsPause();
  BT::NodeStatus SetPauseStatus();
  BT::NodeStatus ClearPauseStatus();
  BT::NodeStatus TaskTerrainIsMixed();
  BT::NodeStatus TerrainModeIsAccumulation();
};
