#include "mission_server/bridge/module_listener.h"

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/timer_worker.h"

namespace {

constexpr int kPeriodMs = 100;
// A wake-up up to 30 ms late is ordinary scheduling, not a clock jump.
constexpr int64_t kJumpLimitMs = 130;

}  // namespace

ModuleListener::ModuleListener(DataWorker* store) : store_(store), logger_(new ZtLogger("Daemon")), timer_(new TimerWorker(kPeriodMs)) {
  started_ = pthread_create(&thread_, nullptr, &ModuleListener::ModuleHandle, this) == 0;
  if (!started_) logger_->error("看门狗线程启动失败");
}

ModuleListener::~ModuleListener() {
  if (started_) pthread_join(thread_, nullptr);
  delete logger_;
  delete timer_;
}

ModuleListener::Tick ModuleListener::Judge(std::chrono::system_clock::time_point previous,
                                           std::chrono::system_clock::time_point now, int32_t localization_state) {
  Tick tick;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - previous).count();
  if (now < previous) {
    tick.finding = Finding::kClockBack;
    tick.deviation_ms = static_cast<int>(elapsed - kPeriodMs);
  } else if (elapsed > kJumpLimitMs) {
    tick.finding = Finding::kClockJump;
    tick.deviation_ms = static_cast<int>(elapsed - kPeriodMs);
  } else if (localization_state == 1) {
    tick.finding = Finding::kLocalizationNan;
  }
  return tick;
}

void* ModuleListener::ModuleHandle(void* listener) {
  auto* self = static_cast<ModuleListener*>(listener);
  self->timer_->TimerStart();
  auto previous = std::chrono::system_clock::now();
  while (CleanHandler::run_loop) {
    self->timer_->WaitForTimerInterrupt();
    const auto now = std::chrono::system_clock::now();
    const int32_t localization = self->store_->GetData("PerceptionStateInfo", "LocalizationState").i;
    const Tick tick = Judge(previous, now, localization);
    switch (tick.finding) {
      case Finding::kClockBack: self->logger_->error("时间回溯 %d ms", tick.deviation_ms); break;
      case Finding::kClockJump: self->logger_->error("时间跳变 %d ms", tick.deviation_ms); break;
      case Finding::kLocalizationNan: self->logger_->error("定位nan"); break;
      case Finding::kNone: break;
    }
    previous = now;
  }
  return nullptr;
}
