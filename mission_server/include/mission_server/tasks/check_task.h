// The task-kind selectors: one node per operator message kind (or group of kinds) that succeeds
// for its kind and fails for every other, so the tree files branch on the kind. Several also
// prepare the store for the nodes that follow them. The point-attribute actions test the current
// goal's point kind.
#pragma once

#include <memory>
#include <string>

#include "bt_engine/bt_factory.h"
#include "mission_server/operator/handle_worker.h"
#include "shared/common_records.h"

// Each selector reads the parsed request from "exec" (TaskIsNav and TaskIsMultipleNav also write
// the number of goals to "size").
#define MS_TASK_KIND_NODE(Name)                                                                     \
  class Name : public BT::SyncActionNode {                                                          \
   public:                                                                                          \
    Name(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {} \
    static BT::PortsList providedPorts();                                                           \
    BT::NodeStatus tick() override;                                                                 \
  };

MS_TASK_KIND_NODE(TaskIsProtocolError)
MS_TASK_KIND_NODE(TaskIsControl)
MS_TASK_KIND_NODE(TaskIsMoveOver)
MS_TASK_KIND_NODE(TaskIsStop)
MS_TASK_KIND_NODE(TaskIsFinish)
MS_TASK_KIND_NODE(TaskIsSwitchGait)
MS_TASK_KIND_NODE(TaskIsSoftEmergencyStop)
MS_TASK_KIND_NODE(TaskIsNav)
MS_TASK_KIND_NODE(TaskIsData)
MS_TASK_KIND_NODE(TaskIsStopNav)
MS_TASK_KIND_NODE(TaskIsCoordinatePixel)
MS_TASK_KIND_NODE(TaskIsMapUpdate)
MS_TASK_KIND_NODE(TaskIsLedControl)
MS_TASK_KIND_NODE(TaskIsPoseControl)
MS_TASK_KIND_NODE(TaskIsCheckTask)
MS_TASK_KIND_NODE(TaskIsInitLocation)
MS_TASK_KIND_NODE(TaskIsMultipleNav)
MS_TASK_KIND_NODE(TaskIsSoftEmergencyStopRecovery)
MS_TASK_KIND_NODE(TaskIsStandUp)
MS_TASK_KIND_NODE(TaskIsStartStepping)
MS_TASK_KIND_NODE(TaskIsSwitchBodyHeight)
MS_TASK_KIND_NODE(TaskIsGoCharge)
MS_TASK_KIND_NODE(TaskIsExitCharge)
MS_TASK_KIND_NODE(TaskIsMove)
MS_TASK_KIND_NODE(TaskIsMotion)
MS_TASK_KIND_NODE(TaskIsControlCharge)
MS_TASK_KIND_NODE(TaskIsControlEmergency)

#undef MS_TASK_KIND_NODE

// Registers the 27 selectors and the five point-attribute actions on a connection's factory.
class CheckTask : public NodeRegistrar {
 public:
  explicit CheckTask(BT::BehaviorTreeFactory* factory);

  BT::NodeStatus DoneTaskIsTransPoint();
  BT::NodeStatus DoneTaskIsTaskPoint();
  BT::NodeStatus DoneTaskIsChargeReadyPoint();
  BT::NodeStatus DoneTaskIsChargePoint();
  BT::NodeStatus DoneTaskIsStairsReadyPoint();
};
