// The block transfers and Close of the supervisor's programs (the multicast node supervisor and
// the programs that carry it).
#include "shared/socket_helpers.h"
#include "socket_transfer_policy.h"

namespace {
// About 100 ms without progress gives the count so far, as does the end of the stream.
constexpr ReadPolicy kRead{100, false, nullptr, -1};
// 10 refusals in all, then -1 without a message; a write of 0 bytes is tried again.
constexpr WritePolicy kWrite{10, false, false, "write error", -1, nullptr};
}  // namespace

// A failed close (a descriptor closed twice, say) is reported, not fatal.
int Close(int fd) { return CloseDescriptor(fd, false); }

ssize_t Readn(int fd, char* buffer, size_t count) { return ReadExactly(fd, buffer, count, kRead); }

ssize_t Writen(int fd, const char* data, size_t count) { return WriteExactly(fd, data, count, kWrite); }
