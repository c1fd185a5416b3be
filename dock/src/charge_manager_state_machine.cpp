// State machine, status publication and the docking service of the docking manager.
//
// The node starts with these loops idle: they keep their period and end at shut-down, and the
// service stores the command for the state machine. The docking decisions hang off Start's pass.
#include "dock_node/charge_manager.h"

void ChargeManager::Start(int rate) {
  const auto period = std::chrono::milliseconds(1000 / (rate > 0 ? rate : 1));
  auto next = std::chrono::steady_clock::now();
  while (ros::ok() && !mStopThreads) {
    next += period;
    if (SleepOrStop(next)) break;
  }
}

void ChargeManager::PubCurrentStatThread(int rate) {
  const auto period = std::chrono::milliseconds(1000 / (rate > 0 ? rate : 1));
  auto next = std::chrono::steady_clock::now();
  while (!mStopThreads) {
    next += period;
    if (SleepOrStop(next)) break;
  }
}

bool ChargeManager::ServiceCallback(charge::charge_srv::Request& req, charge::charge_srv::Response& res) {
  res.result = 0;
  if (req.command < 0 || req.command > 2) {
    mLogger->error("Get cmd is %d from service callback", req.command);
    mCommand = -1;
    return false;
  }
  mCommand = req.command;
  return true;
}
