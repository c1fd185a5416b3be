/*
 * Lets behaviour trees recognise a client request and pick the branch that serves it. A request
 * node takes the shared request from its "exec" port, has the toml worker map type and command to
 * a kind, and answers SUCCESS or FAILURE depending on that kind. The nodes are more than tests: on
 * a match many of them write to the data store shared with the other trees, for example the
 * request's parameters or a control flag. The point nodes at the end work without a request and
 * compare the stored attribute of the current point. Constructing CheckTask registers all of this
 * with the factory, which has to happen before a tree naming these nodes is created.
 */
#include "mission_server/tasks/check_task.h"

#include <map>

#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"

using BT::NodeStatus;
using ExecPtr = std::shared_ptr<Common::ExecData>;

namespace {

using Labels = std::map<std::string, std::string>;

// In these four tables the key is the kind as the toml mapping returns it and decides the match;
// the label only appears in the debug line of FlagIfInGroup.
const Labels basic_move_tasks = {{"Forward", "前进"},       {"Backward", "后退"},
                                 {"TurnLeft", "左转"},      {"TurnRight", "右转"},
                                 {"TransverseLeft", "左移"}, {"TransverseRight", "右移"}};
// SwitchBodyHeight and GaitSwitch also have nodes of their own that store the value sent along.
// Matching them through this table sets only the control flag and stores no value.
const Labels motion_tasks_ = {{"MotionControlOver", "速度清零"}, {"Finish", "趴下"},
                              {"StandUp", "站立"},             {"StartStepping", "开始踏步"},
                              {"Stop", "停止踏步"},             {"SwitchBodyHeight", "切换身体高度"},
                              {"GaitSwitch", "切换步态"}};
const Labels control_charge_tasks_ = {{"GoCharge", "进入充电桩"}, {"ExitCharge", "退出充电桩"}};
const Labels control_emergency_tasks_ = {{"SoftEmergencyStop", "软急停"},
                                         {"SoftEmergencyStopRecover", "软急停恢复"}};

// The port name must stay equal to the one Request() reads, otherwise the nodes find no request
// and answer FAILURE.
BT::PortsList ExecPort() { return {BT::InputPort<ExecPtr>("exec", "")}; }
BT::PortsList ExecAndSizePorts() { return {BT::InputPort<ExecPtr>("exec", ""), BT::OutputPort<int>("size", "")}; }

// The request on "exec"; null when the port is unbound or empty.
ExecPtr Request(const BT::TreeNode& node) {
  auto exec = node.getInput<ExecPtr>("exec");
  return exec ? *exec : nullptr;
}

// The mapping is looked up on each call, so nothing about the kind is kept in a node between
// ticks.
std::string KindOf(const Common::ExecData& request) {
  return DoingWorker::toml_worker_->GetMapping(request.type, request.command);
}

// The kind of the node's request, or the empty text without a request.
std::string KindOf(const BT::TreeNode& node) {
  // The empty text equals none of the kind names used here and is no key of the tables, so a node
  // without a request ends in FAILURE and not in an exception.
  ExecPtr request = Request(node);
  return request ? KindOf(*request) : std::string();
}

// Writes 0, the same value UpdateControl writes. The next CheckControlReadyStatus therefore
// answers FAILURE once while setting the value to 1, and SUCCESS after that until it is reset here
// or there.
void SetControlling() { DoingWorker::data_worker_->UpdateData("ControlInfo", "Controling", int32_t{0}); }

// Compares before it writes, so a node that does not match leaves the control flag as it was and
// several of these nodes can be tried in turn.
NodeStatus FlagIfKind(const BT::TreeNode& node, const char* kind) {
  if (KindOf(node) != kind) return NodeStatus::FAILURE;
  SetControlling();
  return NodeStatus::SUCCESS;
}

// One node for a whole family of kinds: any key of the table matches. It has the same effect on
// the control flag as FlagIfKind, and the kind itself is not passed on to the tree.
NodeStatus FlagIfInGroup(const BT::TreeNode& node, const Labels& group) {
  auto it = group.find(KindOf(node));
  if (it == group.end()) return NodeStatus::FAILURE;
  SetControlling();
  DoingWorker::logger_->debug("后台运控请求 - %s", it->second.c_str());
  return NodeStatus::SUCCESS;
}

// The first value of the first item to ControlInfo/key; FAILURE with the error line without one.
NodeStatus StoreFirstValue(const BT::TreeNode& node, const char* kind, const char* key, const char* error) {
  ExecPtr request = Request(node);
  if (!request || KindOf(*request) != kind) return NodeStatus::FAILURE;
  // Must come before the flag and the store update: front() on an empty vector is undefined, and a
  // request without a value should leave both untouched.
  if (request->items.empty() || request->items.front().empty()) {
    DoingWorker::logger_->error("%s", error);
    return NodeStatus::FAILURE;
  }
  SetControlling();
  // The value goes to the store as the text received; its range is not checked here.
  DoingWorker::data_worker_->UpdateData("ControlInfo", key, request->items.front().front().c_str());
  return NodeStatus::SUCCESS;
}

// The kind's parameters of the first item into the group of the kind, "0" for missing values.
NodeStatus StoreParameters(const BT::TreeNode& node, const char* kind, const char* line) {
  ExecPtr request = Request(node);
  if (!request || KindOf(*request) != kind) return NodeStatus::FAILURE;
  // Static so that the reference below has something to bind to when the request has no items;
  // both branches are lvalues, so no list is copied.
  static const std::vector<std::string> kNoValues;
  const std::vector<std::string>& values = request->items.empty() ? kNoValues : request->items.front();
  const std::vector<std::string> names = DoingWorker::toml_worker_->GetRecvParameters(kind);
  // The configured names set the count, not the request. With three names and the values "7" and
  // "8", the third name gets "0", so no value of an earlier request stays behind; a fourth value
  // would be ignored, as are further items.
  for (size_t i = 0; i < names.size(); ++i)
    DoingWorker::data_worker_->UpdateData(kind, names[i], i < values.size() ? values[i].c_str() : "0");
  if (line != nullptr) DoingWorker::logger_->info("%s", line);
  return NodeStatus::SUCCESS;
}

// Shared by the single and the multiple navigation node, which differ only in kind and log line.
// It recognises the request but does not accept the task; TaskInfo/Tasking is set in
// CheckNavExecStatus.
NodeStatus NavIfKind(BT::TreeNode& node, const char* kind, const char* line) {
  ExecPtr request = Request(node);
  if (!request) return NodeStatus::FAILURE;
  // Written before the kind is compared, so "size" holds the item count even when the node answers
  // FAILURE: a request with 3 items gives 3 either way.
  node.setOutput("size", static_cast<int>(request->items.size()));  // unbound: ignored
  if (KindOf(*request) != kind) return NodeStatus::FAILURE;
  // Normal unless marked lost: the mark is the running task's to see (a stale one is cleared when
  // the next task is accepted).
  DoingWorker::data_worker_->CompareAndUpdate("Global", "Socket", 0, 2);
  DoingWorker::logger_->info("%s", line);
  return NodeStatus::SUCCESS;
}

// Reads the group "Tasking", which is separate from the field TaskInfo/Tasking that holds the
// task's state.
NodeStatus PointIs(int32_t value, const char* line) {
  if (DoingWorker::data_worker_->GetData("Tasking", "PointInfo").i != value) return NodeStatus::FAILURE;
  DoingWorker::logger_->info("%s", line);
  return NodeStatus::SUCCESS;
}

}  // namespace

// The factory reads the static providedPorts() of each node type at registration, and a tree may
// only use ports declared there. The two navigation nodes need the list with "size" because
// NavIfKind writes it.
#define MS_PORTS(Name, Ports) \
  BT::PortsList Name::providedPorts() { return Ports(); }
MS_PORTS(TaskIsProtocolError, ExecPort)
MS_PORTS(TaskIsControl, ExecPort)
MS_PORTS(TaskIsMoveOver, ExecPort)
MS_PORTS(TaskIsStop, ExecPort)
MS_PORTS(TaskIsFinish, ExecPort)
MS_PORTS(TaskIsSwitchGait, ExecPort)
MS_PORTS(TaskIsSoftEmergencyStop, ExecPort)
MS_PORTS(TaskIsNav, ExecAndSizePorts)
MS_PORTS(TaskIsData, ExecPort)
MS_PORTS(TaskIsStopNav, ExecPort)
MS_PORTS(TaskIsCoordinatePixel, ExecPort)
MS_PORTS(TaskIsMapUpdate, ExecPort)
MS_PORTS(TaskIsLedControl, ExecPort)
MS_PORTS(TaskIsPoseControl, ExecPort)
MS_PORTS(TaskIsCheckTask, ExecPort)
MS_PORTS(TaskIsInitLocation, ExecPort)
MS_PORTS(TaskIsMultipleNav, ExecAndSizePorts)
MS_PORTS(TaskIsSoftEmergencyStopRecovery, ExecPort)
MS_PORTS(TaskIsStandUp, ExecPort)
MS_PORTS(TaskIsStartStepping, ExecPort)
MS_PORTS(TaskIsSwitchBodyHeight, ExecPort)
MS_PORTS(TaskIsGoCharge, ExecPort)
MS_PORTS(TaskIsExitCharge, ExecPort)
MS_PORTS(TaskIsMove, ExecPort)
MS_PORTS(TaskIsMotion, ExecPort)
MS_PORTS(TaskIsControlCharge, ExecPort)
MS_PORTS(TaskIsControlEmergency, ExecPort)
#undef MS_PORTS

NodeStatus TaskIsProtocolError::tick() {
  ExecPtr request = Request(*this);
  if (!request || KindOf(*request) != "ProtocolError") return NodeStatus::FAILURE;
  DoingWorker::logger_->error("命令未定义:Type.Command = %s.%s", request->type.c_str(), request->command.c_str());
  return NodeStatus::SUCCESS;
}

// Accepts the whole request type "2" as long as it maps to some kind. It resets the control status
// to 0, so it has to run before the checks that may refuse this request; a code they had already
// set would be lost.
NodeStatus TaskIsControl::tick() {
  ExecPtr request = Request(*this);
  if (!request || request->type != "2") return NodeStatus::FAILURE;
  const std::string kind = KindOf(*request);
  if (kind.empty()) return NodeStatus::FAILURE;
  DoingWorker::logger_->info("后台运控请求任务 - %s", kind.c_str());
  DoingWorker::SetControlAbnormalStatus(0);
  return NodeStatus::SUCCESS;
}

NodeStatus TaskIsMoveOver::tick() { return FlagIfKind(*this, "MotionControlOver"); }
NodeStatus TaskIsStop::tick() { return FlagIfKind(*this, "Stop"); }
NodeStatus TaskIsFinish::tick() { return FlagIfKind(*this, "Finish"); }
NodeStatus TaskIsSoftEmergencyStop::tick() { return FlagIfKind(*this, "SoftEmergencyStop"); }
NodeStatus TaskIsSoftEmergencyStopRecovery::tick() { return FlagIfKind(*this, "SoftEmergencyStopRecover"); }
NodeStatus TaskIsStandUp::tick() { return FlagIfKind(*this, "StandUp"); }
NodeStatus TaskIsStartStepping::tick() { return FlagIfKind(*this, "StartStepping"); }
NodeStatus TaskIsGoCharge::tick() { return FlagIfKind(*this, "GoCharge"); }
NodeStatus TaskIsExitCharge::tick() { return FlagIfKind(*this, "ExitCharge"); }

// The kind and the field differ in name: GaitSwitch is stored as ControlInfo/Gait, and
// SwitchBodyHeight below as ControlInfo/Posture.
NodeStatus TaskIsSwitchGait::tick() {
  return StoreFirstValue(*this, "GaitSwitch", "Gait", "后台运控请求 - 切换步态失败，参数为空");
}

NodeStatus TaskIsSwitchBodyHeight::tick() {
  return StoreFirstValue(*this, "SwitchBodyHeight", "Posture", "后台运控请求 - 切换身体高度失败，参数为空");
}

NodeStatus TaskIsNav::tick() { return NavIfKind(*this, "TaskInfo", "接收到导航任务"); }
NodeStatus TaskIsMultipleNav::tick() { return NavIfKind(*this, "MultipleTask", "接收到多导航任务"); }

// Answers SUCCESS for any kind and even without a request, so in a fallback it acts as the
// catch-all: siblings placed after it are never reached.
NodeStatus TaskIsData::tick() {
  if (ExecPtr request = Request(*this))
    DoingWorker::logger_->debug("任务 %s %s", request->type.c_str(), request->command.c_str());
  return NodeStatus::SUCCESS;
}

// Only recognises the request. StopNav/StopState is not touched here, so the cancellation itself
// has to come from another node of the branch.
NodeStatus TaskIsStopNav::tick() {
  if (KindOf(*this) != "StopNav") return NodeStatus::FAILURE;
  DoingWorker::logger_->info("停止导航任务");
  return NodeStatus::SUCCESS;
}

NodeStatus TaskIsCheckTask::tick() {
  return KindOf(*this) == "CheckTask" ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

// For these five the kind is also the name of the store group, so renaming a kind in the mapping
// means changing the literal here and moves the stored values too.
NodeStatus TaskIsCoordinatePixel::tick() { return StoreParameters(*this, "CoordinatePixel", "检修区设置任务"); }
NodeStatus TaskIsMapUpdate::tick() { return StoreParameters(*this, "MapUpdate", "地图自更新任务"); }
NodeStatus TaskIsLedControl::tick() { return StoreParameters(*this, "LedControl", "接收到LED控制任务"); }
// The null line makes this one store its values without logging.
NodeStatus TaskIsPoseControl::tick() { return StoreParameters(*this, "PoseControl", nullptr); }
NodeStatus TaskIsInitLocation::tick() { return StoreParameters(*this, "InitLocation", "初始化定位任务"); }

NodeStatus TaskIsMove::tick() { return FlagIfInGroup(*this, basic_move_tasks); }
NodeStatus TaskIsMotion::tick() { return FlagIfInGroup(*this, motion_tasks_); }
NodeStatus TaskIsControlCharge::tick() { return FlagIfInGroup(*this, control_charge_tasks_); }
NodeStatus TaskIsControlEmergency::tick() { return FlagIfInGroup(*this, control_emergency_tasks_); }

// The registered strings are the names tree definitions refer to, so they must change together
// with the trees.
CheckTask::CheckTask(BT::BehaviorTreeFactory* factory) {
  factory->registerNodeType<TaskIsProtocolError>("TaskIsProtocolError");
  factory->registerNodeType<TaskIsControl>("TaskIsControl");
  factory->registerNodeType<TaskIsMoveOver>("TaskIsMoveOver");
  factory->registerNodeType<TaskIsStop>("TaskIsStop");
  factory->registerNodeType<TaskIsFinish>("TaskIsFinish");
  factory->registerNodeType<TaskIsSwitchGait>("TaskIsSwitchGait");
  factory->registerNodeType<TaskIsSoftEmergencyStop>("TaskIsSoftEmergencyStop");
  factory->registerNodeType<TaskIsNav>("TaskIsNav");
  factory->registerNodeType<TaskIsData>("TaskIsData");
  factory->registerNodeType<TaskIsStopNav>("TaskIsStopNav");
  factory->registerNodeType<TaskIsCoordinatePixel>("TaskIsCoordinatePixel");
  factory->registerNodeType<TaskIsMapUpdate>("TaskIsMapUpdate");
  factory->registerNodeType<TaskIsLedControl>("TaskIsLedControl");
  factory->registerNodeType<TaskIsPoseControl>("TaskIsPoseControl");
  factory->registerNodeType<TaskIsCheckTask>("TaskIsCheckTask");
  factory->registerNodeType<TaskIsInitLocation>("TaskIsInitLocation");
  factory->registerNodeType<TaskIsMultipleNav>("TaskIsMultipleNav");
  factory->registerNodeType<TaskIsSoftEmergencyStopRecovery>("TaskIsSoftEmergencyStopRecovery");
  factory->registerNodeType<TaskIsStandUp>("TaskIsStandUp");
  factory->registerNodeType<TaskIsStartStepping>("TaskIsStartStepping");
  factory->registerNodeType<TaskIsSwitchBodyHeight>("TaskIsSwitchBodyHeight");
  factory->registerNodeType<TaskIsGoCharge>("TaskIsGoCharge");
  factory->registerNodeType<TaskIsExitCharge>("TaskIsExitCharge");
  factory->registerNodeType<TaskIsMove>("TaskIsMove");
  factory->registerNodeType<TaskIsMotion>("TaskIsMotion");
  factory->registerNodeType<TaskIsControlCharge>("TaskIsControlCharge");
  factory->registerNodeType<TaskIsControlEmergency>("TaskIsControlEmergency");
  // These lambdas capture this, so the CheckTask object must outlive every tree that ticks them.
  // The empty list declares that they have no ports.
  factory->registerSimpleAction("DoneTaskIsTransPoint", [this](BT::TreeNode&) { return DoneTaskIsTransPoint(); }, {});
  factory->registerSimpleAction("DoneTaskIsTaskPoint", [this](BT::TreeNode&) { return DoneTaskIsTaskPoint(); }, {});
  factory->registerSimpleAction("DoneTaskIsChargeReadyPoint",
                                [this](BT::TreeNode&) { return DoneTaskIsChargeReadyPoint(); }, {});
  factory->registerSimpleAction("DoneTaskIsChargePoint", [this](BT::TreeNode&) { return DoneTaskIsChargePoint(); }, {});
  factory->registerSimpleAction("DoneTaskIsStairsReadyPoint",
                                [this](BT::TreeNode&) { return DoneTaskIsStairsReadyPoint(); }, {});
}

NodeStatus CheckTask::DoneTaskIsTransPoint() { return PointIs(0, "点位属性：过渡点"); }
NodeStatus CheckTask::DoneTaskIsTaskPoint() { return PointIs(1, "点位属性：任务点"); }
NodeStatus CheckTask::DoneTaskIsChargeReadyPoint() { return PointIs(2, "点位属性：停靠点"); }
NodeStatus CheckTask::DoneTaskIsStairsReadyPoint() { return PointIs(4, "点位属性：楼梯准备点"); }

// The only point node that changes state. Tasking becomes 5, which is not 0, so CheckNavExecStatus
// and CheckControlStatus keep refusing new navigation and manual control until the field is reset.
NodeStatus CheckTask::DoneTaskIsChargePoint() {
  if (PointIs(3, "点位属性：充电点") != NodeStatus::SUCCESS) return NodeStatus::FAILURE;
  DoingWorker::data_worker_->UpdateData("TaskInfo", "Tasking", int32_t{5});
  return NodeStatus::SUCCESS;
}
