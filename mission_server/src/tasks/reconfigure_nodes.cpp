/*
 * Turns the settings of the current goal into calls on the navigation link's parameter set. The
 * constructor registers one condition per setting; each reads its integers from the Tasking group,
 * picks a ROSReconfigure operation and hands it to Apply, which logs it and runs it if the link is
 * up. Values without an operation are logged and skipped. The answer is SUCCESS throughout, so a
 * setting that could not be applied does not stop the tree.
 */
#include "mission_server/tasks/reconfigure_nodes.h"

#include <memory>

#include "mission_server/bridge/ros_reconfigure.h"
#include "mission_server/bridge/ros_worker.h"
#include "nav_exec_store.h"

using BT::NodeStatus;
using nav_store::Int;

namespace {

// The set of the navigation link in force; null (logged) while the link is down, and then the
// setting is left for the next goal.
std::shared_ptr<ROSReconfigure> Set() {
  std::shared_ptr<ROSReconfigure> set = DoingWorker::ros_worker_->reconfigure();
  if (!set) DoingWorker::logger_->warn("导航参数服务未连接, 设置未下发");
  return set;
}

// Runs the operation on the set in force after the info line; SUCCESS in every case.
NodeStatus Apply(const char* line, void (ROSReconfigure::*operation)()) {
  DoingWorker::logger_->info("%s", line);
  // The local shared pointer keeps the set alive during the call, even if the worker replaces it
  // meanwhile.
  if (auto set = Set()) ((*set).*operation)();
  return NodeStatus::SUCCESS;
}

}  // namespace

// The lambdas capture this object, so it must outlive the trees built from the factory.
Reconfigure::Reconfigure(BT::BehaviorTreeFactory* factory) {
  factory->registerSimpleCondition("SetSpeed", [this] { return SetSpeed(); });
  factory->registerSimpleCondition("SetObstacleMode", [this] { return SetObstacleMode(); });
  factory->registerSimpleCondition("SetMannerMode", [this] { return SetMannerMode(); });
  factory->registerSimpleCondition("SetNavMode", [this] { return SetNavMode(); });
  factory->registerSimpleCondition("SetCostMapRange", [this] { return SetCostMapRange(); });
}

// Only speed 0 depends on NavMode: 0 with NavMode 1 gives middle speed, while 2 gives high speed
// whatever the mode.
NodeStatus Reconfigure::SetSpeed() {
  const int32_t speed = Int("Tasking", "Speed");
  const int32_t nav_mode = Int("Tasking", "NavMode");
  if (speed == 0 && nav_mode == 0) return Apply("设置正常速", &ROSReconfigure::SetNormalSpeed);
  if (speed == 0 && nav_mode == 1) return Apply("设置中速", &ROSReconfigure::SetMiddleSpeed);
  if (speed == 1) return Apply("设置低速", &ROSReconfigure::SetLowSpeed);
  if (speed == 2) return Apply("设置高速", &ROSReconfigure::SetHighSpeed);
  if (speed == 3) return Apply("设置超高速", &ROSReconfigure::SetSuperHighSpeed);
  DoingWorker::logger_->warn("非法速度设置值 = %d", speed);
  return NodeStatus::SUCCESS;
}

NodeStatus Reconfigure::SetObstacleMode() {
  const int32_t mode = Int("Tasking", "ObsMode");
  if (mode == 0) return Apply("开启导航停/避障", &ROSReconfigure::EnableCostmap);
  // Values 1 and 2 have the same effect here.
  if (mode == 1 || mode == 2) return Apply("关闭导航停/避障", &ROSReconfigure::DisableCostmap);
  DoingWorker::logger_->warn("非法停/避障设置值=%d", mode);
  return NodeStatus::SUCCESS;
}

NodeStatus Reconfigure::SetMannerMode() {
  const int32_t manner = Int("Tasking", "Manner");
  if (manner == 0) return Apply("设置正走", &ROSReconfigure::SetForwardMode);
  if (manner == 1) return Apply("设置逆走", &ROSReconfigure::SetBackwardMode);
  DoingWorker::logger_->warn("非法正逆走设置值=%d", manner);
  return NodeStatus::SUCCESS;
}

NodeStatus Reconfigure::SetNavMode() {
  const int32_t nav_mode = Int("Tasking", "NavMode");
  if (nav_mode == 1) return Apply("设置自主导航", &ROSReconfigure::SetAutoNavMode);
  if (nav_mode == 0) return Apply("设置直线导航", &ROSReconfigure::SetDirectlineNavMode);
  DoingWorker::logger_->warn("非法导航方式设置值=%d", nav_mode);
  return NodeStatus::SUCCESS;
}

// No gait is refused: one that is not listed, 0 included, gets the normal cost map.
NodeStatus Reconfigure::SetCostMapRange() {
  switch (Int("Tasking", "Gait")) {
    case 1: case 2: case 4: case 6: case 7: case 101: case 102:
      return Apply("设置小代价地图", &ROSReconfigure::SetSmallCostMap);
    default:
      return Apply("设置正常代价地图", &ROSReconfigure::SetNormalCostMap);
  }
}
