// NavExec: the task state, cancelling, and turning a goal's error status into the task result.
#include <chrono>
#include <thread>

#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/tasks/nav_exec.h"
#include "nav_exec_store.h"

using BT::NodeStatus;
using nav_store::Int;
using nav_store::SetInt;

namespace {

constexpr int kUndockFailed = 0xA343;
constexpr int kDockFailed = 0xA345;
constexpr int kBatteryLow = 0xA302;

}  // namespace

// Leaves the store as after a good end. kNoError, not just code 0, matters here:
// HandleCheckingException takes it as nothing to handle.
NodeStatus NavExec::TaskNavEnd() {
  SetInt("TaskInfo", "Tasking", 0);
  SetInt("TaskInfo", "ErrorCode", 0);
  SetInt("TaskInfo", "ErrorStatus", kNoError);
  return NodeStatus::SUCCESS;
}

// Only asks for the stop; the task still counts as running until another node sets Tasking to 0,
// which WaitForIdle polls for. With no task the store stays untouched, so no stop request is left
// for a later goal.
NodeStatus NavExec::SetNavCanceled() {
  if (Int("TaskInfo", "Tasking") != 0) {
    SetInt("StopNav", "StopState", 1);
    DoingWorker::SetNavAbnormalStatus(kCancelled);
  }
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::WaitForIdle() {
  // At shut-down the task's own tree ends the task; this one need not wait for it.
  if (Int("TaskInfo", "Tasking") != 0 && CleanHandler::run_loop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return NodeStatus::RUNNING;
  }
  // Withdraws the request raised by SetNavCanceled once the wait is over.
  SetInt("StopNav", "StopState", 0);
  return NodeStatus::SUCCESS;
}

// SUCCESS means the stand request is ignored, which holds for states 1 and 5 only; FAILURE lets
// the standing go ahead.
NodeStatus NavExec::CanIngoreStop() {
  const int32_t state = Int("TaskInfo", "Tasking");
  switch (state) {
    case 1:
      DoingWorker::logger_->info("退出充电中，忽略站立");
      return NodeStatus::SUCCESS;
    case 5:
      DoingWorker::logger_->info("进入充电中，忽略站立");
      return NodeStatus::SUCCESS;
    case 0:
      DoingWorker::logger_->info("空闲状态，执行站立");
      return NodeStatus::FAILURE;
    case 2:
      DoingWorker::logger_->info("导航任务准备中，停止任务, 执行站立");
      return NodeStatus::FAILURE;
    case 3:
    case 4:
      // Turns 3 into 4 and leaves 4 as it is. The state was read beforehand, so the log still
      // names the old one.
      SetInt("TaskInfo", "Tasking", 4);
      DoingWorker::logger_->info("导航任务执行中，停止任务 %d, 执行站立", state);
      return NodeStatus::FAILURE;
    case 255:
      DoingWorker::logger_->info("导航任务暂停中，停止任务, 执行站立");
      SetInt("TaskInfo", "Tasking", 4);
      return NodeStatus::FAILURE;
    default:
      DoingWorker::logger_->info("其他状态 %d，执行站立", state);
      return NodeStatus::FAILURE;
  }
}

// SUCCESS skips the error handling. An error outside the four listed is skipped only while
// ChargeState is non-zero, and a low battery in TaskInfo overrules both: 0xA343 in Tasking with
// 0xA302 in TaskInfo gives FAILURE.
NodeStatus NavExec::CanIgnoreAction() {
  const int32_t error = Int("Tasking", "ErrorStatus");
  const int32_t docking = Int("CallState", "ChargeState");
  const bool ignorable = error == kUndockFailed || error == kDockFailed || error == kNoError || error == 0;
  if (!ignorable && docking == 0) return NodeStatus::FAILURE;
  if (Int("TaskInfo", "ErrorStatus") == kBatteryLow) return NodeStatus::FAILURE;
  DoingWorker::logger_->info("忽略异常处理");
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::HandleCheckingException() {
  const int32_t status = Int("TaskInfo", "ErrorStatus");
  if (status == kNoError || status == kCancelled) return NodeStatus::FAILURE;
  SetInt("TaskInfo", "ErrorCode", 1);
  return NodeStatus::SUCCESS;
}

NodeStatus NavExec::HandleNavingException() {
  const int32_t error = Int("Tasking", "ErrorStatus");
  if (error == kNoError || error == kCancelled || error == 0) return NodeStatus::FAILURE;
  DoingWorker::ros_worker_->CancelGoal();
  SetInt("TaskInfo", "ErrorCode", 1);
  SetInt("TaskInfo", "ErrorStatus", error);
  // Cleared after the code and status, because each SetInt is a separate update: a tree in
  // WaitForIdle may go on as soon as it reads 0.
  SetInt("TaskInfo", "Tasking", 0);
  return NodeStatus::SUCCESS;
}

// Code 2 tells a cancelled task from a failed one, which gets code 1.
NodeStatus NavExec::HandleNavingCanceled() {
  if (Int("Tasking", "ErrorStatus") != kCancelled) return NodeStatus::FAILURE;
  SetInt("TaskInfo", "ErrorCode", 2);
  SetInt("TaskInfo", "ErrorStatus", kCancelled);
  DoingWorker::logger_->warn(static_cast<uint16_t>(kCancelled), "导航任务被中止");
  SetInt("TaskInfo", "Tasking", 0);
  SetInt("StopNav", "StopState", 0);
  return NodeStatus::SUCCESS;
}
