// A docking manager with inert pile operations, for tests of the manager's own parts.
#pragma once

#include <geometry_msgs/Twist.h>

#include "dock_node/charge_manager.h"

class TestPile : public ChargeManager {
 public:
  TestPile() { mVelPub = mNodeHandle.advertise<geometry_msgs::Twist>("/cmd_vel", 100); }
  ~TestPile() override { CloseThread(); }
  int DoChargeTask() override { return 0; }
  int DoOverChargeTask(float) override { return 1; }
  bool DetectionCharge(int) override { return false; }
  void ErrorHandlingProcess(float) override {}
  bool NoChargefundHandle(int) override { return false; }
};
