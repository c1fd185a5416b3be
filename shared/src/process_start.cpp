#include "shared/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace nimb {
namespace {

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
 public:
  // The child's signals go back to their default actions, except those in `keep_ignored`.
  explicit SpawnSetup(const sigset_t& keep_ignored) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&keep_ignored, s) == 1) sigdelset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void OutputTo(int fd) {
    posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, fd, STDERR_FILENO);
  }
  // Returns 0 or the error number; the child keeps only descriptors 0-2.
  int Spawn(const std::vector<std::string>& args, pid_t* pid) {
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(pid, argv[0], &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

void WaitFor(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Reads `fd` until end of file or the deadline; false when the deadline came first.
bool ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string* out) {
  char chunk[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? false : true;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    out->append(chunk, static_cast<size_t>(n));
  }
}

// Waits for `pid` until the deadline; a program still running then is killed and reaped.
void WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, bool in_time, ProgramResult* result) {
  int status = 0;
  while (in_time) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) in_time = false;
    else usleep(2000);
  }
  if (!in_time) {
    kill(pid, SIGKILL);
    WaitFor(pid, &status);
    result->timed_out = true;
    result->term_signal = SIGKILL;
    return;
  }
  if (WIFEXITED(status)) result->exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result->term_signal = WTERMSIG(status);
}

// Runs argv with a time limit; its output is read into the result when `capture`, else it goes
// where this program's goes.
ProgramResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool capture) {
  ProgramResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int out[2] = {-1, -1};
  if (capture && pipe2(out, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  sigset_t none;
  sigemptyset(&none);
  SpawnSetup setup(none);
  if (capture) setup.OutputTo(out[1]);
  pid_t pid = 0;
  const int rc = setup.Spawn(argv, &pid);
  if (capture) close(out[1]);
  if (rc != 0) {
    if (capture) close(out[0]);
    result.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  bool in_time = true;
  if (capture) {
    // A child that closed its output early may still run: wait for it within the same deadline.
    in_time = ReadUntil(out[0], deadline, &result.output);
    close(out[0]);
  }
  WaitUntil(pid, deadline, in_time, &result);
  return result;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return Run(argv, limit, true);
}

ProgramResult RunProgramInPlace(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return Run(argv, limit, false);
}

bool StartDetached(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    *error = "no program given";
    return false;
  }
  // The intermediate child starts the program and leaves at once, so the program is not ours to
  // reap; it reports the spawn result through the pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  sigset_t ignored;
  sigemptyset(&ignored);
  sigaddset(&ignored, SIGINT);
  sigaddset(&ignored, SIGQUIT);
  SpawnSetup setup(ignored);
  const pid_t child = fork();
  if (child < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    close(report[0]);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t job = 0;
    const int rc = setup.Spawn(argv, &job);
    ssize_t ignored_count = write(report[1], &rc, sizeof rc);
    (void)ignored_count;
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  WaitFor(child, &status);
  int rc = -1;
  ssize_t n;
  do {
    n = read(report[0], &rc, sizeof rc);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n != static_cast<ssize_t>(sizeof rc)) {
    *error = "cannot start " + argv[0] + ": the starting process failed";
    return false;
  }
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

}  // namespace nimb
