// NavExec: switching the localisation module's relocation on and off, and reading its result.
#include <atomic>
#include <chrono>
#include <thread>

#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/run_pause.h"
#include "mission_server/tasks/nav_exec.h"
#include "nav_exec_store.h"

using BT::NodeStatus;
using nav_store::Int;
using nav_store::SetInt;

namespace {

// One navigation task runs at a time; the trees of every connection share these.
std::atomic<int> start_times{NavExec::kRelocationBudget};
std::atomic<int> stop_times{NavExec::kRelocationBudget};

constexpr int kStatusIdle = 0;
constexpr int kStatusFinished = 1;
constexpr int kStatusFailed = 2;
constexpr int kStatusNeedsWalking = 5;

// One tick of a switch. A fresh report (taken and cleared in one step) is needed to see the
// module in the wanted state; a spent budget fails the tick before the status is looked at. A
// start is never taken for done without a report (a module that never reports has not started);
// a stop without a fresh report is done when the last report was "not running".
NodeStatus Switch(std::atomic<int>& budget, bool start, const char* failure) {
  const bool fresh = DoingWorker::data_worker_->CompareAndUpdate("Relocation", "CallbackStatus", 1, 0);
  const int32_t status = Int("Relocation", "Status");
  const bool wanted = start ? status != kStatusIdle : status == kStatusIdle;
  if (!fresh && !start && wanted) return NodeStatus::SUCCESS;
  if (budget.load() <= 0) {
    budget = NavExec::kRelocationBudget;
    DoingWorker::SetNavAbnormalStatus(NavExec::kRelocationFailed);
    DoingWorker::logger_->warn("%s", failure);
    return NodeStatus::FAILURE;
  }
  if (fresh && wanted) {
    budget = NavExec::kRelocationBudget;
    return NodeStatus::SUCCESS;
  }
  --budget;
  DoingWorker::ros_worker_->CallRelocation(start ? 1 : 0);
  PauseWhileRunning(std::chrono::seconds(1));
  return NodeStatus::RUNNING;
}

}  // namespace

void NavExec::ResetRelocationBudgets() {
  start_times = kRelocationBudget;
  stop_times = kRelocationBudget;
}
int NavExec::start_budget() { return start_times.load(); }
int NavExec::stop_budget() { return stop_times.load(); }

NodeStatus NavExec::StartRelocation() { return Switch(start_times, true, "开启重定位失败"); }
NodeStatus NavExec::StopRelocation() { return Switch(stop_times, false, "关闭重定位失败"); }

NodeStatus NavExec::IsRelocationOver() {
  const int32_t status = Int("Relocation", "Status");
  if (status != kStatusFinished && status != kStatusFailed) return NodeStatus::FAILURE;
  DoingWorker::logger_->info("重定位结束");
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::IsRelocationRunning() {
  return Int("Relocation", "Status") != kStatusIdle ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

NodeStatus NavExec::NeedGoingRelocation() {
  if (Int("Relocation", "Status") != kStatusNeedsWalking) return NodeStatus::FAILURE;
  if (Int("Tasking", "Gait") == 0) SetInt("Tasking", "Gait", 2);
  SetInt("Tasking", "NavMode", 1);
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::CheckRelocationStatus() {
  if (Int("Relocation", "Status") != kStatusFailed) return NodeStatus::SUCCESS;
  DoingWorker::SetNavAbnormalStatus(kRelocationFailed);
  DoingWorker::logger_->warn("重定位失败");
  return NodeStatus::FAILURE;
}

NodeStatus NavExec::SetRelocationErrorStatus() {
  DoingWorker::SetNavAbnormalStatus(kRelocationError);
  return NodeStatus::FAILURE;
}
