// The docking node's client of the locomotion controller on the motion host: UDP command frames,
// a heartbeat every 0.5 s, and the robot's basic and gait states from two ROS topics, so that a
// posture or gait command can wait until the robot reports the state it asked for.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <ros/ros.h>
#include <std_msgs/Int32.h>

#include "shared/peer_records.h"
#include "shared/zt_logger.h"

// Gait values passed to SwitchGait and GoToTarget: 1 stair, 2 slope, any other the trot gait.
enum RobotGaitState : int32_t { TROT_GAIT = 0, STAIR_GAIT = 1, SLOPE_GAIT = 2, PERCEIVING_STAIR_GAIT = 6 };

class RobotCommander {
 public:
  // Codes of this client's own.
  static constexpr uint32_t HEART_BEAT = 21;
  static constexpr uint32_t E_STOP = 0x310C0C0E;
  static constexpr uint32_t WIDE_WALK = 0x31010B08;
  static constexpr uint32_t POWER_24V = 0x31010B01;

  // Basic states the operations test and wait for.
  static constexpr int32_t kLyingDown = 0;
  static constexpr int32_t kStanding = 2;
  static constexpr int32_t kForceStanding = 3;
  static constexpr int32_t kWalking = 4;
  static constexpr int32_t kSoftStop = 6;

  // Reads its parameters and opens its socket; throws StartupError when a parameter is missing.
  RobotCommander();
  ~RobotCommander();
  RobotCommander(const RobotCommander&) = delete;
  RobotCommander& operator=(const RobotCommander&) = delete;

  // Starts the heartbeat thread; called once, after construction.
  void Start();

  void StandUp();
  void SitDown();
  void ForceMode();
  void StopMotion();
  void StartMotion();
  void EStop();
  void EStandUp();

  void TrotGait();
  void SlopeGait();
  void ObstacleGait();
  void SwitchGait(RobotGaitState gait);

  void NavMode();
  void WideWalk();
  void NarrowWalk();
  void Open24VPowerSwitch();
  void Close24vPowerSwitch();

  void ClearRobotMotionSta(float x, float y, float yaw);
  void GoToTarget(float x, float y, float yaw, int action, RobotGaitState gait);
  void AdjustPose(float x, float y, float z, float roll, float pitch, float yaw, int rate);
  void AdjustPoseWithoutOrder(float x, float y, float z, float roll, float pitch, float yaw, int rate);

  void RobotStateCallback(const std_msgs::Int32ConstPtr& msg);
  void RobotGaitStateCallback(const std_msgs::Int32ConstPtr& msg);

  // Read without a lock by the docking manager; waits use the mutexes and conditions.
  std::mutex mStateMutex;
  std::condition_variable mStateCond;
  std::atomic<int32_t> mBasicState{0};
  std::mutex mGaitMutex;
  std::condition_variable mGaitCond;
  std::atomic<int32_t> mGaitState{0};

  // Waits up to `limit` for the basic state `wanted`; true when it was reached.
  bool WaitBasicState(int32_t wanted, std::chrono::milliseconds limit);

 private:
  struct PostureTexts {
    const char* start;
    const char* success;
    const char* timeout;
    const char* retry;
    const char* retrySuccess;
    const char* timeoutAgain;
  };
  struct GaitTexts {
    const char* once;
    const char* success;
    const char* timeout;
  };

  void GetParamValue();
  void InitSocketClient();
  void KeepAlive();
  bool SendBytes(const void* data, size_t size);
  void SendCommand(uint32_t code, int32_t value);
  uint32_t Code(const char* name) const { return mCommandCodes.at(name); }
  // Sends, waits for the basic state, retries `retries` times after a time-out.
  void ConfirmedCommand(uint32_t code, int32_t value, int32_t wanted, std::chrono::milliseconds limit, int retries,
                        const PostureTexts& texts, bool timeoutIsWarning = true);
  void GaitCommand(uint32_t code, int32_t wanted, const GaitTexts& texts);
  bool WaitGaitState(int32_t wanted, std::chrono::milliseconds limit);
  // Converts a pose into a frame; false (logged) when a value is not finite or does not fit.
  bool BuildPoseFrame(float x, float y, float z, float roll, float pitch, float yaw, int rate, PoseControlFrame* out);

  std::string mTomlFile;
  std::string mControlIp;
  int32_t mControlPort = 0;
  int32_t mLocalControlPort = 0;
  int mControlSocket = -1;
  std::unique_ptr<sockaddr_in> mControlAddr;
  ros::NodeHandle mNodeHandle;
  std::shared_ptr<std::thread> mKeepAliveThread;
  std::shared_ptr<ros::Subscriber> mBasicStateSub;
  std::shared_ptr<ros::Subscriber> mGaitStateSub;
  std::atomic<bool> mKeepAliveRun{false};
  std::mutex mKeepAliveMutex;  // lets the destructor end the heartbeat's sleep at once
  std::condition_variable mKeepAliveCond;
  int32_t mLastBasicState = 0;
  int32_t mLastGaitState = 0;
  std::map<std::string, uint32_t> mCommandCodes;
  std::shared_ptr<ZtLogger> mLogger;
  int32_t mRetryTimes = 2;
};
