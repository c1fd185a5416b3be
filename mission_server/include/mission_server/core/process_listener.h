// Keeps a piece of work running in a child process: forks a child that runs the entry function,
// and forks a new one whenever a child ends.
#pragma once

#include <sys/types.h>

#include <chrono>

class ProcessListener {
 public:
  using Entry = void (*)(int argc, char** argv);
  using ForkCall = pid_t (*)();

  explicit ProcessListener(Entry entry);
  // fork_call and pass (the pause between supervision passes, 3 s) can be chosen for tests.
  ProcessListener(Entry entry, ForkCall fork_call, std::chrono::milliseconds pass);

  // Forks: the child runs the entry and exits with status 0; the parent gets the child's id, or -1
  // (logged) when the fork failed.
  pid_t StartExec(int argc, char** argv);
  // Supervises for ever: collects an ended child, or retries a failed fork, once per pass.
  [[noreturn]] void Start(int argc, char** argv);

 private:
  Entry entry_;
  ForkCall fork_call_;
  std::chrono::milliseconds pass_;
};
