/*
 * Paces a loop at a fixed period with a monotonic timerfd, and falls back to absolute sleeps when
 * the descriptor cannot be created or read. TimerStart prepares both ways at once: it programs the
 * descriptor and records the first deadline in next_wake_, so a wait can switch to sleeping at any
 * call. On a stopped but working descriptor a wait blocks until the timer is armed again. The time
 * functions below share no state with the timer; they convert between text and local-time stamps
 * and test a stamp's age.
 */
#include "mission_server/core/timer_worker.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "shared/socket_helpers.h"

namespace {

// One carry is enough while both operands hold less than a second of nanoseconds: 0.7 s plus 0.6 s
// gives 1300000000 ns, which becomes 1 s and 300000000 ns.
void AddTo(timespec* t, const timespec& d) {
  t->tv_sec += d.tv_sec;
  t->tv_nsec += d.tv_nsec;
  if (t->tv_nsec >= 1000000000L) {
    t->tv_sec += 1;
    t->tv_nsec -= 1000000000L;
  }
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

TimerWorker::TimerWorker(int32_t period_ms) : period_(period_ms), descriptor_(-1) {}

TimerWorker::~TimerWorker() {
  if (descriptor_ >= 0) Close(descriptor_);
}

timespec TimerWorker::PeriodTime(int32_t period_ms) {
  timespec t{};
  t.tv_sec = period_ms / 1000;
  t.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
  return t;
}

void TimerWorker::TimerStart() {
  if (descriptor_ < 0) {
    descriptor_ = timerfd_create(CLOCK_MONOTONIC, 0);
    if (descriptor_ < 0)
      fprintf(stderr, "timerfd_create error: %s; the %d ms timer paces by sleeping\n", strerror(errno), period_);
  }
  const timespec period = PeriodTime(period_);
  armed_ = true;
  clock_gettime(CLOCK_MONOTONIC, &next_wake_);
  AddTo(&next_wake_, period);
  if (descriptor_ < 0) return;
  itimerspec setting{};
  setting.it_value = period;
  setting.it_interval = period;
  if (timerfd_settime(descriptor_, 0, &setting, nullptr) < 0) perror("timerfd_settime error");
}

void TimerWorker::TimerStop() {
  armed_ = false;
  if (descriptor_ < 0) return;
  // An all-zero it_value disarms the timer. The descriptor stays open, so the next TimerStart
  // reuses it.
  itimerspec setting{};
  timerfd_settime(descriptor_, 0, &setting, nullptr);
}

void TimerWorker::TimerRestart() {
  TimerStop();
  TimerStart();
}

void TimerWorker::WaitForTimerInterrupt() {
  if (descriptor_ >= 0) {
    uint64_t expirations = 0;
    for (;;) {
      // Blocks until at least one period has expired. The count is dropped, so several missed
      // periods cause a single wake-up.
      ssize_t n = read(descriptor_, &expirations, sizeof(expirations));
      if (n == static_cast<ssize_t>(sizeof(expirations))) return;
      if (n < 0 && errno == EINTR) continue;
      break;  // a read that cannot succeed: pace by sleeping below
    }
  }
  // Without a working descriptor: sleep to the next period boundary, missed ones collapse.
  const timespec period = PeriodTime(period_ > 0 ? period_ : 1);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!armed_) {
    next_wake_ = now;
    AddTo(&next_wake_, period);
  }
  if (Before(now, next_wake_)) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_wake_, nullptr) == EINTR) {
    }
  }
  // The clock is read again because the sleep took time. With a 100 ms period, a deadline of 1000
  // ms and a clock of 1250 ms, the deadline steps through 1100 and 1200 to 1300.
  clock_gettime(CLOCK_MONOTONIC, &now);
  while (!Before(now, next_wake_)) AddTo(&next_wake_, period);
}

time_t TimeWorker::str2stamp(const char* text, const char* format) {
  std::tm tm{};
  tm.tm_isdst = 0;
  std::istringstream in(text != nullptr ? text : "");
  in >> std::get_time(&tm, format);
  if (in.fail()) return -1;
  return mktime(&tm);
}

std::string TimeWorker::stamp2str(time_t stamp, const char* format) {
  std::tm* tm = localtime(&stamp);
  if (tm == nullptr) return std::string();
  std::ostringstream out;
  out << std::put_time(tm, format);
  return out.str();
}

// Text that does not parse yields the stamp -1, just before the epoch, so it counts as expired for
// any ordinary limit.
bool TimeWorker::TimeIsExpired(const char* text, int64_t seconds) {
  return TimeIsExpired(str2stamp(text, kSnapshotFormat), seconds);
}

bool TimeWorker::TimeIsExpired(time_t stamp, int64_t seconds) {
  return static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(stamp) > seconds;
}
