// One epoll set; every registration carries a Task as its user data.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

class Epoller {
 public:
  static constexpr int kMaxEvents = 10;
  static constexpr int kWaitMs = 10000;

  // Creates the epoll set (close-on-exec). A set that cannot be created ends the program with
  // "epoll_create error" and exit status 1: the server would have nothing to wait on.
  explicit Epoller(int size_hint);
  ~Epoller();
  Epoller(const Epoller&) = delete;
  Epoller& operator=(const Epoller&) = delete;

  // Registration changes print "epoll_ctl add|modify|delete" with the system error on failure.
  void AddEvent(int fd, uint32_t events, void* task);
  void ModifyEvent(int fd, uint32_t events, void* task);
  void DeleteEvent(int fd, uint32_t events, void* task);
  // Adds O_NONBLOCK; prints "fcntl" on failure. Returns 0 either way.
  static int SetNonBlock(int fd);

  int GetEpfd() const { return epfd_; }
  epoll_event* GetEpollEvent() { return events_; }

  // How long a failed wait (other than an interrupted one) pauses before it returns.
  static constexpr int kFailedWaitPauseMs = 1000;

  // Waits for up to kMaxEvents events into the event array: their count, 0 on a time-out, -1 on
  // an error. An error other than EINTR is printed ("epoll_wait") and pauses kFailedWaitPauseMs,
  // so that a loop around a broken set does not spin.
  int Wait(int timeout_ms);
  // Wait(kWaitMs) and runs the Task of each event; the count of events.
  int WaitAndDispatch();
  // WaitAndDispatch for ever.
  [[noreturn]] void RunLoop();

 private:
  void Control(int op, int fd, uint32_t events, void* task, const char* failure_text);

  epoll_event* events_;
  int epfd_;
};
