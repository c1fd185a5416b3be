// The grid exporter's variants of the socket helpers; the other helpers are the shared ones of
// shared/socket_helpers.h.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace grid_wrap {

// connect, waiting at most timeout_ms for the peer; on failure "connect error" through perror
// and -1 (the process goes on).
int Connect(int fd, const struct sockaddr* addr, socklen_t len, int timeout_ms);
// Reads count bytes: count, fewer when the peer closes, -1 on an error. A refused read (EAGAIN)
// is retried after 1 us until limit_ms have passed, then the bytes so far are returned.
ssize_t Readn(int fd, void* buffer, size_t count, int limit_ms);
// Writes count bytes: count, or -1 on an error ("write error" through perror). A refused write
// (EAGAIN, also the end of a send time-out) prints "errno == EAGAIN" and is retried after 10 us
// until limit_ms have passed, then -1.
ssize_t Writen(int fd, const void* data, size_t count, int limit_ms);

}  // namespace grid_wrap
