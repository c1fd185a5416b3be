// The set calls and plain transfers shared by every variant of the socket helpers.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "shared/socket_helpers.h"
#include "socket_transfer_policy.h"

// perror reads errno, so call this straight after the failed call, before anything else can change
// it.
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

// A connection that was dropped while queued, or a signal, just leads to another accept; any other
// errno ends the process, EAGAIN on a non-blocking listener included.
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


// A single read, repeated only after a signal: the result can be shorter than `count`, and 0 means
// end of stream.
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

// Reading SO_ERROR also clears it, so a second call can return true after a first returned false.
// An orderly close by the peer sets no error and is not noticed here.
bool check_connection(int fd) {
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

namespace {
// Bytes read ahead by the line reader, kept per descriptor so that two connections never see each
// other's bytes; Close forgets a descriptor's bytes before its number can be reused.
struct ReadAhead {
  char buf[100];
  // Bytes not yet handed out, starting at `ptr`; at 0 the next my_read refills the buffer.
  ssize_t count = 0;
  char* ptr = buf;
};
std::mutex g_read_ahead_mutex;
std::unordered_map<int, ReadAhead> g_read_ahead;

void forgetReadAhead(int fd) {
  std::lock_guard<std::mutex> lock(g_read_ahead_mutex);
  g_read_ahead.erase(fd);
}
}  // namespace

// Calls read, for up to 100 bytes, only when the descriptor's buffer is empty. Bytes waiting there
// are not seen by Read or ReadExactly, which go straight to the descriptor.
ssize_t my_read(int fd, char* out) {
  std::lock_guard<std::mutex> lock(g_read_ahead_mutex);
  ReadAhead& ra = g_read_ahead[fd];
  if (ra.count <= 0) {
    for (;;) {
      ra.count = read(fd, ra.buf, sizeof(ra.buf));
      if (ra.count >= 0) break;
      if (errno != EINTR) { ra.count = 0; return -1; }
    }
    if (ra.count == 0) return 0;
    ra.ptr = ra.buf;
  }
  --ra.count;
  *out = *ra.ptr++;
  return 1;
}

// `n` is one more than the bytes stored, which keeps room for the terminator: "ab\n" with size 10
// returns 3, "abc" with size 3 stores "ab" and returns 2. End of stream returns what was read so
// far; a read failure returns -1 and leaves the buffer unterminated.
ssize_t Readline(int fd, void* buffer, size_t size) {
  if (size == 0) return 0;
  char* p = static_cast<char*>(buffer);
  size_t n = 1;
  for (; n < size; ++n) {
    char c;
    ssize_t rc = my_read(fd, &c);
    if (rc == 1) {
      *p++ = c;
      // The break skips the loop's own increment, so the newline is counted here.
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

int CloseDescriptor(int fd, bool exit_on_failure) {
  forgetReadAhead(fd);
  int n = close(fd);
  if (n == -1) {
    if (exit_on_failure) perr_exit("close error");
    perror("close error");
  }
  return n;
}

ssize_t ReadExactly(int fd, char* buffer, size_t count, const ReadPolicy& policy) {
  int idle_budget = policy.idle_budget;
  size_t remaining = count;
  char* p = buffer;
  while (remaining > 0) {
    ssize_t n = read(fd, p, remaining);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        usleep(1000);
        // Decremented before the test, so a budget of 100 gives up at the 100th refusal in a row;
        // any bytes received restore it.
        if (--idle_budget == 0) return static_cast<ssize_t>(count - remaining);
        continue;
      }
      if (policy.error_text) perror(policy.error_text);
      return policy.error_result;
    }
    // With 6 of 10 bytes received, end of stream gives -1 or 6, depending on the policy.
    if (n == 0) return policy.end_of_stream_is_error ? -1 : static_cast<ssize_t>(count - remaining);
    p += n;
    remaining -= static_cast<size_t>(n);
    idle_budget = policy.idle_budget;
  }
  return static_cast<ssize_t>(count);
}

ssize_t WriteExactly(int fd, const char* data, size_t count, const WritePolicy& policy) {
  int retry_budget = policy.retry_budget;
  size_t remaining = count;
  const char* p = data;
  while (remaining > 0) {
    ssize_t n = write(fd, p, remaining);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Tested before the decrement, so a budget of 100 allows 100 retries and gives up at the
        // 101st refusal.
        if (retry_budget == 0) {
          return policy.exhausted_returns_count ? static_cast<ssize_t>(count - remaining) : -1;
        }
        --retry_budget;
        continue;
      }
      perror(policy.error_text);
      return policy.error_result;
    }
    if (n == 0) {
      if (!policy.zero_write_text) continue;
      perror(policy.zero_write_text);
      return -1;
    }
    p += n;
    remaining -= static_cast<size_t>(n);
    if (policy.budget_per_progress) retry_budget = policy.retry_budget;
  }
  return static_cast<ssize_t>(count);
}
