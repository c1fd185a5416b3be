// A periodic timer on a monotonic timer descriptor, and conversions between time texts and stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class TimerWorker {
 public:
  explicit TimerWorker(int32_t period_ms);
  ~TimerWorker();
  TimerWorker(const TimerWorker&) = delete;
  TimerWorker& operator=(const TimerWorker&) = delete;

  // Creates the descriptor on first use and arms it: first expiry and interval one period. When no
  // descriptor can be made, the failure is logged once and waits pace themselves by sleeping.
  void TimerStart();
  void TimerStop();
  void TimerRestart();
  // Blocks until the timer expired at least once since the last wait; missed periods give one
  // wake-up.
  void WaitForTimerInterrupt();

  int32_t period() const { return period_; }
  int32_t descriptor() const { return descriptor_; }
  // The armed first expiry / interval of a period.
  static timespec PeriodTime(int32_t period_ms);

 private:
  int32_t period_;
  int32_t descriptor_;
  bool armed_ = false;       // for the sleeping fallback
  timespec next_wake_{};     // fallback: next wake-up on the monotonic clock
};

class TimeWorker {
 public:
  static constexpr const char* kSnapshotFormat = "%Y%m%d_%H%M%S";
  // Local-time text to stamp; -1 when the text does not match the format.
  static time_t str2stamp(const char* text, const char* format);
  // Stamp to local-time text; empty when it cannot be converted. Not for two threads at once.
  static std::string stamp2str(time_t stamp, const char* format);
  // True when now minus the time is more than seconds; an unreadable text counts as expired.
  static bool TimeIsExpired(const char* text, int64_t seconds);
  static bool TimeIsExpired(time_t stamp, int64_t seconds);
};
