// NavExec: registration, settings and the goal nodes (loading, adapting and sending a goal).
#include "mission_server/tasks/nav_exec.h"

#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/doing_worker.h"
#include "nav_exec_store.h"

using BT::NodeStatus;
using ExecPtr = std::shared_ptr<Common::ExecData>;
using nav_store::Float;
using nav_store::Int;
using nav_store::SetInt;

namespace {

constexpr float kDefaultStairThreshold = 0.8f;
constexpr int kDefaultNavMode = 0;
constexpr int kStairsUp = 1;
constexpr int kStairsDown = 2;

// Null stands for both an unset port and an empty pointer, so callers need a single test.
ExecPtr Request(const BT::TreeNode& node) {
  auto exec = node.getInput<ExecPtr>("exec");
  return exec ? *exec : nullptr;
}

// The gaits for which MotionControl has GAIT_VSTAIRS commands.
bool IsStairGait(int gait) { return gait == 4 || gait == 6 || gait == 7; }

// Three frames back to back: the motion host may drop one.
void SendStairsMode(int value) {
  for (int i = 0; i < 3; ++i) RobotCommander::SendSimpleCommand("STAIRS_MODE", value, true);
}

}  // namespace

BT::PortsList UpdataNavTask::providedPorts() { return {BT::InputPort<ExecPtr>("exec", "")}; }
BT::PortsList TaskValue::providedPorts() {
  return {BT::InputPort<ExecPtr>("exec", ""), BT::OutputPort<std::string>("value", "")};
}
BT::PortsList TaskNavOver::providedPorts() { return {BT::InputPort<std::string>("value", "")}; }
BT::PortsList SetMultipleTask::providedPorts() { return {BT::InputPort<ExecPtr>("exec", "")}; }

// Moves the front goal of the request into the "Tasking" group, where JudgeTask and SendGoal read
// it. The request is shared and loses that goal, so the next tick loads the following one.
NodeStatus UpdataNavTask::tick() {
  // A StopNav that came while the task was still getting ready (leaving the pile, preparing the
  // previous goal) would be wiped out by the reset below: the task ends cancelled instead.
  if (Int("StopNav", "StopState") == 1) {
    DoingWorker::SetNavAbnormalStatus(NavExec::kCancelled);
    return NodeStatus::FAILURE;
  }
  ExecPtr request = Request(*this);
  // With no goal left the node succeeds and leaves the stored goal and the statuses untouched.
  if (!request || request->items.empty()) return NodeStatus::SUCCESS;
  // Copied, because pop_front destroys the original. The goal is removed before its length is
  // checked, so a short one is used up too and isn't tried again.
  const std::vector<std::string> values = request->items.front();
  request->items.pop_front();
  // Values are matched to these names by position, so their order in the configuration matters.
  // Surplus values are ignored: with 8 names, a ninth value has no effect.
  const std::vector<std::string> names = DoingWorker::toml_worker_->GetRecvParameters("TaskInfo");
  // A short goal is never half loaded: nothing of it reaches the store.
  if (values.size() < names.size()) {
    DoingWorker::logger_->warn(static_cast<uint16_t>(NavExec::kBadParameters), "目标点参数不足: %zu/%zu",
                               values.size(), names.size());
    DoingWorker::SetNavAbnormalStatus(NavExec::kBadParameters);
    return NodeStatus::FAILURE;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    DoingWorker::data_worker_->UpdateData("Tasking", names[i], values[i].c_str());
    DoingWorker::logger_->info("目标点属性: ***%s: %s***", names[i].c_str(), values[i].c_str());
  }
  // Set once the whole goal is stored, clearing the code a previous goal may have left.
  DoingWorker::SetNavAbnormalStatus(NavExec::kNoError);
  NavExec::ResetRelocationBudgets();
  return NodeStatus::SUCCESS;
}

// Reads the front goal without removing it. After UpdataNavTask has taken a goal, this sees the
// next one, or writes no output if none is left.
NodeStatus TaskValue::tick() {
  ExecPtr request = Request(*this);
  if (request && !request->items.empty() && !request->items.front().empty())
    setOutput("value", request->items.front().front());
  return NodeStatus::SUCCESS;
}

NodeStatus TaskNavOver::tick() {
  auto value = getInput<std::string>("value");
  if (value) {
    DoingWorker::data_worker_->UpdateData("TaskInfo", "Value", value->c_str());
  } else {
    // The missing value is recorded in TaskInfo, yet the node still succeeds and the tree goes on.
    DoingWorker::logger_->warn("没有查询到导航参数Items");
    SetInt("TaskInfo", "ErrorCode", 1);
    SetInt("TaskInfo", "ErrorStatus", NavExec::kBadParameters);
  }
  return NodeStatus::SUCCESS;
}

NodeStatus SetMultipleTask::tick() {
  // Changes the shared request in place, so whoever holds the same pointer sees the new type and
  // command.
  if (ExecPtr request = Request(*this)) {
    request->command = "2";
    request->type = "1012";
  }
  return NodeStatus::SUCCESS;
}

// The registered lambdas keep this, so the NavExec must outlive the trees built from the factory.
// The two macros register a method under its own name, so renaming a method also renames its node
// in the tree definitions.
NavExec::NavExec(BT::BehaviorTreeFactory* factory) {
  LoadConfig();
#define MS_ACTION(Name) factory->registerSimpleAction(#Name, [this] { return Name(); })
#define MS_CONDITION(Name) factory->registerSimpleCondition(#Name, [this] { return Name(); })
  factory->registerNodeType<UpdataNavTask>("UpdataNavTask");
  factory->registerNodeType<TaskValue>("TaskValue");
  factory->registerNodeType<TaskNavOver>("TaskNavOver");
  factory->registerNodeType<SetMultipleTask>("SetMultipleTask");
  MS_ACTION(JudgeTask);
  MS_ACTION(SendGoal);
  MS_ACTION(CancelGoal);
  MS_ACTION(TaskNavEnd);
  MS_ACTION(HandleCheckingException);
  MS_ACTION(HandleNavingException);
  MS_ACTION(HandleNavingCanceled);
  MS_ACTION(IsOffDock);
  MS_ACTION(SetChargePoint);
  MS_ACTION(SetObstacleHeight);
  MS_ACTION(CanIngoreStop);
  MS_ACTION(CanIgnoreAction);
  MS_ACTION(SetNavCanceled);
  MS_CONDITION(WaitForIdle);
  MS_CONDITION(StartRelocation);
  MS_CONDITION(StopRelocation);
  MS_ACTION(IsRelocationOver);
  MS_ACTION(IsRelocationRunning);
  MS_ACTION(NeedGoingRelocation);
  MS_ACTION(CheckRelocationStatus);
  MS_ACTION(SetRelocationErrorStatus);
#undef MS_ACTION
#undef MS_CONDITION
}

void NavExec::LoadConfig() {
  // The defaults go in first, so a setting that can't be read just logs a warning and keeps its
  // default.
  stair_threshold_ = kDefaultStairThreshold;
  forced_nav_mode_ = kDefaultNavMode;
  // Find* give nothing for a key of another kind: an integer threshold counts as wrong.
  if (auto threshold = DoingWorker::toml_worker_->FindFloat(TomlWorker::Doc::kConfig, {"THRESHOLD_Z"}))
    stair_threshold_ = static_cast<float>(*threshold);
  else
    DoingWorker::logger_->warn("THRESHOLD_Z 配置错误，使用默认值 %f", kDefaultStairThreshold);
  if (auto mode = DoingWorker::toml_worker_->FindInteger(TomlWorker::Doc::kConfig, {"NAV_MODE"}))
    forced_nav_mode_ = static_cast<int>(*mode);
  else
    DoingWorker::logger_->warn("NAV_MODE 配置错误，使用默认值 %d", kDefaultNavMode);
}

// Adapts the loaded goal to gait, terrain and height difference by rewriting the "Tasking" group,
// so it belongs after UpdataNavTask and before SendGoal. Several rules write the same fields and
// the last one wins: a forced NavMode of 1 goes back to 0 once a stair direction is found.
NodeStatus NavExec::JudgeTask() {
  SetInt("TaskInfo", "Tasking", 2);
  const float dz = Float("Tasking", "PosZ") - Float("BasicStateInfo", "PosZ");
  int gait = Int("Tasking", "Gait");
  // Manner, ObsMode and Obscacles are kept as requested: the rules below decide by these copies,
  // even after the stored fields were rewritten.
  const int manner = Int("Tasking", "Manner");
  const int obs_mode = Int("Tasking", "ObsMode");
  const int obstacles = Int("Tasking", "Obscacles");

  // A forced mode of 1 stores NavMode 0 and 2 stores 1; another value, including the default 0,
  // keeps the goal's own.
  if (forced_nav_mode_ == 1) SetInt("Tasking", "NavMode", 0);
  else if (forced_nav_mode_ == 2) SetInt("Tasking", "NavMode", 1);

  // Mixed terrain walks in the accelerated 45° stair gait, and then takes the stair settings that
  // go with that gait below (the robot never climbs in a stair gait with the planner and obstacle
  // handling of flat ground).
  if (Int("Tasking", "Terrain") == 3 && gait != 6 && gait != 7) {
    SetInt("Tasking", "Gait", 7);
    gait = 7;
  }

  // One request code carries two settings: 11, for example, becomes NavMode 1 with ObsMode 0.
  // Codes outside 10 to 12 stay as they are.
  if (obs_mode == 10) {
    SetInt("Tasking", "NavMode", 0);
    SetInt("Tasking", "ObsMode", 0);
  } else if (obs_mode == 11) {
    SetInt("Tasking", "NavMode", 1);
    SetInt("Tasking", "ObsMode", 0);
  } else if (obs_mode == 12) {
    SetInt("Tasking", "NavMode", 0);
    SetInt("Tasking", "ObsMode", 1);
  }

  // The reverse of the terrain rule above: a goal that asks for gait 6 or 7 itself is marked as
  // Terrain 3 too.
  if (gait == 6 || gait == 7) SetInt("Tasking", "Terrain", 3);
  else if (gait == 5) SetInt("Tasking", "Speed", 3);

  if (IsStairGait(gait)) {
    // Strict comparisons: a difference that is not a number goes by the goal's walking direction.
    int stairs = 0;
    // With the default threshold of 0.8, a goal at 3.0 and the robot at 1.5 give dz 1.5: up, with
    // Manner 0. From 3.0 to 1.5 it is down, with Manner 1. A dz of 0.3 decides nothing, and the
    // requested manner is used.
    if (dz > stair_threshold_) {
      SetInt("Tasking", "Manner", 0);
      stairs = kStairsUp;
    } else if (dz < -stair_threshold_) {
      SetInt("Tasking", "Manner", 1);
      stairs = kStairsDown;
    } else if (manner == 0) {
      stairs = kStairsUp;
    } else if (manner == 1) {
      stairs = kStairsDown;
    }
    // Stays 0 on nearly level ground with a manner other than 0 and 1; the planner settings are
    // then kept and no stairs mode is sent.
    if (stairs != 0) {
      SetInt("Tasking", "NavMode", 0);
      SetInt("Tasking", "ObsMode", 2);
      SendStairsMode(stairs);
    }
    // Applies to stair gaits even when no direction was found.
    if (obstacles == 1) SetInt("Tasking", "ObsMode", 2);
  }
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::SendGoal() {
  SetInt("TaskInfo", "Tasking", 3);
  const float x = Float("Tasking", "PosX");
  const float y = Float("Tasking", "PosY");
  const float z = Float("Tasking", "PosZ");
  const float yaw = Float("Tasking", "AngleYaw");
  // Manner and NavMode are read from the store at this point, so they include what JudgeTask
  // changed.
  const int manner = Int("Tasking", "Manner");
  const int nav_mode = Int("Tasking", "NavMode");
  // A goal that reaches no server would leave the task navigating until the watch gives up.
  if (nav_mode != 0 && nav_mode != 1) {
    DoingWorker::logger_->warn(static_cast<uint16_t>(kBadParameters), "未知的导航方式 %d, 目标点未发送", nav_mode);
    DoingWorker::SetNavAbnormalStatus(kBadParameters);
    return NodeStatus::FAILURE;
  }
  // Success of this node means that the goal was handed over, not that the robot has arrived.
  if (!DoingWorker::ros_worker_->SendGoal(x, y, z, yaw, static_cast<float>(manner), static_cast<float>(nav_mode))) {
    DoingWorker::logger_->warn(static_cast<uint16_t>(kNavigationNotReady), "导航未连接, 目标点未发送");
    DoingWorker::SetNavAbnormalStatus(kNavigationNotReady);
    return NodeStatus::FAILURE;
  }
  DoingWorker::logger_->info("向导航发送目标点(xyz,yaw)：%f %f %f %f", x, y, z, yaw);
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::CancelGoal() {
  // Withdraws the goal only; Tasking and the navigation status stay as they are.
  DoingWorker::ros_worker_->CancelGoal();
  DoingWorker::logger_->info("取消导航目标点");
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::SetObstacleHeight() {
  // Passes the gait, not a height. After JudgeTask this can be 7 where the request named another
  // gait.
  DoingWorker::ros_worker_->SetObstacleHeight(Int("Tasking", "Gait"));
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::SetChargePoint() {
  // Only a goal with PointInfo 3 is stored as the charge point, others pass with SUCCESS. What
  // gets stored is the goal's pose, not the robot's current one.
  if (Int("Tasking", "PointInfo") != 3) return NodeStatus::SUCCESS;
  const TomlWorker::Entries point = {{"PosX", double(Float("Tasking", "PosX"))},
                                     {"PosY", double(Float("Tasking", "PosY"))},
                                     {"PosZ", double(Float("Tasking", "PosZ"))},
                                     {"AngleYaw", double(Float("Tasking", "AngleYaw"))}};
  // SetData replaces data.toml atomically; a failed write leaves the old charge point in force.
  if (!DoingWorker::toml_worker_->SetData("ChargePoint", point)) {
    DoingWorker::logger_->warn(static_cast<uint16_t>(kChargePointNotStored), "充电点保存失败");
    DoingWorker::SetNavAbnormalStatus(kChargePointNotStored);
    return NodeStatus::FAILURE;
  }
  DoingWorker::logger_->info("设置充电点");
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::IsOffDock() {
  // Any state other than 1 counts as off the dock.
  return Int("BasicStateInfo", "OnDockState") == 1 ? NodeStatus::FAILURE : NodeStatus::SUCCESS;
}
