// The navigation task's nodes: loading an operator's goals into the live state, adapting a goal to
// stairs and terrain and sending it, the task state and its exceptions, and relocation. One NavExec
// per connection registers them all on the connection's factory (tree file xml/navigation.xml).
#pragma once

#include <memory>
#include <string>

#include "bt_engine/bt_factory.h"
#include "mission_server/operator/handle_worker.h"
#include "shared/common_records.h"

// Loads the first goal of the request into Tasking (one key per "TaskInfo" parameter) and takes
// it off the request. A goal with fewer values than the parameter list fails with 0xABDF.
class UpdataNavTask : public BT::SyncActionNode {
 public:
  UpdataNavTask(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
};

// The first value of the first goal (the task's number) to "value", leaving the goal in place.
class TaskValue : public BT::SyncActionNode {
 public:
  TaskValue(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
};

// "value" to TaskInfo/Value; without one the task result becomes 1 / 0xABDF.
class TaskNavOver : public BT::SyncActionNode {
 public:
  TaskNavOver(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
};

// Relabels the request as 1012-2, so a route's replies carry the route-goal kind.
class SetMultipleTask : public BT::SyncActionNode {
 public:
  SetMultipleTask(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
};

class NavExec : public NodeRegistrar {
 public:
  // Codes this registrar records beyond those of the other task nodes.
  static constexpr int kNoError = 0x2300;
  static constexpr int kCancelled = 0x2302;
  static constexpr int kBadParameters = 0xABDF;
  static constexpr int kNavigationNotReady = 0xA312;
  static constexpr int kRelocationFailed = 0xA313;
  static constexpr int kRelocationError = 0xA399;
  static constexpr int kChargePointNotStored = 0xA34F;
  static constexpr int kRelocationBudget = 3;

  explicit NavExec(BT::BehaviorTreeFactory* factory);

  // THRESHOLD_Z (float) and NAV_MODE (integer) of the configuration document, defaults 0.8 and 0.
  void LoadConfig();
  float stair_threshold() const { return stair_threshold_; }
  int forced_nav_mode() const { return forced_nav_mode_; }

  // True when a StopNav is pending for the running task; records the cancellation as the goal's
  // status then, so the task ends cancelled.
  static bool StopAsked();

  // Goal nodes.
  BT::NodeStatus JudgeTask();
  BT::NodeStatus SendGoal();
  BT::NodeStatus CancelGoal();
  BT::NodeStatus SetObstacleHeight();
  BT::NodeStatus SetChargePoint();
  BT::NodeStatus IsOffDock();

  // Task state and exceptions (nav_task_state.cpp).
  BT::NodeStatus TaskNavEnd();
  BT::NodeStatus SetNavCanceled();
  BT::NodeStatus WaitForIdle();
  BT::NodeStatus CanIngoreStop();
  BT::NodeStatus CanIgnoreAction();
  BT::NodeStatus HandleCheckingException();
  BT::NodeStatus HandleNavingException();
  BT::NodeStatus HandleNavingCanceled();

  // Relocation (relocation.cpp).
  BT::NodeStatus StartRelocation();
  BT::NodeStatus StopRelocation();
  BT::NodeStatus IsRelocationOver();
  BT::NodeStatus IsRelocationRunning();
  BT::NodeStatus NeedGoingRelocation();
  BT::NodeStatus CheckRelocationStatus();
  BT::NodeStatus SetRelocationErrorStatus();

  // The relocation budgets are process-wide (one navigation task runs at a time) and belong to the
  // goal being run: loading a goal restores both.
  static void ResetRelocationBudgets();
  static int start_budget();
  static int stop_budget();

 private:
  float stair_threshold_ = 0.0f;
  int forced_nav_mode_ = 0;
};
