// A docking manager with inert pile operations, for tests of the manager's own parts.
#pragma once

#include <geometry_msgs/Twist.h>

#include "dock_node/charge_manager.h"

namespace dock_test {

// The shipped time limits with short fixed pauses, so that a sequence runs in seconds.
inline ChargeManager::Timings FastTimings() {
  using std::chrono::milliseconds;
  ChargeManager::Timings t;
  t.settlePause = milliseconds(300);
  t.pauses.afterForceMode = milliseconds(200);
  t.pauses.poseLevel = milliseconds(300);
  t.pauses.poseLower = milliseconds(200);
  t.pauses.sliding = milliseconds(200);
  t.electrodeAnswer = milliseconds(1000);
  t.rearObstacleLimitMs = 3000;
  t.locatorPose = milliseconds(1000);
  return t;
}

}  // namespace dock_test

class TestPile : public ChargeManager {
 public:
  TestPile() { SetPileInterfaces("test", NodeHandle().advertise<geometry_msgs::Twist>("/cmd_vel", 100)); }
  // The approach (tx 0) or a departure, with the node's own pose.
  int Run(float tx, bool approach) { return ApproachTo(tx, approach); }
  int Dock() { return DockSequence(nullptr); }
  int Depart(float distance) { return DepartSequence(nullptr, distance); }
  ~TestPile() override { CloseThread(); }
  int DoChargeTask() override { return 0; }
  int DoOverChargeTask(float) override { return 1; }
  bool DetectionCharge(int) override { return false; }
  void ErrorHandlingProcess(float) override {}
  bool NoChargefundHandle(int) override { return false; }
};
