// The watchdog's judgement of a wake-up, and its thread's end at stop.
#include <gtest/gtest.h>

#include <thread>

#include "bridge_fixture.h"
#include "mission_server/bridge/module_listener.h"
#include "mission_server/core/clean_handler.h"

namespace {

using Clock = std::chrono::system_clock;
using F = ModuleListener::Finding;

TEST(ModuleListener, JudgesClockAndLocalization) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    int elapsed_ms;
    int localization;
    F finding;
    int deviation;
  };
  const Case cases[] = {{250, 0, F::kClockJump, 150}, {130, 0, F::kNone, 0},   {131, 1, F::kClockJump, 31},
                        {-1000, 0, F::kClockBack, -1100}, {100, 1, F::kLocalizationNan, 0},
                        {100, 0, F::kNone, 0},         {250, 1, F::kClockJump, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    auto tick = ModuleListener::Judge(t0, t0 + std::chrono::milliseconds(c.elapsed_ms), c.localization);
    EXPECT_EQ(tick.finding, c.finding);
    if (c.finding != F::kLocalizationNan && c.finding != F::kNone) EXPECT_EQ(tick.deviation_ms, c.deviation);
  }
}

TEST(ModuleListener, ThreadEndsAtStop) {
  BridgeConf conf;
  auto listener = std::make_unique<ModuleListener>(conf.store.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  CleanHandler::run_loop = false;
  listener.reset();  // joins: returns once the thread has seen the stop
  CleanHandler::run_loop = true;
}

}  // namespace
