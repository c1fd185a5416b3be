// The nodes that apply the current goal's settings (speed, obstacle handling, walking direction,
// navigation mode, cost-map size) to the navigation stack through the ROS bridge's
// reconfiguration set. They hold no state and always succeed; an illegal value is logged.
#pragma once

#include "bt_engine/bt_factory.h"
#include "mission_server/operator/handle_worker.h"

class Reconfigure : public NodeRegistrar {
 public:
  explicit Reconfigure(BT::BehaviorTreeFactory* factory);

  BT::NodeStatus SetSpeed();
  BT::NodeStatus SetObstacleMode();
  BT::NodeStatus SetMannerMode();
  BT::NodeStatus SetNavMode();
  BT::NodeStatus SetCostMapRange();
};
