#include "mission_server/core/process_listener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

ProcessListener::ProcessListener(Entry entry) : ProcessListener(entry, ::fork, std::chrono::seconds(3)) {}

ProcessListener::ProcessListener(Entry entry, ForkCall fork_call, std::chrono::milliseconds pass)
    : entry_(entry), fork_call_(fork_call), pass_(pass) {}

pid_t ProcessListener::StartExec(int argc, char** argv) {
  pid_t pid = fork_call_();
  if (pid == 0) {
    entry_(argc, argv);
    // Not exit(): the child has only this thread, and the destructors of libraries that keep
    // worker threads (the logging library's pool) would wait for ever for threads left behind.
    fflush(nullptr);
    _exit(0);
  }
  if (pid < 0) {
    fprintf(stderr, "fork error: %s; the next attempt follows in %lld ms\n", strerror(errno),
            static_cast<long long>(pass_.count()));
    return -1;
  }
  return pid;
}

void ProcessListener::Start(int argc, char** argv) {
  bool child_running = StartExec(argc, argv) > 0;
  for (;;) {
    if (waitpid(-1, nullptr, WNOHANG) > 0) child_running = false;
    // A child that ended, or a fork that failed, is followed by a new attempt.
    if (!child_running) child_running = StartExec(argc, argv) > 0;
    std::this_thread::sleep_for(pass_);
  }
}
