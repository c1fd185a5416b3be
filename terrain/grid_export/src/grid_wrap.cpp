/*
 * Puts time limits on connecting, reading and writing a descriptor. Connect makes the descriptor
 * non-blocking for the attempt, waits for the outcome with poll and then restores the flags. Readn
 * and Writen loop over partial transfers and look at the clock only when a call reports EAGAIN, so
 * their limit needs a descriptor that can do so, through O_NONBLOCK or a socket timeout.
 */
#include "grid_export/grid_wrap.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace grid_wrap {

namespace {

using Clock = std::chrono::steady_clock;

bool Expired(Clock::time_point start, int limit_ms) {
  return Clock::now() - start >= std::chrono::milliseconds(limit_ms);
}

// The outcome of a non-blocking connect once the socket is writable or the time is up.
int FinishConnect(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (n < 0) return -1;
  int error = 0;
  socklen_t len = sizeof(error);
  // A refused connect also wakes poll, so writable does not yet mean connected. SO_ERROR holds the
  // real result, which goes into errno as a blocking connect would have left it.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

int Connect(int fd, const struct sockaddr* addr, socklen_t len, int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int n = connect(fd, addr, len);
  if (n < 0 && errno == EINPROGRESS) n = FinishConnect(fd, timeout_ms);
  // Restoring the flags may change errno, so the connect's reason is kept aside for perror and the
  // caller.
  const int saved = errno;
  fcntl(fd, F_SETFL, flags);
  if (n < 0) {
    errno = saved;
    perror("connect error");
    return -1;
  }
  return 0;
}

ssize_t Readn(int fd, void* buffer, size_t count, int limit_ms) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  const auto start = Clock::now();
  while (done < count) {
    const ssize_t n = read(fd, p + done, count - done);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (Expired(start, limit_ms)) break;
      usleep(1);
      continue;
    }
    // End of stream gives a short count, as does the time limit: 10 of 16 bytes return 10, not -1.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t Writen(int fd, const void* data, size_t count, int limit_ms) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  const auto start = Clock::now();
  while (done < count) {
    const ssize_t n = write(fd, p + done, count - done);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        perror("write error");
        return -1;
      }
      std::printf("errno == EAGAIN\n");
      std::fflush(stdout);
      if (Expired(start, limit_ms)) return -1;
      usleep(10);
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace grid_wrap
