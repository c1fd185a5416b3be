#include "mission_server/operator/extra_action.h"

#include <ros/ros.h>

#include "mission_server/bridge/call_worker.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/bridge/serial_worker.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/motion/robot_commander.h"

namespace {

void* SpinRos(void*) {
  ros::spin();
  return nullptr;
}

// The order in which the destructor joins the threads.
const ExtraAction::Slot kJoinOrder[] = {
    ExtraAction::kHeartbeat, ExtraAction::kChargeState, ExtraAction::kLauncherState,
    ExtraAction::kRosSpin,   ExtraAction::kLedMonitor,  ExtraAction::kVMapState,
    ExtraAction::kSnapshot,  ExtraAction::kNavStartup};

}  // namespace

ExtraAction::ExtraAction() {
  for (pthread_t& handle : threads_) handle = 0;
  Start(kRosSpin, SpinRos, nullptr);
  const int64_t robot_type = DoingWorker::toml_worker_->RequireInteger(TomlWorker::Doc::kConfig, {"ROBOT_TYPE"});
  if (robot_type == 4 || robot_type == 5) return;
  // In start order: heartbeat, charge-state, app-link and launcher pollers, navigation start-up,
  // LED monitor, snapshot saver. Each service adds its line here as it arrives.
  Start(kHeartbeat, &RobotCommander::SendHeartBeat, nullptr);
  Start(kChargeState, &CallWorker::CallChargeState, DoingWorker::call_worker_);
  Start(kVMapState, &CallWorker::CallVMapState, DoingWorker::call_worker_);
  Start(kLauncherState, &CallWorker::CallLauncherState, DoingWorker::call_worker_);
  Start(kNavStartup, &ROSWorker::RosInit, DoingWorker::ros_worker_);
  Start(kLedMonitor, &SerialWorker::LedMonitor, DoingWorker::serial_worker_);
  Start(kSnapshot, &DataWorker::SaveData, DoingWorker::data_worker_);
}

ExtraAction::~ExtraAction() { JoinAll(); }

void ExtraAction::JoinAll() {
  for (Slot slot : kJoinOrder) {
    if (threads_[slot] == 0 || threads_[slot] == static_cast<pthread_t>(-1)) continue;  // never started, or joined
    pthread_join(threads_[slot], nullptr);
    threads_[slot] = static_cast<pthread_t>(-1);
  }
}

void ExtraAction::Start(Slot slot, void* (*function)(void*), void* argument) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, function, argument) == 0) {
    threads_[slot] = thread;
  } else if (DoingWorker::logger_ != nullptr) {
    // The program goes on without that service; the handle stays 0 and is not joined.
    DoingWorker::logger_->error("后台线程启动失败, 序号=%d", static_cast<int>(slot));
  }
}
