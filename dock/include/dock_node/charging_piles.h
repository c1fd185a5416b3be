// The two pile variants of the docking manager, and the choice between them.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include <std_msgs/Float32.h>
#include <std_msgs/Int32.h>

#include "dock_node/charge_manager.h"

// A pile reached over UDP, with an electrode stick; velocities go to "/cmd_vel".
class NetChargingPile : public ChargeManager {
 public:
  explicit NetChargingPile(const std::string& type);
  ~NetChargingPile() override;

  int DoChargeTask() override;
  int DoOverChargeTask(float distance) override;
  bool DetectionCharge(int timeoutSeconds) override;
  void ErrorHandlingProcess(float distance) override;
  bool NoChargefundHandle(int times) override;
  bool isConnected(std::string& address) override;
  bool RisingElectrode(int times) override;

  void GetParamValue();
  void InitChargingPileSocket();
  bool SendStackMessage(int socket, const sockaddr_in* to, signed char command);
  bool ReceiveElctrodeReply(int seconds, int microseconds, unsigned int code);
  bool ReceiveElctrodeReply(std::chrono::milliseconds limit, unsigned int code);
  bool FallingElectrode(int times);

  void ChargeStateCallback(const std_msgs::Int32ConstPtr& msg);

  int PileSocket() const { return mChargePileSocket; }

 private:
  std::shared_ptr<ros::Subscriber> mChargeStateSub;
  // The pile link (state-machine thread only after construction).
  std::string mChargingPileAddress;
  int mChargePilePort = 0;
  int mLocalChargePilePort = 0;
  int mChargePileSocket = -1;
  std::unique_ptr<sockaddr_in> mChargePile_Serv_;
  std::unique_ptr<sockaddr_in> mChargePileAddr;
};

// A pile without a link; charging is seen on the battery current, velocities go straight to
// "/cmd_vel_corrected".
class NonNetChargingPile : public ChargeManager {
 public:
  explicit NonNetChargingPile(const std::string& type);
  ~NonNetChargingPile() override;

  int DoChargeTask() override;
  int DoOverChargeTask(float distance) override;
  bool DetectionCharge(int timeoutSeconds) override;
  void ErrorHandlingProcess(float distance) override;
  bool NoChargefundHandle(int times) override;

  void ChargeStateCallback(const std_msgs::Float32ConstPtr& msg);

 private:
  std::shared_ptr<ros::Subscriber> mChargeStateSub;
};

// "Net" exactly selects the networked pile, any other text the pile without a link.
std::unique_ptr<ChargeManager> MakeChargingPile(const std::string& type);

// The departure target in the post frame: "auto" goes back by the docking's start distance (at
// least 0.8 m); any other way by back_distance lengthened by the draws r1, r2, never twice to the
// same spot (lastTarget holds the previous target).
float DepartureTarget(const std::string& backWay, float backDistance, float distance, int r1, int r2,
                      float& lastTarget);
// The log line of the pose on sitting down, from a post pose.
std::string SitDownPoseText(float x, float y, float yaw);
