// How one variant of the socket helpers behaves where the variants differ. Each variant file
// defines Close, Readn and Writen as one line over the shared loops below.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct ReadPolicy {
  int idle_budget;              // EAGAIN/EINTR in a row, 1 ms apart, before the count so far is returned
  bool end_of_stream_is_error;  // end of stream: -1 (true) or the count so far (false)
  const char* error_text;       // perror text for any other failure; nullptr: silent
  ssize_t error_result;
};

struct WritePolicy {
  int retry_budget;              // EAGAIN/EINTR retries allowed, at once, without sleeping
  bool budget_per_progress;      // the budget is given back after every write that moved bytes
  bool exhausted_returns_count;  // a spent budget returns the count so far (true) or -1 (false)
  const char* error_text;        // perror text for any other failure
  ssize_t error_result;
  const char* zero_write_text;   // nullptr: a write of 0 bytes is repeated; else -1 with this text
};

ssize_t ReadExactly(int fd, char* buffer, size_t count, const ReadPolicy& policy);
ssize_t WriteExactly(int fd, const char* data, size_t count, const WritePolicy& policy);
// close(); forgets the descriptor's read-ahead bytes. A failure prints "close error" and either
// ends the process with status 1 or returns -1.
int CloseDescriptor(int fd, bool exit_on_failure);
