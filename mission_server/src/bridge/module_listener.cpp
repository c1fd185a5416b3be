/*
 * Does two separate jobs. A background thread compares the system clock with a 100 ms timer and
 * looks at the stored localization state, and it only logs what it finds. WatchModule, run in the
 * caller's thread, measures the rates of a module's output topics with rostopic and restarts the
 * module with its dependencies when a topic fails. Judge and JudgeRate decide from their arguments
 * alone, while the methods around them do the measuring, logging and running of commands.
 */
#include "mission_server/bridge/module_listener.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <vector>

#include "mission_server/bridge/shell_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/timer_worker.h"
#include "mission_server/core/toml_worker.h"

namespace {

// Both the timer's period and the expected step from which Judge computes a deviation.
constexpr int kPeriodMs = 100;
// A wake-up up to 30 ms late is ordinary scheduling, not a clock jump.
constexpr int64_t kJumpLimitMs = 130;

// Fixed places only: the measurement runs without a shell and without a PATH lookup.
constexpr const char* kTimeout = "/usr/bin/timeout";
constexpr const char* kRostopicPaths[] = {"/opt/ros/noetic/bin/rostopic", "/usr/bin/rostopic"};
// A rostopic that ignores the end of the window is killed this much later; the whole run is
// bounded again by the runner's own limit.
constexpr int kKillAfterS = 5;
// Leaves 4 s beyond the window and the kill delay, so that timeout normally ends the run before
// this limit does.
constexpr std::chrono::milliseconds kMeasureLimit{(ModuleListener::kMeasureWindowS + kKillAfterS + 4) * 1000};

std::string RostopicPath() {
  for (const char* path : kRostopicPaths)
    if (access(path, X_OK) == 0) return path;
  return std::string();
}

// The modules to restart, each once: dependencies before the modules that need them.
class RestartPlan {
 public:
  // Keeps a reference, so the configuration must outlive the plan.
  explicit RestartPlan(const TomlWorker& config) : config_(config) {}

  // Adds `name` after what it depends on; false with the reason on an unknown module, a module
  // without a start command or a dependency cycle.
  bool Add(const std::string& name, std::string* why) {
    // Depth-first walk. A finished module met again is fine, one still on the current path means a
    // cycle. If nav needs lidar and driver, and lidar needs driver, the order becomes driver,
    // lidar, nav, with driver listed once. After a failure the marks stay as they are, so the plan
    // is to be thrown away.
    auto mark = marks_.find(name);
    if (mark != marks_.end()) {
      if (mark->second == Mark::kDone) return true;
      *why = "dependency cycle through " + name;
      return false;
    }
    Common::ModuleInfo module = config_.GetModuleInfo(name);
    if (module.StartShell.empty()) {
      *why = "no module " + name + " with a start command";
      return false;
    }
    // Set before going into the dependencies; without it a cycle would recurse without end.
    marks_[name] = Mark::kOnPath;
    for (const std::string& dependency : module.Depends)
      if (!Add(dependency, why)) return false;
    marks_[name] = Mark::kDone;
    // Appended only after all dependencies, which is what makes order_ a valid start order.
    order_.push_back({name, std::move(module)});
    return true;
  }
  const std::vector<std::pair<std::string, Common::ModuleInfo>>& start_order() const { return order_; }

 private:
  enum class Mark { kOnPath, kDone };
  const TomlWorker& config_;
  std::map<std::string, Mark> marks_;
  std::vector<std::pair<std::string, Common::ModuleInfo>> order_;
};

// A command line of the module document, run by bash with a time limit.
void RunModuleLine(const std::string& line) {
  // The line goes through bash, so it may use pipes, variables and other shell syntax. An empty
  // line, as for a module without a stop command, is skipped.
  if (!line.empty()) ShellWorker::HideExecShell({"/bin/bash", "-c", line}, ModuleListener::kCommandLimit);
}

}  // namespace

ModuleListener::ModuleListener(DataWorker* store) : store_(store), logger_(new ZtLogger("Daemon")), timer_(new TimerWorker(kPeriodMs)) {
  // The thread uses the store, logger and timer, so it starts only after the initializers have set
  // them. If it cannot start, the topic checks still work.
  started_ = pthread_create(&thread_, nullptr, &ModuleListener::ModuleHandle, this) == 0;
  if (!started_) logger_->error("看门狗线程启动失败");
}

ModuleListener::~ModuleListener() {
  // The join has to come before the deletes, because the thread still uses logger and timer. It
  // returns only once run_loop is false, so that must be cleared before this object is destroyed.
  if (started_) pthread_join(thread_, nullptr);
  delete logger_;
  delete timer_;
}

// At most one finding per tick, and a clock finding hides the localization one. An elapsed time of
// 130 ms is still normal, 250 ms is a jump with deviation 150, and a step back of 40 ms gives
// -140, since the 100 ms that should have passed count too.
ModuleListener::Tick ModuleListener::Judge(std::chrono::system_clock::time_point previous,
                                           std::chrono::system_clock::time_point now, int32_t localization_state) {
  Tick tick;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - previous).count();
  // Compares the time points themselves: a step back of less than 1 ms would be rounded to 0 in
  // elapsed.
  if (now < previous) {
    tick.finding = Finding::kClockBack;
    tick.deviation_ms = static_cast<int>(elapsed - kPeriodMs);
  } else if (elapsed > kJumpLimitMs) {
    tick.finding = Finding::kClockJump;
    tick.deviation_ms = static_cast<int>(elapsed - kPeriodMs);
  } else if (localization_state == 1) {
    tick.finding = Finding::kLocalizationNan;
  }
  return tick;
}

void* ModuleListener::ModuleHandle(void* listener) {
  auto* self = static_cast<ModuleListener*>(listener);
  self->timer_->TimerStart();
  // The system clock is chosen because its corrections are what is looked for; a steady clock
  // would not show them.
  auto previous = std::chrono::system_clock::now();
  while (CleanHandler::run_loop) {
    self->timer_->WaitForTimerInterrupt();
    const auto now = std::chrono::system_clock::now();
    const int32_t localization = self->store_->GetData("PerceptionStateInfo", "LocalizationState").i;
    const Tick tick = Judge(previous, now, localization);
    switch (tick.finding) {
      case Finding::kClockBack: self->logger_->error("时间回溯 %d ms", tick.deviation_ms); break;
      case Finding::kClockJump: self->logger_->error("时间跳变 %d ms", tick.deviation_ms); break;
      case Finding::kLocalizationNan: self->logger_->error("定位nan"); break;
      case Finding::kNone: break;
    }
    // Taken over even after a jump, so that one jump is logged once and the next tick measures
    // from the new time.
    previous = now;
  }
  return nullptr;
}

bool ModuleListener::IsValidTopicName(const std::string& name) {
  // Accepts "/scan/front" and "scan/front" but not an empty name, a doubled or trailing slash, or
  // a leading dash, which rostopic would read as an option.
  static const std::regex kName("(/[A-Za-z0-9_]+)+|[A-Za-z][A-Za-z0-9_]*(/[A-Za-z0-9_]+)*");
  return std::regex_match(name, kName);
}

// Blocks for the whole measuring window. An empty result stands for a bad name, a missing tool or
// no printed rate; CheckTopic rules out the first two beforehand, so there it means silence.
std::optional<float> ModuleListener::MeasureTopicRate(const std::string& topic) const {
  if (!IsValidTopicName(topic)) return std::nullopt;
  const std::string rostopic = RostopicPath();
  if (rostopic.empty()) return std::nullopt;
  // rostopic hz runs until it is stopped, so timeout ends it after the window. The arguments are
  // passed as a list and need no quoting.
  const std::string output = ShellWorker::ExecShell(
      {kTimeout, "-k", std::to_string(kKillAfterS), std::to_string(kMeasureWindowS), rostopic, "hz", topic},
      kMeasureLimit);
  // rostopic prints a figure each second: the last one covers the most messages.
  static const std::regex kRate("average rate: (\\d+\\.\\d+)");
  std::optional<float> rate;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kRate); it != std::sregex_iterator(); ++it)
    rate = std::strtof((*it)[1].str().c_str(), nullptr);
  return rate;
}

ModuleListener::TopicHealth ModuleListener::JudgeRate(std::optional<float> rate, const Common::TopicInfo& topic) {
  if (!rate) return TopicHealth::kSilent;
  // Both bounds belong to the healthy range: with a minimum of 10 and a maximum of 20, exactly 10
  // and exactly 20 pass.
  if (*rate < topic.MinFrequency) return TopicHealth::kTooSlow;
  if (*rate > topic.MaxFrequency) return TopicHealth::kTooFast;
  return TopicHealth::kHealthy;
}

// Keeps problems of the setup apart from a silent topic, because a restart would not cure a bad
// name or a missing rostopic.
ModuleListener::TopicHealth ModuleListener::CheckTopic(const Common::TopicInfo& topic) const {
  if (!IsValidTopicName(topic.Name)) {
    logger_->error("话题名无效, 不测量: \"%s\"", topic.Name.c_str());
    return TopicHealth::kBadName;
  }
  if (RostopicPath().empty()) {
    logger_->error("未找到rostopic, 无法测量话题 %s", topic.Name.c_str());
    return TopicHealth::kNoTool;
  }
  const std::optional<float> rate = MeasureTopicRate(topic.Name);
  const TopicHealth health = JudgeRate(rate, topic);
  // rate is dereferenced only in the two cases that JudgeRate returns when a rate exists.
  switch (health) {
    case TopicHealth::kSilent: logger_->error("话题 %s 无数据", topic.Name.c_str()); break;
    case TopicHealth::kTooSlow:
      logger_->error("话题 %s 频率 %.3f 低于 %.3f", topic.Name.c_str(), *rate, topic.MinFrequency);
      break;
    case TopicHealth::kTooFast:
      logger_->error("话题 %s 频率 %.3f 高于 %.3f", topic.Name.c_str(), *rate, topic.MaxFrequency);
      break;
    default: break;
  }
  return health;
}

// Measures the topics one after another, so a check takes about one window per topic. The first
// failing topic ends it, while an unmeasurable one only lowers the result and lets a later topic
// still turn it into a failure. A module without topics is healthy.
ModuleListener::ModuleHealth ModuleListener::CheckModule(const std::string& name,
                                                         const Common::ModuleInfo& module) const {
  ModuleHealth health = ModuleHealth::kHealthy;
  for (const Common::TopicInfo& topic : module.OutputTopics) {
    switch (CheckTopic(topic)) {
      case TopicHealth::kHealthy: break;
      case TopicHealth::kBadName:
      case TopicHealth::kNoTool: health = ModuleHealth::kUnmeasurable; break;
      default:
        logger_->error("模块 %s 输出异常", name.c_str());
        return ModuleHealth::kFailing;
    }
  }
  return health;
}

bool ModuleListener::RestartModule(const TomlWorker& config, const std::string& name) const {
  RestartPlan plan(config);
  std::string why;
  // The plan is complete before the first command runs, so an unknown dependency or a cycle leaves
  // all modules running.
  if (!plan.Add(name, &why)) {
    logger_->error("模块 %s 不重启: %s", name.c_str(), why.c_str());
    return false;
  }
  const auto& order = plan.start_order();
  // Stops in reverse start order, so a module goes down before what it depends on: nav, lidar,
  // driver, then started again as driver, lidar, nav.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    logger_->warn("停止模块 %s", it->first.c_str());
    RunModuleLine(it->second.StopShell);
  }
  for (const auto& [module_name, module] : order) {
    logger_->warn("启动模块 %s", module_name.c_str());
    RunModuleLine(module.StartShell);
  }
  // Says that the commands were run, not that the modules came up.
  return true;
}

ModuleListener::ModuleHealth ModuleListener::WatchModule(const TomlWorker& config, const std::string& name) const {
  const Common::ModuleInfo module = config.GetModuleInfo(name);
  // An unknown module reads as an empty record: no topic to fail, nothing to restart it with.
  if (module.StartShell.empty()) {
    logger_->error("模块 %s 不存在或无启动命令", name.c_str());
    return ModuleHealth::kUnmeasurable;
  }
  const ModuleHealth health = CheckModule(name, module);
  // The health returned is the one measured before the restart; only another call shows whether
  // the restart helped.
  if (health == ModuleHealth::kFailing) RestartModule(config, name);
  return health;
}
