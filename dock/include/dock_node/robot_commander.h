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

// value * 1000 in single precision (so 0.11 m gives 110), truncated toward zero; false when the
// value is not finite or the result does not fit an int32.
bool MilliOf(float value, int32_t* out);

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

  // Reads its parameters and opens its socket; throws StartupError when a parameter is missing, a
  // port is outside 1 to 65535 or control_ip is not an IPv4 address.
  RobotCommander();
  ~RobotCommander();
  RobotCommander(const RobotCommander&) = delete;
  RobotCommander& operator=(const RobotCommander&) = delete;

  // Starts the heartbeat thread; called once, after construction.
  void Start();

  // The node stops: every wait ends at once and no motion command is sent any more (the
  // heartbeat goes on until destruction).
  void Stop();
  bool Stopped() const { return mStopped; }
  // Ends the waits in progress at once (a reset arrived); later waits are not affected.
  void CancelWaits();

  // Fixed pauses of the posture commands; shorter ones only in tests.
  struct Pauses {
    std::chrono::milliseconds afterForceMode{3000};
    std::chrono::milliseconds poseLevel{3000};  // AdjustPose: between the level and the lowered frame
    std::chrono::milliseconds poseLower{2000};  // AdjustPose: after the lowered frame
    std::chrono::milliseconds sliding{2000};    // AdjustPoseWithoutOrder
  };
  // Called before any command is sent.
  void SetPauses(const Pauses& pauses) { mPauses = pauses; }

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

  // Waits up to `limit` for the basic state `wanted`; true when it was reached. Ends early
  // (false) when the node stops or the waits are cancelled.
  bool WaitBasicState(int32_t wanted, std::chrono::milliseconds limit);
  // The gait state SwitchGait(gait) asks for.
  static int32_t GaitWanted(RobotGaitState gait);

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
  bool SendBytes(const void* data, size_t size, bool heartbeat = false);
  void SendCommand(uint32_t code, int32_t value);
  uint32_t Code(const char* name) const { return mCommandCodes.at(name); }
  // Sends, waits for the basic state, retries `retries` times after a time-out.
  void ConfirmedCommand(uint32_t code, int32_t value, int32_t wanted, std::chrono::milliseconds limit, int retries,
                        const PostureTexts& texts, bool timeoutIsWarning = true);
  void GaitCommand(uint32_t code, int32_t wanted, const GaitTexts& texts);
  // The waits of one operation end when the node stops or when CancelWaits is called after
  // `cancels` (the cancel count at the operation's start) was taken.
  bool WaitBasicState(int32_t wanted, std::chrono::milliseconds limit, uint64_t cancels);
  bool WaitGaitState(int32_t wanted, std::chrono::milliseconds limit, uint64_t cancels);
  bool Interrupted(uint64_t cancels) const;
  // Waits on `cond` for `reached`, at most `limit`; false on time-out, stop or cancel.
  template <typename Predicate>
  bool WaitFor(std::mutex& mutex, std::condition_variable& cond, std::chrono::milliseconds limit, uint64_t cancels,
               Predicate reached);
  // Sleeps `limit`; false when the sleep was cut short by a stop or cancel.
  bool Pause(std::chrono::milliseconds limit, uint64_t cancels);
  // Wakes every waiter so it can test the stop and cancel marks.
  void WakeWaiters();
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
  Pauses mPauses;
  std::atomic<bool> mStopped{false};
  std::atomic<uint64_t> mCancelCount{0};
  std::mutex mPauseMutex;
  std::condition_variable mPauseCond;
};
