/*
 * Builds the workers that the rest of the program reaches through static pointers, and takes them
 * down again. The constructor stores the borrowed configuration and data store first, then creates
 * the workers and initialises RobotCommander; the destructor undoes this. Because the pointers are
 * static, a second instance would overwrite those of the first. Two setters write fault codes into
 * the shared data store.
 */
#include "mission_server/operator/doing_worker.h"

#include "mission_server/bridge/call_worker.h"
#include "mission_server/bridge/map_worker.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/bridge/serial_worker.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/packing_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/xml_worker.h"

MapWorker* DoingWorker::map_worker_ = nullptr;
TomlWorker* DoingWorker::toml_worker_ = nullptr;
DataWorker* DoingWorker::data_worker_ = nullptr;
PackingWorker* DoingWorker::packing_worker_ = nullptr;
XMLWorker* DoingWorker::xml_worker_ = nullptr;
ROSWorker* DoingWorker::ros_worker_ = nullptr;
CallWorker* DoingWorker::call_worker_ = nullptr;
SerialWorker* DoingWorker::serial_worker_ = nullptr;
ZtLogger* DoingWorker::logger_ = nullptr;

namespace {

template <typename T>
void Free(T*& pointer) {
  // The pointer comes in by reference, so the static member itself becomes null and later null
  // checks, such as the one on logger_ in ExtraAction::Start, see it.
  delete pointer;
  pointer = nullptr;
}

// A group missing from this list keeps its old ErrorCode when SetControlAbnormalStatus runs.
const char* const kMotionGroups[] = {
    "Forward", "Backward", "TurnLeft", "TurnRight", "TransverseLeft", "TransverseRight",
    "MotionControlOver", "SoftEmergencyStop", "Stop", "Finish", "StandUp", "StartStepping",
    "SwitchBodyHeight", "GaitSwitch", "GoCharge", "ExitCharge", "SoftEmergencyStopRecover"};

}  // namespace

DoingWorker::DoingWorker(TomlWorker* config, DataWorker* store) {
  toml_worker_ = config;
  data_worker_ = store;
  // Later workers (maps, ROS side, peer link, LED serial link, motion host) join here in order.
  map_worker_ = new MapWorker(config, store);
  packing_worker_ = new PackingWorker();
  xml_worker_ = new XMLWorker(config, store);
  ros_worker_ = new ROSWorker(config, store);
  call_worker_ = new CallWorker(config, store);
  serial_worker_ = new SerialWorker(config, store);
  logger_ = new ZtLogger("BtDoing");
  RobotCommander::Init();
}

DoingWorker::~DoingWorker() {
  // toml_worker_ and data_worker_ are not freed here: TcpServer owns both and deletes them after
  // this object.
  Free(map_worker_);
  Free(packing_worker_);
  Free(xml_worker_);
  Free(ros_worker_);
  Free(call_worker_);
  Free(serial_worker_);
  Free(logger_);
  RobotCommander::Delete();
}

void DoingWorker::SetControlAbnormalStatus(int code) {
  for (const char* group : kMotionGroups) data_worker_->UpdateData(group, "ErrorCode", int32_t(code));
}

void DoingWorker::SetNavAbnormalStatus(int code) {
  data_worker_->UpdateData("Tasking", "ErrorStatus", int32_t(code));
}
