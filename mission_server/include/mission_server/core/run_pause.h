// A pause of a service loop or a waiting tree node that ends early once the server stops, so that
// shut-down never waits out a long sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "mission_server/core/clean_handler.h"

inline void PauseWhileRunning(std::chrono::steady_clock::duration period) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (CleanHandler::run_loop) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}
