// The watchdog thread: every 100 ms it logs (logger "Daemon") a wall clock that jumped backwards
// or forwards since the last wake-up, and a localisation that reports NaN.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>

#include "shared/zt_logger.h"

class DataWorker;
class TimerWorker;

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

 private:
  DataWorker* store_;
  ZtLogger* logger_;
  TimerWorker* timer_;
  pthread_t thread_{};
  bool started_ = false;
};
