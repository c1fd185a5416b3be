/*
 * Passes received datagrams to the handler until told to stop, and slows down when failures follow
 * one another. Three failures in a row are each reported, with a pause after the second and the
 * third.
 */
#include "receive_loop.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

void PauseWhile(const std::function<bool()>& keep_going, std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds kSlice(100);
  const auto end = std::chrono::steady_clock::now() + pause;
  while (keep_going()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Sleeping at most 100 ms at a time lets a stop request end a long pause early.
    std::this_thread::sleep_for(std::min(left, kSlice));
  }
}

}  // namespace

void RunReceiveLoop(const ReceiveSteps& steps, std::chrono::milliseconds pause) {
  char buffer[1024];
  bool failed_before = false;
  while (steps.keep_going()) {
    const int received = steps.receive(buffer, sizeof(buffer));
    if (received >= 0) {
      failed_before = false;
      steps.handle(buffer, received);
      continue;
    }
    // Saved before failed() runs, since logging there may overwrite errno.
    const int error = errno;
    steps.failed(error);
    if (failed_before) PauseWhile(steps.keep_going, pause);
    failed_before = true;
  }
}
