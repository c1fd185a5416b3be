#include "mission_server/tasks/call_event.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "mission_server/bridge/call_worker.h"
#include "mission_server/bridge/map_worker.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/bridge/serial_worker.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/run_pause.h"
#include "mission_server/core/timer_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/hints.h"
#include "shared/bundle_paths.h"
#include "shared/common_records.h"

using BT::NodeStatus;
using namespace std::chrono_literals;

// A retry budget shared by every tree of the process; each step is one atomic operation.
class RetryBudget {
 public:
  explicit RetryBudget(int start) : start_(start), times_(start) {}
  void Reset() { times_ = start_; }
  // A failed attempt: 0 when the budget was spent already (it is set back to its start), else
  // the number of this failure (1 for the first).
  int Retry() {
    int left = times_.load();
    do {
      if (left <= 0) {
        times_ = start_;
        return 0;
      }
    } while (!times_.compare_exchange_weak(left, left - 1));
    return start_ - (left - 1);
  }
  // Takes one attempt; true when that spent the budget (then set back to its start).
  bool Spend() {
    int left = times_.load();
    while (!times_.compare_exchange_weak(left, left - 1 > 0 ? left - 1 : start_)) {
    }
    return left - 1 <= 0;
  }

 private:
  const int start_;
  std::atomic<int> times_;
};

namespace {

constexpr const char* kSnapshotPrefix = "mission_server-";
constexpr int64_t kSnapshotMaxAge = 604800;  // seven days
// A docking status not refreshed for this long means the docking node has gone silent.
constexpr std::chrono::milliseconds kDockSilence = 5s;
constexpr int kServerStopping = 0xA3FF;
// Status checks of leaving the pile that may still show the pile (or docking) before leaving
// must have begun.
constexpr int kExitNotBegunTicks = 3;

RetryBudget go_charge_times(3);
RetryBudget exit_charge_times(3);
RetryBudget init_location_times(5);
RetryBudget input_source_times(5);
RetryBudget terrain_mode_times(10);
RetryBudget open_fast_lio_times(3);
RetryBudget close_fast_lio_times(3);
std::atomic<int> exit_not_begun_ticks{0};
std::mutex snapshot_mutex;  // one copy at a time

DataWorker* Store() { return DoingWorker::data_worker_; }
ZtLogger* Log() { return DoingWorker::logger_; }
CallWorker* Peers() { return DoingWorker::call_worker_; }
int32_t Int(const char* group, const char* key) { return Store()->GetData(group, key).i; }
float Float(const char* group, const char* key) { return Store()->GetData(group, key).f; }
std::string Hint(int32_t state) { return kChargerHints.PickHintString(state); }

// Docking failures show in the goal status and in the reply of the remote-control kinds.
void SetChargeFailure(int code) {
  DoingWorker::SetNavAbnormalStatus(code);
  DoingWorker::SetControlAbnormalStatus(code);
}

// The server stops: the docking wait ends with the code a stopped navigation task gets.
bool StopFailsCharge() {
  if (CleanHandler::run_loop) return false;
  Log()->warn("本程序退出，自动停止任务");
  SetChargeFailure(kServerStopping);
  return true;
}

// The wait of the docking status nodes for a first docking status. The nodes check every 2 s; a
// longer pause between checks means that the wait seen last was given up, and a new one begins.
constexpr std::chrono::milliseconds kCheckGap = 5s;
struct StatusWait {
  std::mutex mutex;
  std::chrono::steady_clock::time_point since{}, checked{};
  bool waiting = false;
} first_status;

// A docking request was taken: its status is awaited from now on.
void AwaitDockingStatus() {
  std::lock_guard<std::mutex> lock(first_status.mutex);
  first_status.since = first_status.checked = std::chrono::steady_clock::now();
  first_status.waiting = true;
}

// What the docking status nodes can judge by.
enum class DockingReport {
  kCurrent,  // a status refreshed lately
  kAwaited,  // no status yet: unknown, not idle, so it is waited for
  kSilent,   // no status for too long: the docking node is silent
};

DockingReport DockingReportNow() {
  const auto age = Store()->AgeOf("CallState", "ChargeState");
  if (age >= 0ms) return age > kDockSilence ? DockingReport::kSilent : DockingReport::kCurrent;
  // Never written: an absent key would read as idle, which is no answer. It is awaited as long
  // as a silent node's status would be.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(first_status.mutex);
  if (!first_status.waiting || now - first_status.checked > kCheckGap) first_status.since = now;
  first_status.checked = now;
  first_status.waiting = now - first_status.since <= kDockSilence;  // once over, the next check waits anew
  if (first_status.waiting) return DockingReport::kAwaited;
  return DockingReport::kSilent;
}

int64_t RobotType() { return DoingWorker::toml_worker_->RequireInteger(TomlWorker::Doc::kConfig, {"ROBOT_TYPE"}); }

// A number in full: no empty text, nothing after it, finite.
bool ParseNumber(const std::string& text, float* value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// "mission_server-" then 15 characters in the form %Y%m%d_%H%M%S; the stamp, or -1.
time_t CopyStamp(const std::string& name) {
  const size_t prefix = std::char_traits<char>::length(kSnapshotPrefix);
  if (name.compare(0, prefix, kSnapshotPrefix) != 0 || name.size() < prefix + 15) return -1;
  const std::string text = name.substr(prefix, 15);
  for (size_t k = 0; k < text.size(); ++k) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[k])) != 0;
    if (k == 8 ? text[k] != '_' : !digit) return -1;
  }
  return TimeWorker::str2stamp(text.c_str(), TimeWorker::kSnapshotFormat);
}

}  // namespace

CallEvent::CallEvent(BT::BehaviorTreeFactory* factory) {
  terrain_command_ = {{0, {"VMAP_TERRAIN_MODE", 3}},
                      {1, {"VMAP_TERRAIN_MODE", 4}},
                      {2, {"VMAP_TERRAIN_MODE", 5}},
                      {3, {"VMAP_TERRAIN_MODE", 20}}};  // mixed terrain: accumulation mode
  input_source_command_ = {{1, {"VMAP_INPUT_SOURCE", 1}}, {2, {"VMAP_INPUT_SOURCE", 2}}};
#define MS_CONDITION(Name) factory->registerSimpleCondition(#Name, [this] { return Name(); })
#define MS_ACTION(Name) factory->registerSimpleAction(#Name, [this] { return Name(); })
  MS_CONDITION(CallGoCharge);
  MS_CONDITION(GoChargeStatus);
  MS_CONDITION(CallExitCharge);
  MS_CONDITION(ExitChargeStatus);
  MS_CONDITION(CallMapSwitch);
  MS_CONDITION(CallMapUpdate);
  MS_CONDITION(CallCoordinatePixel);
  MS_CONDITION(CallInitLocation);
  MS_CONDITION(CallVMapInputSource);
  MS_CONDITION(CallVMapTerrainMode);
  MS_CONDITION(CallOpenFastLio);
  MS_CONDITION(CallCloseFastLio);
  MS_CONDITION(CallLedControl);
  MS_ACTION(CanResetGoCharge);
  MS_ACTION(Snapshot);
#undef MS_CONDITION
#undef MS_ACTION
  factory->registerSimpleAction(
      "InitLocation", [this](BT::TreeNode& node) { return InitLocation(node); },
      {BT::InputPort<std::shared_ptr<Common::ExecData>>("exec", "")});
}

// ---- Docking ----

NodeStatus CallEvent::CallGoCharge() {
  if (Peers()->CallCharge(1) == 0) {
    Log()->info("调度进入自主充电");
    go_charge_times.Reset();
    exit_not_begun_ticks = 0;
    AwaitDockingStatus();
    return NodeStatus::SUCCESS;
  }
  const int attempt = go_charge_times.Retry();
  if (attempt == 0) {
    Log()->warn("调度进入自主充电失败");
    SetChargeFailure(kGoChargeUnanswered);
    return NodeStatus::FAILURE;
  }
  Log()->warn("调度充电失败 %d", attempt);
  return NodeStatus::RUNNING;
}

NodeStatus CallEvent::CallExitCharge() {
  if (Peers()->CallCharge(0) == 0) {
    Log()->info("调度退出自主充电");
    exit_charge_times.Reset();
    exit_not_begun_ticks = 0;
    AwaitDockingStatus();
    return NodeStatus::SUCCESS;
  }
  const int attempt = exit_charge_times.Retry();
  if (attempt == 0) {
    Log()->warn("调度退出自主充电失败");
    SetChargeFailure(kExitChargeUnanswered);
    return NodeStatus::FAILURE;
  }
  Log()->warn("调度充电失败 %d", attempt);
  return NodeStatus::RUNNING;
}

NodeStatus CallEvent::GoChargeStatus() {
  // No bound of its own while the docking node reports progress: a stopping server ends it.
  if (StopFailsCharge()) return NodeStatus::FAILURE;
  PauseWhileRunning(2s);
  if (StopFailsCharge()) return NodeStatus::FAILURE;
  const int8_t r = Peers()->CheckChargeState(1);
  const int32_t s = Int("CallState", "ChargeState");
  const DockingReport report = DockingReportNow();
  if (report == DockingReport::kAwaited) {
    Log()->info("自主充电状态未知 等待充电模块应答");
    return NodeStatus::RUNNING;
  }
  if (report == DockingReport::kSilent) {
    // The last status would otherwise keep the task waiting for ever.
    Log()->warn("自主充电执行失败 充电模块无应答 %s", Hint(s).c_str());
    SetChargeFailure(kGoChargeFailed);
    return NodeStatus::FAILURE;
  }
  if (r < 0) {
    Log()->warn("自主充电执行失败 %s", Hint(s).c_str());
    SetChargeFailure(kGoChargeFailed);
    return NodeStatus::FAILURE;
  }
  if (r == 0) {
    Log()->info("自主充电执行成功");
    return NodeStatus::SUCCESS;
  }
  if (r == 1) {
    Log()->warn("自主充电状态已被清除");
    SetChargeFailure(kGoChargeFailed);
    return NodeStatus::FAILURE;
  }
  if (s == 5) {
    // A charger cable detected before docking: the docking node refuses to dock.
    Log()->warn("自主充电执行失败 %s", Hint(s).c_str());
    SetChargeFailure(kGoChargeFailed);
    return NodeStatus::FAILURE;
  }
  Log()->info("自主充电状态反馈值 %s", Hint(s).c_str());
  return NodeStatus::RUNNING;
}

NodeStatus CallEvent::ExitChargeStatus() {
  // No bound of its own while the docking node reports progress: a stopping server ends it.
  if (StopFailsCharge()) return NodeStatus::FAILURE;
  PauseWhileRunning(2s);
  if (StopFailsCharge()) return NodeStatus::FAILURE;
  const int8_t r = Peers()->CheckChargeState(0);
  const int32_t s = Int("CallState", "ChargeState");
  const DockingReport report = DockingReportNow();
  if (report == DockingReport::kAwaited) {
    Log()->info("自主充电状态未知 等待充电模块应答");
    return NodeStatus::RUNNING;
  }
  const bool silent = report == DockingReport::kSilent;
  if (r < 0 || silent) {
    exit_not_begun_ticks = 0;
    Log()->warn(silent ? "自主充电退出失败 充电模块无应答 %s" : "自主充电退出失败 %s", Hint(s).c_str());
    SetChargeFailure(kExitChargeFailed);
    return NodeStatus::FAILURE;
  }
  if (r == 0) {
    exit_not_begun_ticks = 0;
    Log()->info("自主充电退出成功");
    return NodeStatus::SUCCESS;
  }
  // Still docking, on the pile or warning instead of leaving (3): the command was not taken.
  if (s != 3 && ++exit_not_begun_ticks >= kExitNotBegunTicks) {
    exit_not_begun_ticks = 0;
    Log()->warn("自主充电退出失败 %s", Hint(s).c_str());
    SetChargeFailure(kExitChargeFailed);
    return NodeStatus::FAILURE;
  }
  if (s == 3) exit_not_begun_ticks = 0;
  Log()->info("自主充电状态 %s", Hint(s).c_str());
  return NodeStatus::RUNNING;
}

NodeStatus CallEvent::CanResetGoCharge() {
  return Peers()->CanResetGoCharge() ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

// ---- Maps and localisation ----

NodeStatus CallEvent::CallMapSwitch() {
  const int32_t id = Int("Tasking", "MapID");
  // The switch is committed only once the navigation stack took the new map.
  const int8_t r = DoingWorker::map_worker_->SwitchMap(
      id, [](const std::string& yaml) { return DoingWorker::ros_worker_->CallSwitchMap(yaml) == 0; });
  Log()->info("切换地图 map_id: %d", id);
  if (r < 0) {
    Log()->warn("地图 > %d 号切换失败 ", id);
    DoingWorker::SetNavAbnormalStatus(kMapSwitchFailed);
    return NodeStatus::FAILURE;
  }
  if (r > 0) Log()->info("地图 > %d 号切换成功 ", id);
  return NodeStatus::SUCCESS;
}

NodeStatus CallEvent::CallMapUpdate() {
  const bool failed = DoingWorker::ros_worker_->CallUpdateMap(Int("MapUpdate", "Value")) < 0;
  Store()->UpdateData("MapUpdate", "ErrorCode", int32_t{failed ? 1 : 0});
  return failed ? NodeStatus::FAILURE : NodeStatus::SUCCESS;
}

NodeStatus CallEvent::CallCoordinatePixel() {
  Log()->info("设置检修区域");
  return NodeStatus::SUCCESS;
}

NodeStatus CallEvent::CallInitLocation() {
  TomlWorker* config = DoingWorker::toml_worker_;
  const float x = config->GetData("ChargePoint", "PosX").f;
  const float y = config->GetData("ChargePoint", "PosY").f;
  const float z = config->GetData("ChargePoint", "PosZ").f;
  const float yaw = config->GetData("ChargePoint", "AngleYaw").f;
  DoingWorker::ros_worker_->InitLocation(x, y, z, yaw);
  Log()->info("重定位目标(xyz,yaw) %f %f %f %f", x, y, z, yaw);
  PauseWhileRunning(1s);
  const int32_t location = Int("BasicStateInfo", "Location");
  if (location != 1) {
    Log()->info("重定位成功");
    init_location_times.Reset();
    return NodeStatus::SUCCESS;
  }
  if (init_location_times.Retry() == 0) {
    DoingWorker::SetNavAbnormalStatus(kRelocationFailed);
    Log()->warn("重定位失败（定位状态值＝%d）", location);
    return NodeStatus::FAILURE;
  }
  return NodeStatus::RUNNING;
}

NodeStatus CallEvent::InitLocation(BT::TreeNode& node) {
  auto exec = node.getInput<std::shared_ptr<Common::ExecData>>("exec");
  if (exec && *exec) {
    // The store holds "0" for a missing value; the request tells a real 0 from none.
    const auto& items = (*exec)->items;
    bool complete = !items.empty() && items.front().size() >= 4;
    for (size_t k = 0; complete && k < 4; ++k) {
      float value = 0;
      complete = ParseNumber(items.front()[k], &value);
    }
    if (!complete) {
      Log()->warn("初始化定位任务参数不完整, 不发布初始位姿");
      Store()->UpdateData("InitLocation", "ErrorCode", int32_t{kBadParameters});
      return NodeStatus::FAILURE;
    }
  }
  const float x = Float("InitLocation", "PosX");
  const float y = Float("InitLocation", "PosY");
  const float z = Float("InitLocation", "PosZ");
  const float yaw = Float("InitLocation", "Yaw");
  DoingWorker::ros_worker_->InitLocation(x, y, z, yaw);
  Log()->info("接收到初始化定位任务(xyz,yaw) %f %f %f %f", x, y, z, yaw);
  PauseWhileRunning(3s);
  Store()->UpdateData("InitLocation", "ErrorCode", Int("BasicStateInfo", "Location"));
  return NodeStatus::SUCCESS;
}

// ---- App link settings ----

NodeStatus CallEvent::CallVMapSetting(const Setting& wanted, const char* reported_key, RetryBudget& budget,
                                      int pause_ms) {
  if (Int("PerceptionState", reported_key) == wanted.second) {
    budget.Reset();
    return NodeStatus::SUCCESS;
  }
  if (Peers()->CallVMapMode(wanted.first, static_cast<int16_t>(wanted.second)) != 0)
    Log()->warn("设置VMap参数未发出：%s %d", wanted.first.c_str(), wanted.second);
  else
    Log()->info("设置VMap参数：%s %d", wanted.first.c_str(), wanted.second);
  PauseWhileRunning(std::chrono::milliseconds(pause_ms));
  if (!budget.Spend()) return NodeStatus::RUNNING;
  Log()->warn("设置地形图参数失败");
  DoingWorker::SetControlAbnormalStatus(kVMapSettingFailed);
  DoingWorker::SetNavAbnormalStatus(kVMapSettingFailed);
  return NodeStatus::FAILURE;
}

NodeStatus CallEvent::CallVMapInputSource() {
  if (!Peers()->vmap_alive_) return NodeStatus::SUCCESS;
  return CallVMapSetting(input_source_command_.at(2), "VMapInputSource", input_source_times, 300);
}

NodeStatus CallEvent::CallVMapTerrainMode() {
  if (!Peers()->vmap_alive_) return NodeStatus::SUCCESS;
  const int32_t terrain = Int("Tasking", "Terrain");
  const auto wanted = terrain_command_.find(terrain);
  if (wanted == terrain_command_.end()) {
    Log()->warn("设置地形图参数失败, 未知地形类型 %d", terrain);
    DoingWorker::SetControlAbnormalStatus(kVMapSettingFailed);
    DoingWorker::SetNavAbnormalStatus(kVMapSettingFailed);
    return NodeStatus::FAILURE;
  }
  return CallVMapSetting(wanted->second, "VMapTerrainMode", terrain_mode_times, 500);
}

// ---- Lidar odometry module of the launcher ----

namespace {

// What one direction of the switch logs and records.
struct FastLioSwitch {
  int16_t value;  // 1 start, 0 stop
  RetryBudget& budget;
  const char* done;
  const char* failed;
  int code;
};

NodeStatus SwitchFastLio(const FastLioSwitch& s) {
  const int64_t type = RobotType();
  if (type != 0 && type != 3) return NodeStatus::SUCCESS;
  if (Peers()->CallLauncherVos("LAUNCHER_FAST_LIO", s.value) == 0) {
    Log()->info("%s", s.done);
    s.budget.Reset();
    Store()->UpdateData("PerceptionStateInfo", "FastLioState", int32_t{s.value});
    return NodeStatus::SUCCESS;
  }
  const int attempt = s.budget.Retry();
  if (attempt == 0) {
    Log()->warn("%s", s.failed);
    DoingWorker::SetNavAbnormalStatus(s.code);
    return NodeStatus::FAILURE;
  }
  Log()->warn(s.value == 1 ? "进入累积帧,开启激光里程计持续%d次失败" : "退出累积帧, 关闭激光里程计持续%d次失败", attempt);
  return NodeStatus::RUNNING;
}

}  // namespace

NodeStatus CallEvent::CallOpenFastLio() {
  return SwitchFastLio({1, open_fast_lio_times, "进入累积帧,开启激光里程计", "进入累积帧,开启激光里程计失败",
                        kFastLioStartFailed});
}

NodeStatus CallEvent::CallCloseFastLio() {
  if (!Peers()->launcher_alive_) {
    (void)Peers()->CallLauncherVos("LAUNCHER_FAST_LIO", 0);
    return NodeStatus::SUCCESS;
  }
  return SwitchFastLio({0, close_fast_lio_times, "退出累积帧,关闭激光里程计", "退出累积帧,关闭激光里程计失败",
                        kFastLioStopFailed});
}

// ---- LED ----

NodeStatus CallEvent::CallLedControl() {
  const char* const keys[] = {"Red", "Green", "Blue", "PER", "LUM"};
  int32_t v[5];
  bool in_range = true;
  for (int k = 0; k < 5; ++k) {
    v[k] = Int("LedControl", keys[k]);
    in_range = in_range && v[k] >= 0 && v[k] <= 255;
  }
  if (!in_range) {
    // Wrapped values would show another colour than the one asked for.
    Log()->warn("led控制参数超出范围(0-255)：%d %d %d %d %d", v[0], v[1], v[2], v[3], v[4]);
    Store()->UpdateData("LedControl", "ErrorCode", int32_t{kBadParameters});
    return NodeStatus::FAILURE;
  }
  const bool sent = DoingWorker::serial_worker_->LedControl(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
                                                            static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3]),
                                                            static_cast<uint8_t>(v[4]));
  if (!sent) {
    // No device, or the frame did not go out whole: the colour is not shown.
    Log()->warn("led控制失败, 未发送：%d %d %d %d %d", v[0], v[1], v[2], v[3], v[4]);
    Store()->UpdateData("LedControl", "ErrorCode", int32_t{kLedNotSent});
    return NodeStatus::FAILURE;
  }
  Store()->UpdateData("LedControl", "ErrorCode", int32_t{0});
  Log()->info("led控制(RGB+周期+亮度)：%d %d %d %d %d", v[0], v[1], v[2], v[3], v[4]);
  return NodeStatus::SUCCESS;
}

// ---- State copy ----

NodeStatus CallEvent::Snapshot() {
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  const std::string directory = bundle::kMissionServerDataDir;
  const std::string stamp = TimeWorker::stamp2str(time(nullptr), TimeWorker::kSnapshotFormat);
  // A copy that cannot be written is skipped; the clean-up still runs.
  Store()->WriteSnapshot(directory + kSnapshotPrefix + stamp + ".json");
  RemoveExpiredCopies(directory, kSnapshotMaxAge);
  return NodeStatus::SUCCESS;
}

void CallEvent::RemoveExpiredCopies(const std::string& directory, int64_t max_age_s) {
  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const time_t stamp = CopyStamp(name);
    if (stamp < 0 || !TimeWorker::TimeIsExpired(stamp, max_age_s)) continue;
    struct stat info {};
    // lstat relative to the directory: a symlink is a link, not what it points to.
    if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    unlinkat(dir_fd, name.c_str(), 0);
  }
  closedir(dir);
}
