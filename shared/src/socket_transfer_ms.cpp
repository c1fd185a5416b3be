// The mission server's block transfers over non-blocking sockets, and its Close.
#include "shared/socket_helpers.h"
#include "socket_transfer_policy.h"

namespace {
// About 1 s without progress; the peer closing is an error, whatever came before.
constexpr ReadPolicy kRead{1000, true, "mission_server read error", -2};
// 100 refusals in a row give a short count.
constexpr WritePolicy kWrite{100, true, true, "mission_server write error", -2, "mission_serverwrite error"};
}  // namespace

int Close(int fd) { return CloseDescriptor(fd, true); }

ssize_t Readn(int fd, char* buffer, size_t count) { return ReadExactly(fd, buffer, count, kRead); }

ssize_t Writen(int fd, const char* data, size_t count) { return WriteExactly(fd, data, count, kWrite); }
