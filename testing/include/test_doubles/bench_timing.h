// Wall-clock timing for the benchmark programs: time per call of a loop, and time since a start.
#pragma once

#include <chrono>

namespace test_doubles {

using BenchClock = std::chrono::steady_clock;

inline double MillisSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

inline double SecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Milliseconds per call of f(k) over k = 0 .. calls - 1 (calls must be at least 1).
template <class F>
double MillisPerCall(int calls, F&& f) {
  const auto start = BenchClock::now();
  for (int k = 0; k < calls; ++k) f(k);
  return MillisSince(start) / calls;
}

}  // namespace test_doubles
