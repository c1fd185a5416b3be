// The epoll wrapper on real descriptors, the periodic timer and the time texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "mission_server/core/epoller.h"
#include "mission_server/core/pthread_pool.h"
#include "mission_server/core/timer_worker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Lowers the descriptor limit to what is open now, so that the next descriptor cannot be made.
struct NoMoreDescriptors {
  rlimit old{};
  NoMoreDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // With 0 to 6 open the probe is 7, and a limit of 7 rules out 7 and everything higher. Only
    // the soft limit is lowered, so the destructor can raise it again.
    int probe = dup(0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    close(probe);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &old); }
};

TEST(Epoller, DispatchesTheTaskOfAReadyDescriptor) {
  Epoller ep(100);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Static because the task takes a plain function, and a lambda used as one cannot capture a
  // local.
  static int seen = -1;
  Task task([](void* arg) -> void* {
    seen = *static_cast<int*>(arg);
    return nullptr;
  }, &fds[0], fds[0]);
  ep.AddEvent(fds[0], EPOLLIN, &task);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(ep.WaitAndDispatch(), 1);
  EXPECT_EQ(seen, fds[0]);
  ep.DeleteEvent(fds[0], EPOLLIN, &task);
  close(fds[0]);
  close(fds[1]);
}

TEST(Epoller, RegistrationFailuresArePrinted) {
  Epoller ep(100);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Task task;
  ep.AddEvent(fds[0], EPOLLIN, &task);
  // Capture starts after the first, successful registration, so the text holds only the three
  // failures: a descriptor added twice, one modified without having been added, and one already
  // closed. SetNonBlock still returns 0 for the last.
  testing::internal::CaptureStderr();
  ep.AddEvent(fds[0], EPOLLIN, &task);
  ep.ModifyEvent(fds[1], EPOLLOUT, &task);
  close(fds[1]);
  EXPECT_EQ(Epoller::SetNonBlock(fds[1]), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("epoll_ctl add: File exists"), std::string::npos) << err;
  EXPECT_NE(err.find("epoll_ctl modify: No such file or directory"), std::string::npos) << err;
  EXPECT_NE(err.find("fcntl: Bad file descriptor"), std::string::npos) << err;
  close(fds[0]);
}

TEST(Epoller, AFailingWaitPausesInsteadOfSpinning) {
  Epoller ep(100);
  // The set's descriptor becomes something epoll cannot wait on.
  const int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  // The number stays the same but now refers to /dev/null, so each epoll wait on it fails at once.
  ASSERT_EQ(dup2(null, ep.GetEpfd()), ep.GetEpfd());
  close(null);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ep.Wait(0), -1);
  EXPECT_EQ(ep.Wait(0), -1);
  // The waits have a timeout of 0, so the elapsed time can only come from the pause after each
  // failure. The 50 ms are slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * Epoller::kFailedWaitPauseMs - 50));
}

TEST(EpollerDeathTest, ASetThatCannotBeMadeEndsTheProgram) {
  // The threadsafe style runs the test program anew for the child, and the lowered descriptor
  // limit stays in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoMoreDescriptors limit;
        Epoller ep(100);
      },
      ::testing::ExitedWithCode(1), "epoll_create error");
}

TEST(TimerWorker, PeriodSplitsIntoSecondsAndNanoseconds) {
  timespec t = TimerWorker::PeriodTime(1500);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_nsec, 500000000L);
}

TEST(TimerWorker, WakesPerPeriodAndCollapsesMissedOnes) {
  TimerWorker timer(100);
  timer.TimerStop();  // before any start: nothing
  EXPECT_EQ(timer.descriptor(), -1);
  auto start = Clock::now();
  timer.TimerStart();
  const int fd = timer.descriptor();
  timer.TimerStart();
  EXPECT_EQ(timer.descriptor(), fd);  // one descriptor
  timer.WaitForTimerInterrupt();
  EXPECT_GE(MsSince(start), 95.0);
  // From the start, the first wait ends near 100 ms and the sleep near 450 ms, past the periods at
  // 200, 300 and 400. Those three collapse into one wake-up, so the second wait returns at once
  // and the third ends near 500 ms. If they were queued instead, the third would return too early
  // for the last check.
  std::this_thread::sleep_for(350ms);
  auto t = Clock::now();
  timer.WaitForTimerInterrupt();  // missed periods: at once
  EXPECT_LT(MsSince(t), 60.0);
  timer.WaitForTimerInterrupt();  // then the next period
  EXPECT_GE(MsSince(start), 495.0);
}

TEST(TimerWorker, WithoutADescriptorItStillPaces) {
  TimerWorker timer(50);
  testing::internal::CaptureStderr();
  {
    // Capture is set up before the limit drops and read after this scope has restored it, because
    // capturing needs descriptors of its own.
    NoMoreDescriptors limit;
    timer.TimerStart();
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("timerfd_create error"), std::string::npos);
  EXPECT_EQ(timer.descriptor(), -1);
  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) timer.WaitForTimerInterrupt();
  // Four periods of 50 ms make 200 ms; the lower bound leaves room for timing.
  EXPECT_GE(MsSince(start), 150.0);  // no busy loop
}

TEST(TimeWorker, TextsAndStamps) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = 0;
  EXPECT_EQ(TimeWorker::str2stamp("20240131_235959", "%Y%m%d_%H%M%S"), mktime(&tm));
  // Text that does not match the format gives -1.
  EXPECT_EQ(TimeWorker::str2stamp("20240131_235959", "%Y-%m-%d"), -1);
  EXPECT_EQ(TimeWorker::stamp2str(TimeWorker::str2stamp("20240131_235959", "%Y%m%d_%H%M%S"), "%Y%m%d_%H%M%S"),
            "20240131_235959");

  const time_t now = time(nullptr);
  // The limit of 604800 seconds is seven days, so stamps eight and six days old fall on either
  // side of it. Text that is not a stamp counts as expired.
  const std::string eight = TimeWorker::stamp2str(now - 8 * 86400, TimeWorker::kSnapshotFormat);
  const std::string six = TimeWorker::stamp2str(now - 6 * 86400, TimeWorker::kSnapshotFormat);
  EXPECT_TRUE(TimeWorker::TimeIsExpired(eight.c_str(), 604800));
  EXPECT_FALSE(TimeWorker::TimeIsExpired(six.c_str(), 604800));
  EXPECT_TRUE(TimeWorker::TimeIsExpired("abc", 604800));
}

}  // namespace
