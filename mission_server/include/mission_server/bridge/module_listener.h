// The watchdog thread: every 100 ms it logs (logger "Daemon") a wall clock that jumped backwards
// or forwards since the last wake-up, and a localisation that reports NaN.
//
// Beside it, the module-health calls: they measure a module's output topics with "rostopic hz"
// and restart a failing module with the module document's stop and start command lines. The
// server itself never calls them; they run on the caller's thread and each wait is bounded.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/common_records.h"
#include "shared/zt_logger.h"

class DataWorker;
class TimerWorker;
class TomlWorker;

class ModuleListener {
 public:
  // What one wake-up reports.
  enum class Finding { kNone, kClockBack, kClockJump, kLocalizationNan };
  struct Tick {
    Finding finding = Finding::kNone;
    int deviation_ms = 0;  // elapsed time - 100 ms, for the clock findings
  };

  // Starts the watchdog thread, which reads the store.
  explicit ModuleListener(DataWorker* store);
  // Joins the thread (it ends within one period once CleanHandler::run_loop is false).
  ~ModuleListener();
  ModuleListener(const ModuleListener&) = delete;
  ModuleListener& operator=(const ModuleListener&) = delete;

  static void* ModuleHandle(void* listener);
  // The finding of a wake-up at `now` after one at `previous`, with the localisation state.
  static Tick Judge(std::chrono::system_clock::time_point previous, std::chrono::system_clock::time_point now,
                    int32_t localization_state);

  // One output topic judged against its frequency bounds (both inclusive).
  enum class TopicHealth { kHealthy, kTooSlow, kTooFast, kSilent, kBadName, kNoTool };
  enum class ModuleHealth { kHealthy, kFailing, kUnmeasurable };
  // How long "rostopic hz" listens: rostopic prints its figure when the time limit ends it, over
  // the messages seen since it subscribed (about 0.6 s of the second).
  static constexpr int kMeasureWindowS = 1;
  // Each stop or start command line may run this long.
  static constexpr std::chrono::milliseconds kCommandLimit{10000};

  // A ROS graph name: "/" or a letter first, then letters, digits, "_" and single "/" between
  // names; no private "~" name, no trailing "/", nothing a program could take for an option.
  static bool IsValidTopicName(const std::string& name);
  // The rate "rostopic hz" prints for the topic within the window; nothing when it printed none,
  // or when the name is not valid or no rostopic is installed (then nothing runs).
  std::optional<float> MeasureTopicRate(const std::string& topic) const;
  static TopicHealth JudgeRate(std::optional<float> rate, const Common::TopicInfo& topic);
  TopicHealth CheckTopic(const Common::TopicInfo& topic) const;
  // Every output topic of the module, one after the other; failing as soon as one topic is out of
  // its bounds or silent, unmeasurable when no topic fails but one could not be measured.
  ModuleHealth CheckModule(const std::string& name, const Common::ModuleInfo& module) const;
  // Stops the module of the module document, then what it depends on (dependants before their
  // dependencies), then starts them the other way round, the module last; each module once.
  // False, with nothing run, for an unknown module or dependency, one without a start command,
  // or a dependency cycle.
  bool RestartModule(const TomlWorker& config, const std::string& name) const;
  // Checks the module of the module document and restarts it when it fails; its health
  // (unmeasurable for an unknown module or one without a start command).
  ModuleHealth WatchModule(const TomlWorker& config, const std::string& name) const;

 private:
  DataWorker* store_;
  ZtLogger* logger_;
  TimerWorker* timer_;
  pthread_t thread_{};
  bool started_ = false;
};
