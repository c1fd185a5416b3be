// The mission server's block transfers over non-blocking sockets.
#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include "shared/socket_helpers.h"

ssize_t Readn(int fd, char* buffer, size_t count) {
  int idle_budget = 1000;
  size_t remaining = count;
  char* p = buffer;
  while (remaining > 0) {
    ssize_t n = read(fd, p, remaining);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        usleep(1000);
        if (--idle_budget == 0) return static_cast<ssize_t>(count - remaining);
        continue;
      }
      perror("mission_server read error");
      return -2;
    }
    if (n == 0) return -1;  // peer closed, whatever came before
    p += n;
    remaining -= static_cast<size_t>(n);
    idle_budget = 1000;
  }
  return static_cast<ssize_t>(count);
}

ssize_t Writen(int fd, const char* data, size_t count) {
  int retry_budget = 100;
  size_t remaining = count;
  const char* p = data;
  while (remaining > 0) {
    ssize_t n = write(fd, p, remaining);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (retry_budget == 0) return static_cast<ssize_t>(count - remaining);
        --retry_budget;
        continue;
      }
      perror("mission_server write error");
      return -2;
    }
    if (n == 0) {
      perror("mission_serverwrite error");
      return -1;
    }
    p += n;
    remaining -= static_cast<size_t>(n);
    retry_budget = 100;
  }
  return static_cast<ssize_t>(count);
}
