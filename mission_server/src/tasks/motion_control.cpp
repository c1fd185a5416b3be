/*
 * Brings the robot into a wanted gait, posture, control mode or motion state through behavior tree
 * nodes. The constructor reads the settings, fills the gait table and registers the methods under
 * their node names. A waiting node describes its goal in a Waiting and hands it to RunWaiting,
 * which compares the robot's feedback in data_worker_, sends a command and answers RUNNING until
 * the feedback fits or the send budget is spent. The budgets live in a map keyed by node, so they
 * survive from tick to tick, and failure codes leave through Report.
 */
#include "mission_server/tasks/motion_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/run_pause.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/body_control.h"

using BT::NodeStatus;

namespace {

constexpr const char* kBasic = "BasicStateInfo";
constexpr int kServerStopping = 0xA3FF;
constexpr int kTaskCancelled = 0x2302;
constexpr int kGaitFailed = 0xA327;
constexpr int kPostureFailed = 0xA32A;

// Shared by the whole process, not held per MotionControl; atomic because it can be changed while
// other threads are pausing.
std::atomic<double> pause_scale{1.0};

int32_t Int(const char* group, const char* key) { return DoingWorker::data_worker_->GetData(group, key).i; }
int32_t Basic(const char* key) { return Int(kBasic, key); }

void Send(const std::string& command, int32_t value) { RobotCommander::SendSimpleCommand(command, value, true); }

// The control status gets the code in either case; nav_code decides whether the navigation status
// is marked as well, so a failed gait request from ControlInfo leaves navigation alone.
void Report(int code, bool nav_code) {
  DoingWorker::SetControlAbnormalStatus(code);
  if (nav_code) DoingWorker::SetNavAbnormalStatus(code);
}

// A stop request for a running navigation task ends the node; the request is taken once.
bool Cancelled(bool log) {
  if (Int("TaskInfo", "Tasking") == 0 || Int("StopNav", "StopState") != 1) return false;
  // Two threads can both read StopState 1 above; the change from 1 to 0 succeeds for one of them,
  // and the other carries on as if there were no request.
  if (!DoingWorker::data_worker_->CompareAndUpdate("StopNav", "StopState", 1, 0)) return false;
  if (log) DoingWorker::logger_->warn("任务已被取消");
  DoingWorker::SetNavAbnormalStatus(kTaskCancelled);
  // With Tasking at 0 the first test of this function turns down further stop requests until a
  // task runs again.
  DoingWorker::data_worker_->UpdateData("TaskInfo", "Tasking", int32_t{0});
  return true;
}

}  // namespace

void MotionPause(int ms) {
  // Scaled in floating point before the cast to microseconds, so short pauses survive: 1 ms at
  // scale 0.5 becomes 500 µs, not 0.
  PauseWhileRunning(std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0 * pause_scale)));
}

void MotionControl::SetPauseScale(double scale) { pause_scale = scale; }

MotionControl::MotionControl(BT::BehaviorTreeFactory* factory) {
  // Has to run before Register, which passes the current bodycontrol_count_ on to the factory for
  // SetBodyControlCount.
  ReadSettings();
  // Maps a requested gait to its command and to the GaitState that confirms it. The two numbers
  // may differ: request 4 sends GAIT_VSTAIRS and waits for state 6. A request without an entry,
  // such as 3 or 5, fails in RunGaitSwitch.
  gait_command_ = {{0, {"GAIT_ORDINARY", 0}},      {1, {"GAIT_STAIR", 1}},         {2, {"GAIT_ANTISKID", 2}},
                   {4, {"GAIT_VSTAIRS", 6}},       {6, {"GAIT_VSTAIRS_ACC", 7}},   {7, {"GAIT_VSTAIRS_ACC45", 8}},
                   {100, {"GAIT_RL_WALK", 32}},    {101, {"GAIT_RL_RUBBLE", 33}}};
  Register(factory);
}

// BODYCONTROL_CONFIG of nav_config_new: tolerances as TOML floats, the limit as an integer; another
// kind keeps the default. A tolerance that is not a positive finite number, or a limit outside
// 0..int32, could never be met or would wrap, so it keeps the default too (with a warning).
void MotionControl::ReadSettings() {
  using Doc = TomlWorker::Doc;
  const TomlWorker* config = DoingWorker::toml_worker_;
  auto tolerance = [&](const char* key, float* into) {
    std::optional<double> v = config->FindFloat(Doc::kNavConfigNew, {"BODYCONTROL_CONFIG", key});
    if (!v) return;
    // The upper bound keeps the cast defined: 1e39 is a finite double but lies beyond float.
    if (std::isfinite(*v) && *v > 0 && *v <= std::numeric_limits<float>::max())
      *into = static_cast<float>(*v);
    else
      DoingWorker::logger_->warn("BODYCONTROL_CONFIG %s 无效, 使用默认值 %f", key, *into);
  };
  tolerance("tolerance_x", &tolerance_x_);
  tolerance("tolerance_y", &tolerance_y_);
  tolerance("tolerance_yaw", &tolerance_yaw_);
  if (std::optional<int64_t> n = config->FindInteger(Doc::kNavConfigNew, {"BODYCONTROL_CONFIG", "bodycontrol_count"})) {
    // Compared as 64-bit before narrowing, since 4294967297 would otherwise turn into 1.
    if (*n >= 0 && *n <= std::numeric_limits<int32_t>::max())
      bodycontrol_count_ = static_cast<int32_t>(*n);
    else
      DoingWorker::logger_->warn("BODYCONTROL_CONFIG bodycontrol_count 无效, 使用默认值 %d", bodycontrol_count_);
  }
}

// The registered lambdas keep this, so the MotionControl must outlive the trees built from the
// factory. A waiter also receives its node, which is the key to its send budget; a plain method
// gets none and can't keep a budget.
void MotionControl::Register(BT::BehaviorTreeFactory* factory) {
  using Waiter = NodeStatus (MotionControl::*)(BT::TreeNode&);
  using Plain = NodeStatus (MotionControl::*)();
  auto waiter = [&](const char* name, Waiter fn) {
    factory->registerSimpleCondition(name, [this, fn](BT::TreeNode& node) { return (this->*fn)(node); }, {});
  };
  auto plain = [&](const char* name, Plain fn) {
    factory->registerSimpleCondition(name, [this, fn](BT::TreeNode&) { return (this->*fn)(); }, {});
  };
  plain("MoveOver", &MotionControl::MoveOver);
  waiter("SwitchGait", &MotionControl::SwitchGait);
  waiter("ControlSwitchGait", &MotionControl::ControlSwitchGait);
  waiter("AutoMode", &MotionControl::AutoMode);
  waiter("HandMode", &MotionControl::HandMode);
  waiter("StandUp", &MotionControl::StandUp);
  waiter("Force", &MotionControl::Force);
  waiter("Walking", &MotionControl::Walking);
  waiter("Standing", &MotionControl::Standing);
  waiter("GetDown", &MotionControl::GetDown);
  plain("HandleControl", &MotionControl::HandleControl);
  waiter("SoftEnergency", &MotionControl::SoftEnergency);
  waiter("SoftEmergencyStopRecovery", &MotionControl::SoftEmergencyStopRecovery);
  waiter("SwitchPosture", &MotionControl::SwitchPosture);
  waiter("SwitchBodyHeight", &MotionControl::SwitchBodyHeight);
  factory->registerNodeType<SetBodyControlCount>("SetBodyControlCount", bodycontrol_count_);
  plain("BodyControl", &MotionControl::BodyControl);
  waiter("WaitingBodyControl", &MotionControl::WaitingBodyControl);
  plain("LogPositionOffset", &MotionControl::LogPositionOffset);
  plain("CheckPositionReached", &MotionControl::CheckPositionReached);
  plain("PoseControl", &MotionControl::PoseControl);
  factory->registerNodeType<MoveControl>("MoveControl");
  waiter("StartRL", &MotionControl::StartRL);
  waiter("ExitRL", &MotionControl::ExitRL);
  plain("IsStartRL", &MotionControl::IsStartRL);
  plain("IsMotionState", &MotionControl::IsMotionState);
  plain("IsChargeIdle", &MotionControl::IsChargeIdle);
  plain("ResetGaitAndBodyHeight", &MotionControl::ResetGaitAndBodyHeight);
}

// A node entered afresh (not resuming from RUNNING) starts a new run with the full budget; the
// entry of a node is only touched by the one thread that ticks its tree.
int MotionControl::BudgetLeft(const BT::TreeNode& node, int budget) {
  // The lock guards the map itself: trees ticked by other threads insert their own nodes into it,
  // and an insertion may rehash it during a lookup.
  std::lock_guard<std::mutex> lock(budgets_mutex_);
  auto it = budgets_.find(&node);
  // The status read here is still the one left by the previous tick, which is how a resumed wait
  // is told from a new run.
  if (node.status() != NodeStatus::RUNNING || it == budgets_.end()) return budgets_[&node] = budget;
  return it->second;
}

void MotionControl::KeepBudget(const BT::TreeNode& node, int left) {
  std::lock_guard<std::mutex> lock(budgets_mutex_);
  budgets_[&node] = left;
}

// One tick of a waiting node: tests, done test, one send; FAILURE with the node's code once the
// budget is spent, otherwise a pause and RUNNING.
NodeStatus MotionControl::RunWaiting(BT::TreeNode& node, const Waiting& w) {
  if (w.stop_test && !CleanHandler::run_loop) {
    Report(kServerStopping, true);
    return NodeStatus::FAILURE;
  }
  // Tested before the goal, so a cancelled task fails even if the robot has just reached the
  // wanted state.
  if (w.cancel_test && Cancelled(true)) return NodeStatus::FAILURE;
  // An answer from the shortcut skips the send and leaves the budget alone. That is enough,
  // because a node that ended is not RUNNING when it is next entered and so starts with the full
  // budget.
  if (w.shortcut)
    if (std::optional<NodeStatus> answer = w.shortcut()) return *answer;
  int left = BudgetLeft(node, w.budget);
  // Tested before the send, so a robot already in the wanted state gets no command. This matters
  // where one command serves opposite goals, as STAND_UP_DOWN does for StandUp and GetDown.
  if (w.done()) {
    KeepBudget(node, w.budget);
    return NodeStatus::SUCCESS;
  }
  Send(w.command, w.value);
  // The budget counts sends: with 3, the first two ticks send and answer RUNNING, and the third
  // sends and ends with FAILURE. A budget of 0 still allows one send.
  if (--left <= 0) {
    KeepBudget(node, w.budget);
    DoingWorker::logger_->warn("%s", w.warning);
    // A code of 0 means the failure is logged but no abnormal status is set.
    if (w.code != 0) Report(w.code, w.nav_code);
    return NodeStatus::FAILURE;
  }
  KeepBudget(node, left);
  // Blocks the ticking thread, which keeps the sends apart however soon the tree is ticked again.
  MotionPause(w.pause_ms);
  return NodeStatus::RUNNING;
}

// The group selects both the source of the requested gait and the way of waiting: "Tasking" uses
// the loop below with cancel test and navigation report, another group goes through RunWaiting and
// reports to control alone.
NodeStatus MotionControl::RunGaitSwitch(BT::TreeNode& node, const char* group) {
  const bool navigation = std::string(group) == "Tasking";
  const int requested = Int(group, "Gait");
  auto it = gait_command_.find(requested);
  if (it == gait_command_.end()) {
    // Nothing to send for a gait the controller does not know.
    DoingWorker::logger_->error("未知步态 %d, 不切换", requested);
    Report(kGaitFailed, navigation);
    return NodeStatus::FAILURE;
  }
  const std::string& command = it->second.first;
  const int expected = it->second.second;
  const int current = Basic("GaitState");
  if (!navigation) {
    Waiting w;
    // Captured values are enough: RunWaiting calls done once per tick, and the next tick comes
    // through here again with a fresh GaitState.
    w.done = [current, expected] { return current == expected; };
    w.command = command;
    w.warning = "后台控制切换步态失败";
    w.code = kGaitFailed;
    w.nav_code = false;
    return RunWaiting(node, w);
  }
  // The navigation gait: 20 sends 1 s apart, a cancel seen only after a send.
  DoingWorker::logger_->notice("当前步态值为%d,期望步态值为%d", current, expected);
  constexpr int kBudget = 20;
  int left = BudgetLeft(node, kBudget);
  if (current == expected) {
    KeepBudget(node, kBudget);
    return NodeStatus::SUCCESS;
  }
  Send(command, 0);
  if (--left <= 0) {
    KeepBudget(node, kBudget);
    DoingWorker::logger_->warn("每隔1秒,%d 次切换步态失败", kBudget);
    Report(kGaitFailed, true);
    return NodeStatus::FAILURE;
  }
  KeepBudget(node, left);
  // The remainder just kept doesn't shorten the next run, since after FAILURE BudgetLeft starts
  // again from 20.
  if (Cancelled(false)) return NodeStatus::FAILURE;
  MotionPause(1000);
  return NodeStatus::RUNNING;
}

NodeStatus MotionControl::SwitchGait(BT::TreeNode& node) { return RunGaitSwitch(node, "Tasking"); }
NodeStatus MotionControl::ControlSwitchGait(BT::TreeNode& node) { return RunGaitSwitch(node, "ControlInfo"); }

// Crawl (1) sends 0 and expects Posture -1; any other request sends 2 and expects 0.
NodeStatus MotionControl::RunPostureSwitch(BT::TreeNode& node, const char* group) {
  // Read again on each tick, so a request that changes during the wait redirects the node, though
  // the sends already made still count against its budget.
  const bool crawl = Int(group, "Posture") == 1;
  const int expected = crawl ? -1 : 0;
  Waiting w;
  w.done = [expected] { return Basic("Posture") == expected; };
  w.command = "SWITCH_POSTURE";
  w.value = crawl ? 0 : 2;
  w.warning = "切换直立/匍匐失败";
  w.code = kPostureFailed;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::SwitchPosture(BT::TreeNode& node) { return RunPostureSwitch(node, "Tasking"); }
NodeStatus MotionControl::SwitchBodyHeight(BT::TreeNode& node) { return RunPostureSwitch(node, "ControlInfo"); }

NodeStatus MotionControl::AutoMode(BT::TreeNode& node) {
  Waiting w;
  w.cancel_test = true;
  w.done = [] { return Basic("ControlMode") == 1; };
  w.command = "AUTO_MODE";
  w.warning = "切换导航模式失败";
  w.code = 0xA328;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::HandMode(BT::TreeNode& node) {
  Waiting w;
  w.done = [] { return Basic("ControlMode") == 0; };
  w.command = "HAND_MODE";
  w.warning = "切换手动模式失败";
  w.code = 0xA329;
  return RunWaiting(node, w);
}

namespace {

// In the learned-gait mode the robot is up already.
std::optional<NodeStatus> InRLMode() {
  // An empty answer lets RunWaiting go on with its budget and goal test.
  if (Basic("MotionState") == 16) return NodeStatus::SUCCESS;
  return std::nullopt;
}

}  // namespace

NodeStatus MotionControl::StandUp(BT::TreeNode& node) {
  Waiting w;
  w.stop_test = w.cancel_test = true;
  w.shortcut = InRLMode;
  // Anything but 0 counts as up, so states 1 and 2 end this wait too; Force is the node that moves
  // the robot on from those.
  w.done = [] { return Basic("MotionState") != 0; };
  w.command = "STAND_UP_DOWN";
  w.warning = "起立失败";
  w.code = 0xA321;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::Force(BT::TreeNode& node) {
  Waiting w;
  w.stop_test = w.cancel_test = true;
  w.shortcut = InRLMode;
  w.done = [] {
    const int state = Basic("MotionState");
    // State 0 passes as well: this node doesn't raise a lying robot, that is left to StandUp.
    return state != 1 && state != 2;
  };
  w.command = "START_FORCE_MODE";
  w.warning = "切换力控模式失败";
  w.code = 0xA323;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::Walking(BT::TreeNode& node) {
  Waiting w;
  w.stop_test = w.cancel_test = true;
  // Tests that state 3 was left, not that 4 was reached, so a robot in another state, such as 16,
  // succeeds without a command.
  w.done = [] { return Basic("MotionState") != 3; };
  w.command = "MOTION_START_STOP";
  w.warning = "切换踏步模式失败";
  w.code = 0xA324;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::Standing(BT::TreeNode& node) {
  Waiting w;
  // The mirror of Walking with the same MOTION_START_STOP command: it is sent while the state is 4
  // and no longer once that is left.
  w.done = [] { return Basic("MotionState") != 4; };
  w.command = "MOTION_START_STOP";
  w.warning = "切换站立模式失败";
  w.code = 0xA322;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::GetDown(BT::TreeNode& node) {
  Waiting w;
  w.done = [] { return Basic("MotionState") == 0; };
  w.command = "STAND_UP_DOWN";
  w.warning = "切换趴下模式失败";
  w.code = 0xA325;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::SoftEnergency(BT::TreeNode& node) {
  Waiting w;
  // A lying robot is refused before anything is sent, and no abnormal status is set for it.
  w.shortcut = []() -> std::optional<NodeStatus> {
    if (Basic("MotionState") != 0) return std::nullopt;
    DoingWorker::logger_->debug("当前状态为趴下,不执行软急停");
    return NodeStatus::FAILURE;
  };
  w.done = [] {
    const int state = Basic("MotionState");
    // 16 is the learned-gait mode, so although above 5 it doesn't count as stopped: 4 and 16 lead
    // to a send, 6 ends the wait.
    return state > 5 && state != 16;
  };
  w.command = "MOTION_SOFT_EMERGENCY";
  w.warning = "软急停失败";
  w.code = 0xA326;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::SoftEmergencyStopRecovery(BT::TreeNode& node) {
  Waiting w;
  w.done = [] {
    const int state = Basic("MotionState");
    // Only state 6 needs recovery; called in another state, the node succeeds at once and sends
    // nothing.
    if (state == 6) return false;
    DoingWorker::logger_->info("软急停恢复成功，当前运动状态: %d", state);
    return true;
  };
  w.command = "STAND_UP_DOWN";
  w.warning = "软急停恢复失败";
  return RunWaiting(node, w);
}

NodeStatus MotionControl::StartRL(BT::TreeNode& node) {
  Waiting w;
  w.done = [] { return Basic("MotionState") == 16; };
  w.command = "START_AGILE";
  w.warning = "5秒内进入RL模式失败";
  w.code = 0xA32B;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::ExitRL(BT::TreeNode& node) {
  Waiting w;
  w.done = [] { return Basic("MotionState") != 16; };
  w.command = "EXIT_AGILE";
  w.warning = "退出RL模式失败";
  w.code = 0xA32C;
  return RunWaiting(node, w);
}

NodeStatus MotionControl::MoveOver() {
  Send("MOTION_FORWARD_BACKWARD", 0);
  Send("MOTION_TURNLEFT_TURNRIGHT", 0);
  Send("MOTION_LEFT_RIGHT", 0);
  // The three simple commands above don't depend on ros_worker_, so without one the axes are still
  // zeroed and just the velocity command is skipped.
  if (DoingWorker::ros_worker_ != nullptr) DoingWorker::ros_worker_->CmdControl(0, 0, 0);
  return NodeStatus::SUCCESS;
}

NodeStatus MotionControl::HandleControl() {
  DoingWorker::SetControlAbnormalStatus(1);
  DoingWorker::data_worker_->UpdateData("ControlInfo", "Controling", int32_t{0});
  return NodeStatus::SUCCESS;
}

NodeStatus MotionControl::IsStartRL() {
  // Matches gaits 100 and 101 of gait_command_, the ones with GAIT_RL commands.
  return Int("Tasking", "Gait") > 99 ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

NodeStatus MotionControl::IsMotionState() {
  const int state = Basic("MotionState");
  const bool yes = state == 4 || state == 16;
  DoingWorker::logger_->debug("当前运动状态反馈值：%d, 运动状态: %s", state, yes ? "是" : "否");
  return yes ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

NodeStatus MotionControl::IsChargeIdle() {
  const int state = Int("CallState", "ChargeState");
  DoingWorker::logger_->debug("当前充电状态反馈值: %d, 充电空闲状态: %s", state, state == 0 ? "是" : "否");
  return state == 0 ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

// Normal body height, then the ordinary gait, each within 10 sends 0.5 s apart, in one tick. A
// reset the robot did not confirm fails with the code of the step that was not confirmed.
NodeStatus MotionControl::ResetGaitAndBodyHeight() {
  if (Basic("GaitState") == 0 && Basic("Posture") == 0) return NodeStatus::SUCCESS;
  auto reset = [](const char* key, const char* command, int32_t value) {
    // Blocks within the tick: 10 rounds of 0.5 s make up to 5 s per step and 10 s for both at a
    // pause scale of 1.
    for (int round = 0; round < 10; ++round) {
      if (Basic(key) == 0) return true;
      // A stopping server ends the wait early, and the step then counts as not confirmed.
      if (!CleanHandler::run_loop) return false;
      Send(command, value);
      MotionPause(500);
    }
    // Gives the tenth send its pause to take effect before the step is judged.
    return Basic(key) == 0;
  };
  bool ok = true;
  if (reset("Posture", "SWITCH_POSTURE", 2)) {
    DoingWorker::logger_->debug("重置成正常身体高度成功");
  } else {
    DoingWorker::logger_->warn("重置成正常身体高度失败");
    Report(kPostureFailed, true);
    ok = false;
  }
  // Tried even when the posture step failed; if both fail, both codes are reported, the gait's
  // last.
  if (reset("GaitState", "GAIT_ORDINARY", 0)) {
    DoingWorker::logger_->debug("重置成行走步态成功");
  } else {
    DoingWorker::logger_->warn("重置成行走步态失败");
    Report(kGaitFailed, true);
    ok = false;
  }
  return ok ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}
