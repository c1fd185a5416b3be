/*
 * Wraps one epoll set whose entries carry a Task pointer: registering a descriptor stores the
 * pointer with it, and WaitAndDispatch gets it back and runs the task on the waiting thread. Tasks
 * are borrowed and not deleted here, so each must outlive its registration. A failed registration
 * is only printed, and the caller gets no result.
 */
#include "mission_server/core/epoller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mission_server/core/pthread_pool.h"
#include "shared/socket_helpers.h"

// Linux ignores the size but rejects one that is not positive, hence the 1.
Epoller::Epoller(int size_hint) : events_(nullptr), epfd_(epoll_create(size_hint > 0 ? size_hint : 1)) {
  if (epfd_ < 0) perr_exit("epoll_create error");
  fcntl(epfd_, F_SETFD, FD_CLOEXEC);
  events_ = new epoll_event[kMaxEvents];
  memset(events_, 0, sizeof(epoll_event) * kMaxEvents);
}

Epoller::~Epoller() {
  delete[] events_;
  if (epfd_ >= 0) Close(epfd_);
}

void Epoller::Control(int op, int fd, uint32_t events, void* task, const char* failure_text) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = task;
  if (epoll_ctl(epfd_, op, fd, &ev) < 0) perror(failure_text);
}

void Epoller::AddEvent(int fd, uint32_t events, void* task) {
  Control(EPOLL_CTL_ADD, fd, events, task, "epoll_ctl add");
}

void Epoller::ModifyEvent(int fd, uint32_t events, void* task) {
  Control(EPOLL_CTL_MOD, fd, events, task, "epoll_ctl modify");
}

void Epoller::DeleteEvent(int fd, uint32_t events, void* task) {
  Control(EPOLL_CTL_DEL, fd, events, task, "epoll_ctl delete");
}

int Epoller::SetNonBlock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("fcntl");
    return 0;
  }
  return 0;
}

int Epoller::Wait(int timeout_ms) {
  const int n = epoll_wait(epfd_, events_, kMaxEvents, timeout_ms);
  if (n < 0 && errno != EINTR) {
    // A broken set fails every wait at once: pause rather than spin on it.
    const int error = errno;
    perror("epoll_wait");
    usleep(kFailedWaitPauseMs * 1000);
    // perror and usleep may change errno, which the caller can still want after the -1.
    errno = error;
  }
  return n;
}

int Epoller::WaitAndDispatch() {
  int n = Wait(kWaitMs);
  // A timeout (0) or a failed wait (-1) runs no task.
  for (int i = 0; i < n; ++i) {
    auto* task = static_cast<Task*>(events_[i].data.ptr);
    if (task != nullptr && task->function != nullptr) task->function(task->arg);
  }
  return n;
}

void Epoller::RunLoop() {
  for (;;) WaitAndDispatch();
}
