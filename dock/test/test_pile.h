// A docking manager with inert pile operations, for tests of the manager's own parts.
#pragma once

#include <geometry_msgs/Twist.h>

#include "dock_node/charge_manager.h"

class TestPile : public ChargeManager {
 public:
  TestPile() { SetPileInterfaces("test", NodeHandle().advertise<geometry_msgs::Twist>("/cmd_vel", 100)); }
  // The approach (tx 0) or a departure, with the node's own pose.
  int Run(float tx, bool approach) { return ApproachTo(tx, approach); }
  ~TestPile() override { CloseThread(); }
  int DoChargeTask() override { return 0; }
  int DoOverChargeTask(float) override { return 1; }
  bool DetectionCharge(int) override { return false; }
  void ErrorHandlingProcess(float) override {}
  bool NoChargefundHandle(int) override { return false; }
};
