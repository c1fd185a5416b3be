#include "mission_server/tasks/check_status.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/hints.h"
#include "shared/process_start.h"

using BT::NodeStatus;
using ExecPtr = std::shared_ptr<Common::ExecData>;

namespace {

constexpr int kWarningTicks = 3000;  // ticks of a persisting warning before a task fails
constexpr int kProgressTicks = 20;   // ticks between two progress lines

// The navigation-process probe: an absolute path, no shell, a time limit; its answer is reused
// for a short while, since every watching and checking tree asks for it on every tick.
const char* const kPgrep = "/usr/bin/pgrep";
constexpr std::chrono::milliseconds kProbeLimit{2000};
constexpr std::chrono::milliseconds kProbeCacheTime{1000};

// Counters kept between ticks. They are process-wide: only one navigation task runs at a time
// (CheckNavExecStatus), so the trees that watch it at once watch the same task.
std::atomic<int> warning_ticks_left{kWarningTicks};  // `times`
std::atomic<int> progress_ticks{0};                  // `info_times`
std::atomic<int> location_last{0};
std::atomic<int64_t> max_state_age_ms{5000};
// A restarted navigation stack that does not answer within this limit refuses the task (0xA312)
// while its link is rebuilt in the background.
std::atomic<int64_t> reconnect_limit_ms{5000};

// Accepting a task (test and set of TaskInfo/Tasking with the clearing of a stale lost mark) and
// restarting the navigation link each run one thread at a time.
std::mutex accept_mutex;
std::mutex restart_mutex;

DataWorker* Store() { return DoingWorker::data_worker_; }
ZtLogger* Log() { return DoingWorker::logger_; }
int32_t Int(const char* group, const char* key) { return Store()->GetData(group, key).i; }
float Float(const char* group, const char* key) { return Store()->GetData(group, key).f; }
void SetInt(const char* group, const char* key, int32_t value) { Store()->UpdateData(group, key, value); }
NodeStatus Answer(bool success) { return success ? NodeStatus::SUCCESS : NodeStatus::FAILURE; }

// True when the state was written within the age limit; a state never written is not current.
bool IsCurrent(const char* group, const char* key) {
  const int64_t age = Store()->AgeOf(group, key).count();
  return age >= 0 && age <= max_state_age_ms.load();
}

// A docking value the docking node stopped answering reads as 0 (idle, not on the pile).
int32_t DockingValue(const char* group, const char* key) { return IsCurrent(group, key) ? Int(group, key) : 0; }

// A refusal before a task: the code in the control groups and in TaskInfo/ErrorStatus.
NodeStatus RefuseTask(int code, bool control_groups) {
  if (control_groups) DoingWorker::SetControlAbnormalStatus(code);
  SetInt("TaskInfo", "ErrorStatus", code);
  return NodeStatus::FAILURE;
}

NodeStatus Healthy(const char* line) {
  Log()->info("%s", line);
  DoingWorker::SetControlAbnormalStatus(0);
  // The goal status belongs to the running task: the checks of a request that another connection
  // sends meanwhile must not wipe out its error or its pending cancellation.
  if (Int("TaskInfo", "Tasking") == 0) DoingWorker::SetNavAbnormalStatus(0x2300);
  return NodeStatus::SUCCESS;
}

// What the probe printed last: its last line, "" when it printed nothing; `ran` false when it
// could not be run or failed.
struct ProbeAnswer {
  bool ran = false;
  std::string last_line;
};

ProbeAnswer RunProbe() {
  const nimb::ProgramResult result = nimb::RunProgram({kPgrep, "move_base"}, kProbeLimit);
  ProbeAnswer answer;
  // pgrep: 0 found, 1 none; anything else is a failed run.
  answer.ran = result.started && !result.timed_out && (result.exit_status == 0 || result.exit_status == 1);
  if (!answer.ran) return answer;
  const std::string& out = result.output;
  size_t end = out.size();
  if (end > 0 && out[end - 1] == '\n') --end;
  const size_t begin = out.rfind('\n', end == 0 ? 0 : end - 1);
  answer.last_line = end == 0 ? std::string() : out.substr(begin == std::string::npos ? 0 : begin + 1);
  return answer;
}

ProbeAnswer ProbeNavigation() {
  static std::mutex mutex;
  static ProbeAnswer cached;
  static std::chrono::steady_clock::time_point taken;
  static bool valid = false;
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!valid || now - taken >= kProbeCacheTime) {
    cached = RunProbe();
    taken = now;
    valid = cached.ran;
  }
  return cached;
}

}  // namespace

// ---- IsProtocolValid ----

IsProtocolValid::IsProtocolValid(const std::string& name, const BT::NodeConfig& config, bool enabled)
    : BT::SyncActionNode(name, config), enabled_(enabled) {}

BT::PortsList IsProtocolValid::providedPorts() { return {BT::InputPort<ExecPtr>("exec", "")}; }

NodeStatus IsProtocolValid::tick() {
  if (!enabled_) {
    Log()->info("[协议校验] 校验功能已禁用，跳过校验");
    return NodeStatus::SUCCESS;
  }
  auto exec = getInput<ExecPtr>("exec");
  if (!exec || !*exec) throw BT::RuntimeError(name() + ": no request on \"exec\"");
  const ExecPtr request = *exec;
  const std::string kind = DoingWorker::toml_worker_->GetMapping(request->type, request->command);
  if (kind.empty()) {
    Log()->warn("[协议校验] 类型[%s-%s] 校验失败: 映射为空", request->type.c_str(), request->command.c_str());
    return NodeStatus::FAILURE;
  }
  if (kind == "TaskInfo" || request->type == "2") return validateProtocol(request, kind);
  // Other kinds: their values are not counted, but a kind with parameter names needs a list.
  if (request->items.empty() && !DoingWorker::toml_worker_->GetRecvParameters(kind).empty())
    return validateProtocol(request, kind);
  Log()->info("[协议校验] 类型[%s-%s] 映射[%s] 默认校验通过", request->type.c_str(), request->command.c_str(),
              kind.c_str());
  return NodeStatus::SUCCESS;
}

NodeStatus IsProtocolValid::validateProtocol(const ExecPtr& request, const std::string& kind) {
  const std::vector<std::string> names = DoingWorker::toml_worker_->GetRecvParameters(kind);
  bool passed = names.empty();
  if (!passed && !request->items.empty()) {
    passed = true;
    for (const auto& values : request->items) passed = passed && values.size() == names.size();
  }
  Log()->info("[协议校验] 类型[%s-%s], 映射[%s], 校验结果: %s, 实际接收<Items>数量: %d, 期望接收<Items>的子参数数量: %d",
              request->type.c_str(), request->command.c_str(), kind.c_str(), passed ? "通过" : "失败",
              static_cast<int>(request->items.size()), static_cast<int>(names.size()));
  if (passed) return NodeStatus::SUCCESS;
  // The refusal goes where the kind's reply shows it: a route's reply shows the TaskInfo fields.
  std::string group = kind;
  const std::vector<std::string>& shown = DoingWorker::toml_worker_->GetSubItems(kind);
  if (!shown.empty() && std::find(shown.begin(), shown.end(), kind) == shown.end()) group = shown.front();
  Store()->UpdateData(group, "ErrorCode", int32_t{1});
  Store()->UpdateData(group, "ErrorStatus", int32_t{43999});
  return NodeStatus::FAILURE;
}

// ---- CheckStatus ----

CheckStatus::CheckStatus(BT::BehaviorTreeFactory* factory) {
  factory->registerNodeType<IsProtocolValid>("IsProtocolValid",
                                             DoingWorker::toml_worker_->GetFeatureFlag("enable_protocol_validation"));
#define MS_ACTION(Name) factory->registerSimpleAction(#Name, [this] { return Name(); })
#define MS_CONDITION(Name) factory->registerSimpleCondition(#Name, [this] { return Name(); })
  MS_ACTION(CheckHardwareStatus);
  MS_ACTION(CheckSoftwareStatus);
  MS_ACTION(CheckControlStatus);
  MS_ACTION(CheckNavExecStatus);
  MS_ACTION(CheckControlReadyStatus);
  MS_ACTION(UpdateControl);
  MS_ACTION(IsLocationKeepLoss);
  MS_CONDITION(CheckTaskStatus);
  MS_CONDITION(NavTaskNotDone);
  MS_CONDITION(CheckUnrecoverableStatus);
  MS_CONDITION(CheckContinuousWarningStatus);
  MS_CONDITION(CheckLocationStatus);
  MS_CONDITION(TaskDoneStatus);
  MS_CONDITION(TaskIsNaving);
  MS_CONDITION(TaskIsPause);
  MS_CONDITION(SetPauseStatus);
  MS_CONDITION(ClearPauseStatus);
  MS_CONDITION(TaskTerrainIsMixed);
  MS_CONDITION(TerrainModeIsAccumulation);
#undef MS_ACTION
#undef MS_CONDITION
}

void CheckStatus::SetMaxStateAge(std::chrono::milliseconds age) { max_state_age_ms = age.count(); }
void CheckStatus::SetReconnectLimit(std::chrono::milliseconds limit) { reconnect_limit_ms = limit.count(); }

NodeStatus CheckStatus::CheckHardwareStatus() {
  // A state its source never reported, or stopped reporting, is not taken as healthy.
  const int32_t motion = Int("BasicStateInfo", "MotionState");
  if (!IsCurrent("BasicStateInfo", "MotionState")) {
    Log()->warn(0xA301, "运动状态无反馈,无法确认运动状态");
    return RefuseTask(0xA301, true);
  }
  if (motion >= 6 && motion != 16) {
    Log()->warn(0xA301, "运动状态异常,当前运动状态反馈值：%d", motion);
    return RefuseTask(0xA301, true);
  }
  const int32_t level = Int("BasicStateInfo", "Electricity");
  if (!IsCurrent("BasicStateInfo", "Electricity")) {
    Log()->warn(0xA302, "电量无反馈,无法确认电量");
    return RefuseTask(0xA302, true);
  }
  if (level < DoingWorker::toml_worker_->RequireInteger(TomlWorker::Doc::kRobot, {"LOW_BATTERY_LEVEL"})) {
    Log()->warn(0xA302, "电量过低：%d", level);
    return RefuseTask(0xA302, true);
  }
  if (!IsCurrent("BasicStateInfo", "MotorState")) {
    Log()->warn(0xA303, "电机状态无反馈,无法确认电机温度");
    return RefuseTask(0xA303, true);
  }
  if (Int("BasicStateInfo", "MotorState") == 1) {
    Log()->warn(0xA303, "电机状态异常:电机温度高于安全值");
    return RefuseTask(0xA303, true);
  }
  if (Int("BasicStateInfo", "ChargeState") == 1 && DockingValue("BasicStateInfo", "OnDockState") == 0) {
    Log()->warn(0xA304, "不趴桩 充电中");
    return RefuseTask(0xA304, true);
  }
  return Healthy("硬件状态正常");
}

NodeStatus CheckStatus::CheckSoftwareStatus() {
  const ProbeAnswer probe = ProbeNavigation();
  if (!probe.ran) {
    // Unknown is not healthy: the refusal needs its code, or the reply would show the last one.
    Log()->warn(0xA311, "软件异常：导航进程检查无法执行");
    return RefuseTask(0xA311, true);
  }
  if (probe.last_line.empty()) {
    Log()->warn(0xA311, "软件异常：导航进程 未启动/关闭");
    DoingWorker::ros_worker_->Delete();
    return RefuseTask(0xA311, true);
  }
  {
    std::lock_guard<std::mutex> lock(restart_mutex);
    const int32_t pid = atoi(probe.last_line.c_str());
    const int32_t stored = Int("ModulePID", "NavPID");
    if (stored == 0) {
      SetInt("ModulePID", "NavPID", pid);
    } else if (stored != pid) {
      Log()->info("重启丶导航：%d -> %d", stored, pid);
      SetInt("ModulePID", "NavPID", pid);
      DoingWorker::ros_worker_->Delete();
      DoingWorker::ros_worker_->InitWithin(std::chrono::milliseconds(reconnect_limit_ms.load()));
    }
  }
  const int32_t nav_state = Int("PerceptionStateInfo", "NavState");
  if (nav_state == 1) {
    Log()->warn(0xA312, "软件异常：导航状态异常：%d", nav_state);
    return RefuseTask(0xA312, false);
  }
  const int32_t imu = Int("PerceptionStateInfo", "VMapLoseImu");
  const int32_t leg = Int("PerceptionStateInfo", "VMapLoseLegOdom");
  const int32_t point = Int("PerceptionStateInfo", "VMapLosePoint");
  if (imu != 0 || leg != 0 || point != 0) {
    Log()->warn(0xA314, "软件异常：地形图状态异常 %d %d %d", imu, leg, point);
    return RefuseTask(0xA314, false);
  }
  return Healthy("软件状态正常");
}

NodeStatus CheckStatus::CheckControlStatus() {
  const int32_t tasking = Int("TaskInfo", "Tasking");
  if (tasking == 0) return NodeStatus::SUCCESS;
  DoingWorker::SetControlAbnormalStatus(0x5001);
  Log()->warn("导航任务进行中，无法执行远程手动控制任务：%d", tasking);
  return NodeStatus::FAILURE;
}

NodeStatus CheckStatus::CheckNavExecStatus() {
  const int32_t docking = DockingValue("CallState", "ChargeState");
  if (docking == 1 || docking == 3) {
    SetInt("TaskInfo", "ErrorStatus", 0xA34E);
    Log()->warn(0xA34E, "自主充电流程中，下发任务失败：%s", kChargerHints.PickHintString(docking).c_str());
    return NodeStatus::FAILURE;
  }
  {
    std::lock_guard<std::mutex> lock(accept_mutex);
    if (Int("TaskInfo", "Tasking") != 0) {
      SetInt("TaskInfo", "ErrorStatus", 0xA341);
      Log()->warn(0xA341, "正在执行导航任务中，下达任务失败");
      return NodeStatus::FAILURE;
    }
    // No task ran, so a lost mark left from before belongs to no task: it must not stop this one.
    // Cleared before the task counts as accepted, so a loss from here on is kept for the watch.
    Store()->CompareAndUpdate("Global", "Socket", 1, 2);
    SetInt("TaskInfo", "Tasking", 1);
    // A cancellation asked for the previous task must not reach this one.
    SetInt("StopNav", "StopState", 0);
  }
  const int32_t candidate = Int("Global", "TobeEmployerFd");
  if (candidate > 0) {
    SetInt("Global", "EmployerFd", candidate);
    SetInt("Global", "TobeEmployerFd", 0);
    Log()->notice("准雇主成为新雇主,雇主fd：%d", candidate);
  }
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::CheckControlReadyStatus() {
  if (Int("ControlInfo", "Controling") != 0) return NodeStatus::SUCCESS;
  SetInt("ControlInfo", "Controling", 1);
  return NodeStatus::FAILURE;
}

NodeStatus CheckStatus::UpdateControl() {
  SetInt("ControlInfo", "Controling", 0);
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::IsLocationKeepLoss() {
  if (Int("Location", "KeepLoss") == 0) return NodeStatus::FAILURE;
  Log()->error("定位持续丢失");
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::CheckTaskStatus() {
  SetInt("CheckTask", "Value", Int("Tasking", "Value"));
  const int32_t running = Int("TaskInfo", "Tasking") != 0 ? 1 : 0;
  SetInt("CheckTask", "ErrorCode", running);
  SetInt("CheckTask", "Status", running);
  const int32_t error = Int("CheckTask", "ErrorStatus");
  if (error == 0xA34D) {
    Log()->warn("导航任务执行状态: 无法执行，错误码：%d", error);
    SetInt("CheckTask", "ErrorCode", -1);
    SetInt("CheckTask", "Status", -1);
  }
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::NavTaskNotDone() {
  if (Int("TaskInfo", "Tasking") == 4) return NodeStatus::FAILURE;
  // The counter is taken and advanced in one step, so of trees watching at once exactly one logs.
  int ticks = progress_ticks.load();
  int next;
  do {
    next = ticks + 1 >= kProgressTicks ? 0 : ticks + 1;
  } while (!progress_ticks.compare_exchange_weak(ticks, next));
  if (ticks == 0) SetInt("PerceptionStateInfo", "Planning", 1);
  if (next != 0) return NodeStatus::SUCCESS;
  Log()->info("当前定位结果(xyz,yaw)：%f %f %f %f", Float("BasicStateInfo", "PosX"), Float("BasicStateInfo", "PosY"),
              Float("BasicStateInfo", "PosZ"), Float("BasicStateInfo", "Yaw"));
  if (Int("TaskInfo", "Tasking") != 255) {
    if (Int("PerceptionStateInfo", "Planning") == 1) {
      Log()->warn("导航速度未刷新");
    } else {
      Log()->info("导航下发速度(x,y,yaw)：%f %f %f %d", Float("BasicStateInfo", "SpeedX"),
                  Float("BasicStateInfo", "SpeedY"), Float("BasicStateInfo", "SpeedYaw"),
                  Int("PerceptionStateInfo", "PlannerStatus"));
      Log()->info("运动质心速度(x,y,yaw)：%f %f %f", Float("MotionStateInfo", "LegSpeedX"),
                  Float("MotionStateInfo", "LegSpeedY"), Float("MotionStateInfo", "LegSpeedYaw"));
    }
  }
  if (Int("BasicStateInfo", "ControlMode") == 0) Log()->warn("*当前运动系统为手控模式*");
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::CheckUnrecoverableStatus() {
  if (!CleanHandler::run_loop) {
    Log()->warn("本程序退出，自动停止任务");
    DoingWorker::SetNavAbnormalStatus(0xA3FF);
    return NodeStatus::FAILURE;
  }
  const int32_t motion = Int("BasicStateInfo", "MotionState");
  if (motion == 6 || motion == 7) {
    DoingWorker::SetNavAbnormalStatus(0xA301);
    Log()->warn(motion == 6 ? "运动状态异常：软急停，自动停止任务" : "运动状态异常：摔倒，自动停止运动");
    return NodeStatus::FAILURE;
  }
  if (Int("BasicStateInfo", "MotorState") == 1) {
    DoingWorker::SetNavAbnormalStatus(0xA303);
    Log()->warn("电机状态异常，自动停止任务");
    return NodeStatus::FAILURE;
  }
  // Taken and cleared in one step: the mark is seen by exactly one watch.
  if (Store()->CompareAndUpdate("Global", "Socket", 1, 2)) {
    DoingWorker::SetNavAbnormalStatus(0xA34A);
    Log()->warn("有连接断开，自动停止任务");
    return NodeStatus::FAILURE;
  }
  const int32_t planning = Int("TaskInfo", "Planning");
  if (planning == 2) {
    DoingWorker::SetNavAbnormalStatus(0xA34C);
    Log()->warn("全局规划失败");
    SetInt("TaskInfo", "Planning", 0);
    return NodeStatus::FAILURE;
  }
  if (planning == 1) {
    Log()->warn("局部规划失败");
    SetInt("TaskInfo", "Planning", 0);
  }
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::CheckContinuousWarningStatus() {
  enum class Case { kClear, kBlocked, kLost, kStale };
  const int32_t planner = Int("PerceptionStateInfo", "PlannerStatus");
  Case now = Case::kClear;
  if (planner == 1102 || planner == 2005 || planner == 2004 || Int("PerceptionStateInfo", "ObsState") == 1)
    now = Case::kBlocked;
  else if (Int("BasicStateInfo", "Location") == 1 && Int("Relocation", "Status") == 0)
    now = Case::kLost;
  else if (Int("PerceptionStateInfo", "Planning") == 1)
    now = Case::kStale;
  if (now == Case::kClear) {
    warning_ticks_left = kWarningTicks;
    return NodeStatus::SUCCESS;
  }
  // Decrease and test in one step; the tick that reaches 0 fails and restarts the count.
  int left = warning_ticks_left.load();
  int next;
  do {
    next = left - 1 > 0 ? left - 1 : kWarningTicks;
  } while (!warning_ticks_left.compare_exchange_weak(left, next));
  if (left - 1 > 0) return NodeStatus::SUCCESS;
  switch (now) {
    case Case::kBlocked:
      DoingWorker::SetNavAbnormalStatus(0xA34B);
      Log()->warn("持续停障/持续无法规划新路径，导航失败");
      break;
    case Case::kLost:
      DoingWorker::SetNavAbnormalStatus(0xA313);
      Log()->warn("持续定位丢失，导航失败");
      break;
    default:
      DoingWorker::SetNavAbnormalStatus(0xA34D);
      SetInt("CheckTask", "ErrorStatus", 0xA34D);
      Log()->warn("持续导航速度未刷新，导航失败");
      break;
  }
  return NodeStatus::FAILURE;
}

NodeStatus CheckStatus::CheckLocationStatus() {
  const int32_t location = Int("BasicStateInfo", "Location");
  const int previous = location_last.exchange(location);
  if (location == 1) {
    if (previous == 0) Log()->warn("定位状态异常，暂停任务");
    return NodeStatus::FAILURE;
  }
  if (Int("Relocation", "Status") != 0) return NodeStatus::FAILURE;
  if (previous == 1) Log()->warn("定位状态恢复，继续任务");
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::TaskDoneStatus() {
  if (Int("Tasking", "ErrorStatus") != 0x2300) return NodeStatus::FAILURE;
  DoingWorker::SetNavAbnormalStatus(0x2300);
  Log()->notice("导航任务执行完成");
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::TaskIsNaving() { return Answer(Int("TaskInfo", "Tasking") == 3); }
NodeStatus CheckStatus::TaskIsPause() { return Answer(Int("TaskInfo", "Tasking") == 255); }

NodeStatus CheckStatus::SetPauseStatus() {
  SetInt("TaskInfo", "Tasking", 255);
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::ClearPauseStatus() {
  SetInt("TaskInfo", "Tasking", 3);
  return NodeStatus::SUCCESS;
}

NodeStatus CheckStatus::TaskTerrainIsMixed() { return Answer(Int("Tasking", "Terrain") == 3); }

NodeStatus CheckStatus::TerrainModeIsAccumulation() {
  if (Int("PerceptionState", "VMapTerrainMode") == 20) {
    Log()->notice("累积帧模式");
    return NodeStatus::SUCCESS;
  }
  Log()->notice("非累积帧模式中");
  return NodeStatus::FAILURE;
}
