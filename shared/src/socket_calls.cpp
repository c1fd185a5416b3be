// The set calls and plain transfers shared by every variant of the socket helpers.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shared/socket_helpers.h"

void perr_exit(const char* text) {
  perror(text);
  exit(1);
}

int Socket(int family, int type, int protocol) {
  int fd = socket(family, type, protocol);
  if (fd < 0) perr_exit("socket error");
  return fd;
}

int Bind(int fd, const struct sockaddr* addr, socklen_t len) {
  int n = bind(fd, addr, len);
  if (n < 0) perr_exit("bind error");
  return n;
}

int Listen(int fd, int backlog) {
  int n = listen(fd, backlog);
  if (n < 0) perr_exit("listen error");
  return n;
}

int Accept(int fd, struct sockaddr* addr, socklen_t* len) {
  for (;;) {
    int n = accept(fd, addr, len);
    if (n >= 0) return n;
    if (errno != ECONNABORTED && errno != EINTR) perr_exit("accept error");
  }
}

int Connect(int fd, const struct sockaddr* addr, socklen_t len) {
  int n = connect(fd, addr, len);
  if (n < 0) perr_exit("connect error");
  return n;
}

int Close(int fd) {
  int n = close(fd);
  if (n == -1) perr_exit("close error");
  return n;
}

ssize_t Read(int fd, void* buffer, size_t count) {
  for (;;) {
    ssize_t n = read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
  }
}

ssize_t Write(int fd, const void* data, size_t count) {
  for (;;) {
    ssize_t n = write(fd, data, count);
    if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
  }
}

bool check_connection(int fd) {
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

namespace {
// One line reader for the whole process: one descriptor and one thread at a time.
char g_read_buf[100];
ssize_t g_read_count = 0;
char* g_read_ptr = g_read_buf;
}  // namespace

ssize_t my_read(int fd, char* out) {
  if (g_read_count <= 0) {
    for (;;) {
      g_read_count = read(fd, g_read_buf, sizeof(g_read_buf));
      if (g_read_count >= 0) break;
      if (errno != EINTR) { g_read_count = 0; return -1; }
    }
    if (g_read_count == 0) return 0;
    g_read_ptr = g_read_buf;
  }
  --g_read_count;
  *out = *g_read_ptr++;
  return 1;
}

ssize_t Readline(int fd, void* buffer, size_t size) {
  if (size == 0) return 0;
  char* p = static_cast<char*>(buffer);
  size_t n = 1;
  for (; n < size; ++n) {
    char c;
    ssize_t rc = my_read(fd, &c);
    if (rc == 1) {
      *p++ = c;
      if (c == '\n') { ++n; break; }
    } else if (rc == 0) {
      *p = 0;
      return static_cast<ssize_t>(n - 1);
    } else {
      return -1;
    }
  }
  *p = 0;
  return static_cast<ssize_t>(n - 1);
}
