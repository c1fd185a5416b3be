// The pile variants' interfaces. Their docking, leaving and current-check sequences are not in
// this build yet: the operations report "nothing done" (0 / false), so the state machine, once it
// calls them, sees a docking given up without error.
#include "dock_node/charging_piles.h"

#include <cmath>

#include <geometry_msgs/Twist.h>

std::unique_ptr<ChargeManager> MakeChargingPile(const std::string& type) {
  if (type == "Net") return std::unique_ptr<ChargeManager>(new NetChargingPile(type));
  return std::unique_ptr<ChargeManager>(new NonNetChargingPile(type));
}

NetChargingPile::NetChargingPile(const std::string& type) {
  mChargingPileType = type;
  mChargeStateSub = std::make_shared<ros::Subscriber>(
      mNodeHandle.subscribe("/charging_state", 10, &NetChargingPile::ChargeStateCallback, this));
  mVelPub = mNodeHandle.advertise<geometry_msgs::Twist>("/cmd_vel", 1, false);
}

NetChargingPile::~NetChargingPile() {
  CloseThread();  // the threads call this object's operations: end them before its parts go
  if (mChargeStateSub) mChargeStateSub->shutdown();
}

int NetChargingPile::DoChargeTask() { return 0; }
int NetChargingPile::DoOverChargeTask(float) { return 0; }
bool NetChargingPile::DetectionCharge(int) { return mIsCharging; }
void NetChargingPile::ErrorHandlingProcess(float) {}
bool NetChargingPile::NoChargefundHandle(int) { return false; }

void NetChargingPile::ChargeStateCallback(const std_msgs::Int32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /charging_state msg is NULL");
    return;
  }
  std::lock_guard<std::mutex> lock(mChargeMutex);
  mIsCharging = msg->data == 1;
  if (mIsCharging) mChargeCond.notify_one();
}

NonNetChargingPile::NonNetChargingPile(const std::string& type) {
  mChargingPileType = type;
  mChargeStateSub = std::make_shared<ros::Subscriber>(
      mNodeHandle.subscribe("/battery/current", 10, &NonNetChargingPile::ChargeStateCallback, this));
  mVelPub = mNodeHandle.advertise<geometry_msgs::Twist>("/cmd_vel_corrected", 1, false);
}

NonNetChargingPile::~NonNetChargingPile() {
  CloseThread();
  if (mChargeStateSub) mChargeStateSub->shutdown();
}

int NonNetChargingPile::DoChargeTask() { return 0; }
int NonNetChargingPile::DoOverChargeTask(float) { return 0; }
bool NonNetChargingPile::DetectionCharge(int) { return mIsCharging; }
void NonNetChargingPile::ErrorHandlingProcess(float) {}
bool NonNetChargingPile::NoChargefundHandle(int) { return false; }

void NonNetChargingPile::ChargeStateCallback(const std_msgs::Float32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /battery/current msg is NULL");
    return;
  }
  std::lock_guard<std::mutex> lock(mChargeMutex);
  mIsCharging = msg->data >= 0.0f;  // a NaN current compares false: not charging
  if (mIsCharging) mChargeCond.notify_one();
}
