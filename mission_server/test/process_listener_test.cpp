// The process supervisor in a child process of the test, with a short pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "mission_server/core/process_listener.h"

namespace {

using namespace std::chrono_literals;

std::string g_log;

// Like the logging library linked by every program: a worker thread started before main, which the
// destructor stops and waits for at exit. A forked child has no such thread to wait for.
class ExitWaiter {
 public:
  ExitWaiter() : worker_([this] { Run(); }) {}
  ~ExitWaiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopped_; });
    lock.unlock();
    worker_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_; });
    stopped_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool stopped_ = false;
  std::thread worker_;
};
ExitWaiter g_exit_waiter;

// Each child appends its pid and arguments, then returns (or, with "sleep", waits to be killed).
void Entry(int argc, char** argv) {
  std::ofstream out(g_log, std::ios::app);
  out << getpid();
  for (int i = 0; i < argc; ++i) out << ' ' << argv[i];
  out << '\n';
  out.close();
  if (argc > 1 && std::string(argv[1]) == "sleep") pause();
}

std::vector<std::string> Lines() {
  std::ifstream in(g_log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Runs the supervisor in its own process group and stops the whole group afterwards.
pid_t Supervise(ProcessListener::ForkCall fork_call, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ProcessListener(Entry, fork_call, 100ms).Start(static_cast<int>(args.size()), argv.data());
  }
  setpgid(pid, pid);
  return pid;
}

void Stop(pid_t group) {
  kill(-group, SIGKILL);
  waitpid(group, nullptr, 0);
}

template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

class ProcessListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ms-supervisor.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    g_log = tmpl;
  }
  void TearDown() override { unlink(g_log.c_str()); }
};

TEST_F(ProcessListenerTest, RestartsAChildThatEndsWithItsArguments) {
  pid_t sup = Supervise(::fork, {"prog", "a b", "c"});
  EXPECT_TRUE(Eventually([] { return Lines().size() >= 3; }));
  Stop(sup);
  for (const auto& l : Lines()) EXPECT_NE(l.find(" prog a b c"), std::string::npos) << l;
}

TEST_F(ProcessListenerTest, RestartsAChildKilledByASignal) {
  pid_t sup = Supervise(::fork, {"prog", "sleep"});
  ASSERT_TRUE(Eventually([] { return Lines().size() == 1; }));
  const pid_t child = std::stoi(Lines()[0]);
  kill(child, SIGKILL);
  EXPECT_TRUE(Eventually([] { return Lines().size() == 2; }));
  Stop(sup);
}

// The first two forks fail; the supervisor says so and tries again at its next passes.
pid_t FlakyFork() {
  static int calls = 0;
  if (calls++ < 2) {
    errno = EAGAIN;
    return -1;
  }
  return fork();
}

TEST_F(ProcessListenerTest, AFailedForkIsLoggedAndRetried) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t sup = fork();
  if (sup == 0) {
    setpgid(0, 0);
    dup2(err[1], 2);
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    ProcessListener(Entry, FlakyFork, 100ms).Start(1, argv);
  }
  setpgid(sup, sup);
  close(err[1]);
  EXPECT_TRUE(Eventually([] { return Lines().size() >= 1; }));
  Stop(sup);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  EXPECT_NE(text.find("fork error: Resource temporarily unavailable"), std::string::npos) << text;
}

}  // namespace
