// The launcher's receive loop, apart from its socket and its handling, so that its pacing of
// failed receives can be shown on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

struct ReceiveSteps {
  std::function<bool()> keep_going;                    // tested before every receive
  std::function<int(char*, std::size_t)> receive;      // byte count, or -1 with errno set
  std::function<void(const char*, int)> handle;        // one datagram and its length
  std::function<void(int)> failed;                     // a failed receive and its errno
};

// Receives datagrams into a 1024-byte buffer one after another while keep_going() holds. A
// failed receive is reported and retried at once; one that follows a failed receive waits
// `pause` first (ended early when keep_going() turns false), so a socket that keeps failing does
// not spin.
void RunReceiveLoop(const ReceiveSteps& steps, std::chrono::milliseconds pause);
