// The motion tasks of the operator and of the navigation trees: each node sends a command to the
// locomotion controller and watches the robot state that the ROS mirror reports until the
// command took effect, within a retry budget; velocity moves, body position and pose control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "bt_engine/bt_factory.h"
#include "mission_server/operator/handle_worker.h"
#include "shared/common_records.h"

// One velocity command per tick for the six move kinds of the request on "exec".
class MoveControl : public BT::SyncActionNode {
 public:
  MoveControl(const std::string& name, const BT::NodeConfig& config);
  ~MoveControl() override = default;
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
};

// Registers the motion nodes on a connection's factory; the nodes are bound to this object.
// A waiting node's retry budget belongs to one run of that node in its tree: it starts full when
// the node is entered afresh and is kept only while the node answers RUNNING, so trees of the
// same or of other connections never spend each other's budget.
class MotionControl : public NodeRegistrar {
 public:
  explicit MotionControl(BT::BehaviorTreeFactory* factory);
  ~MotionControl() override = default;

  // The waiting nodes (each node's tick; `node` is the tree node being ticked).
  BT::NodeStatus SwitchGait(BT::TreeNode& node);
  BT::NodeStatus ControlSwitchGait(BT::TreeNode& node);
  BT::NodeStatus AutoMode(BT::TreeNode& node);
  BT::NodeStatus HandMode(BT::TreeNode& node);
  BT::NodeStatus StandUp(BT::TreeNode& node);
  BT::NodeStatus Force(BT::TreeNode& node);
  BT::NodeStatus Walking(BT::TreeNode& node);
  BT::NodeStatus Standing(BT::TreeNode& node);
  BT::NodeStatus GetDown(BT::TreeNode& node);
  BT::NodeStatus SoftEnergency(BT::TreeNode& node);
  BT::NodeStatus SoftEmergencyStopRecovery(BT::TreeNode& node);
  BT::NodeStatus SwitchPosture(BT::TreeNode& node);
  BT::NodeStatus SwitchBodyHeight(BT::TreeNode& node);
  BT::NodeStatus StartRL(BT::TreeNode& node);
  BT::NodeStatus ExitRL(BT::TreeNode& node);

  BT::NodeStatus MoveOver();
  BT::NodeStatus HandleControl();
  BT::NodeStatus IsStartRL();
  BT::NodeStatus IsMotionState();
  BT::NodeStatus IsChargeIdle();
  BT::NodeStatus ResetGaitAndBodyHeight();

  // Body position and pose control (body_control.cpp).
  BT::NodeStatus BodyControl();
  BT::NodeStatus WaitingBodyControl(BT::TreeNode& node);
  BT::NodeStatus LogPositionOffset();
  BT::NodeStatus CheckPositionReached();
  BT::NodeStatus PoseControl();

  float tolerance_x() const { return tolerance_x_; }
  float tolerance_y() const { return tolerance_y_; }
  float tolerance_yaw() const { return tolerance_yaw_; }
  int32_t bodycontrol_count() const { return bodycontrol_count_; }

  // Tests shorten the pauses (1 = as built).
  static void SetPauseScale(double scale);

 private:
  // What one waiting node watches and sends.
  struct Waiting {
    int budget = 10;
    int pause_ms = 500;
    bool stop_test = false;
    bool cancel_test = false;
    // Answers before the done test when it returns something (a shortcut that keeps the budget).
    std::function<std::optional<BT::NodeStatus>()> shortcut;
    std::function<bool()> done;
    std::string command;
    int32_t value = 0;
    const char* warning = "";
    int code = 0;          // 0: no error code when the budget is spent
    bool nav_code = true;  // the code also as the navigation error
  };

  BT::NodeStatus RunWaiting(BT::TreeNode& node, const Waiting& w);
  // SwitchGait and ControlSwitchGait: the gait of group/Gait, the budget and pause of the node.
  BT::NodeStatus RunGaitSwitch(BT::TreeNode& node, const char* group);
  BT::NodeStatus RunPostureSwitch(BT::TreeNode& node, const char* group);
  // The budget left for this run of the node: full unless the node is resuming from RUNNING.
  int BudgetLeft(const BT::TreeNode& node, int budget);
  void KeepBudget(const BT::TreeNode& node, int left);
  void Register(BT::BehaviorTreeFactory* factory);
  void ReadSettings();

  std::unordered_map<int, std::pair<std::string, int>> gait_command_;
  float tolerance_x_ = 0.1f;
  float tolerance_y_ = 0.1f;
  float tolerance_yaw_ = 10.0f;
  int32_t bodycontrol_count_ = 1;

  std::mutex budgets_mutex_;
  std::unordered_map<const BT::TreeNode*, int> budgets_;  // per tree node of this connection
};

// Sleeps in short slices, ending early when the program stops; scaled by SetPauseScale.
void MotionPause(int ms);
