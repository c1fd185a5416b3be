// The docking manager: the node's parameters, its ROS interfaces, the motion-host client, the rear
// obstacle check, the approach controller and the worker threads. The two pile variants derive from
// it and supply the docking and leaving sequences.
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
#include <vector>

#include <charge/charge_srv.h>
#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/Twist.h>
#include <charge/BatteryData.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <std_msgs/Int32.h>

#include "dock_node/obstacle_detection.h"
#include "dock_node/robot_commander.h"
#include "dock_node/velocity_controller.h"
#include "shared/peer_records.h"
#include "shared/zt_logger.h"

// Docking statuses and error numbers.
namespace dock_status {
constexpr int IDLE = 0;
constexpr int DO_CHARGE_TASK = 1;
constexpr int CHARGING = 2;
constexpr int DO_OVER_CHARGE_TASK = 3;
constexpr int PILE_ERROR = 4;
constexpr int SAFETY_WARNING = 5;
constexpr int ERROR = 4096;
}  // namespace dock_status

namespace dock_error {
constexpr int TAGRECETIMEOUT = 4098;
constexpr int MARKLAUNCHFAILED = 4099;
constexpr int GOTOSTACKFAILED = 4100;
constexpr int TAGNOVALUE = 4101;
constexpr int TAGPOSEJUMP = 4102;
constexpr int NOCHARGEPLUG = 4103;
constexpr int STACKDISCONNECT = 4104;
constexpr int ELECTRODESTICKPROBLEM = 4105;
constexpr int NOCHARGEPLUG_STEP_BACK = 4106;
constexpr int EXIT_PILE_FAILED = 4107;
}  // namespace dock_error

class NetChargingPile;

class ChargeManager {
 public:
  // Time limits and pauses of the approach and the sequences; shorter ones only in tests.
  struct Timings {
    int64_t approachLimitMs = 60000;      // one VelControl run
    int64_t rearObstacleLimitMs = 10000;  // waiting for an obstacle behind to go
    std::chrono::milliseconds forceStandLimit{10000};  // force stand after the approach
    std::chrono::milliseconds settlePause{3000};       // after that force stand
    std::chrono::milliseconds electrodeAnswer{3000};   // the networked pile's answer to one command
    std::chrono::milliseconds locatorPose{5000};       // the first pose after switching the locator on
    RobotCommander::Pauses pauses;
  };

  virtual ~ChargeManager();
  ChargeManager(const ChargeManager&) = delete;
  ChargeManager& operator=(const ChargeManager&) = delete;

  // Starts the status, command-link and state-machine threads. Called by main once the variant's
  // constructor has finished, so that no thread reaches a pile operation of an unfinished object.
  void StartThreads();
  // Before StartThreads only.
  void SetTimings(const Timings& timings);

  // Pile operations of the variants.
  virtual int DoChargeTask() = 0;
  virtual int DoOverChargeTask(float distance) = 0;
  virtual bool DetectionCharge(int timeoutSeconds) = 0;
  virtual void ErrorHandlingProcess(float distance) = 0;
  virtual bool NoChargefundHandle(int times) = 0;
  virtual bool isConnected(std::string& address);
  virtual bool RisingElectrode(int times);

  // Approach controller: drives the robot to (tx, ty, tyaw) in the post frame. Results: 1 reached,
  // 0 stopped by a reset or by the node's stop, 4098 locator lost, 4100 time-out or invalid
  // velocity, 4107 rear obstacle.
  int VelControl(float tx, float ty, float tyaw, std::atomic<float>& x, std::atomic<float>& y,
                 std::atomic<float>& yaw, std::atomic<uint64_t>& tagStamp, bool gaitSwitch, bool approach, int rate);
  bool OpenMarkerProcess();
  void CloseMarkProcess();
  bool GetTargetXYYAW(float& x, float& y, float& yaw);
  void PidControlReset();
  // Variance test of a pose window; false (window emptied) when the variance reaches the limit or
  // is not a number.
  bool TagPoseSourceVaild(std::vector<float>& window, float limit, const char* name);

  void PoseTransformCallback(const geometry_msgs::PoseStampedConstPtr& msg);
  void TagStatusCallback(const std_msgs::Int32ConstPtr& msg);
  void BatteryInfoCallback(const charge::BatteryDataConstPtr& msg);
  void LegOdomCallback(const nav_msgs::OdometryConstPtr& msg);
  bool ServiceCallback(charge::charge_srv::Request& req, charge::charge_srv::Response& res);

  // State machine helpers.
  void PowerOnSelfTest();
  void DoExcepHandlingProcess();
  void ReportMethod();
  void PubChargeManagerStatus(ros::Publisher& pub, int value);
  void PubErrorcode(ros::Publisher& pub, uint16_t code);
  void ClearCMD() { mCommand = -1; }
  bool IsChargeSuccess() const { return mIsCharging; }
  bool ContinCurrentDetection(int count, int timeout, bool any);

  // The status as reported outside: false when the node reports nothing (error state with an
  // error number that has no report).
  bool ReportedStatus(int& value) const;
  // Whether a command is taken in the present status (1) or rejected (0), with its log line.
  int CommandResult(int command);
  // Takes a command from the service or the command link: stores it when accepted. Returns the
  // answer (0/1), or -1 for a command number out of range.
  int TakeCommand(int command);
  // The immediate part of a reset: ends a running approach or motion wait and stops the robot.
  void ResetMotionAtOnce();
  // True while a reset command is pending.
  bool IsReset() const { return mCommand == mCommandMap.at("reset_status"); }
  // True when the node stops (signal, ROS shut-down, destruction).
  bool Stopping() const { return mStopThreads; }
  // The test point of every sequence step: a pending reset or the node's stop.
  bool Interrupted() const { return IsReset() || Stopping(); }
  // Clears the pending command only when it is still `seen`, so that a command that arrived
  // meanwhile is kept.
  void ClearCommandIf(int seen);

  // Command link.
  int ReceiveOtherAppData(int& socket, SendDataStruct& data, sockaddr_in& sender, const std::string& name);
  int SendData(int socket, const sockaddr_in& to, const SendDataStruct& data);
  void CloseSocket();

  // Observers, for any thread.
  int Status() const { return mChargeStatus; }
  int PendingCommand() const { return mCommand; }
  int DoChargeTaskRet() const { return mDoChargeTaskRet; }
  int ExitPileStatus() const { return mExitPileStatus; }
  bool VelControlRunning() const { return mVelControlRunning; }
  float PoseX() const { return mPoseX; }
  uint64_t TagStampMs() const { return mTagStampMs; }
  const ObstacleDetection<pcl::PointXYZ>& RearCheck() const { return mObstacleDetection; }
  int BrokerSocket() const { return mServerSocket; }
  int HandleSocket() const { return mHandleServerSocket; }
  // Parameters: written during construction, read-only afterwards.
  const std::string& TomlFile() const { return mTomlFile; }
  const std::string& ChargingPileType() const { return mChargingPileType; }
  int TagReceiveTimeout() const { return mTagReceiveTimeout; }
  float AdjustPostureHeight() const { return mAdjustPostureHeight; }
  float ObstacleAvoidDis() const { return mObstacleAvoidDis; }
  const std::string& BackWay() const { return mBackWay; }
  float BackDistance() const { return mBackDistance; }

 protected:
  ChargeManager();

  // Stops and joins the worker threads (the variants' destructors call it first, so no thread
  // reaches a half-destroyed object), then leaves a zero velocity behind.
  void CloseThread();
  // Publishes a zero velocity, so the robot does not keep its last one while the node waits.
  void PublishZeroVelocity();

  // What the variants' constructors and operations use.
  ros::NodeHandle& NodeHandle() { return mNodeHandle; }
  void SetPileInterfaces(const std::string& type, const ros::Publisher& velocity);
  void SetChargingPileAddress(const std::string& address) { mChargingPileAddress = address; }
  ZtLogger& Log() { return *mLogger; }
  const Timings& DockTimings() const { return mTimings; }
  const std::string& LocalIp() const { return mLocalIp; }
  // The current callbacks: sets or clears the charging flag; a notice of current wakes
  // DetectionCharge.
  void NoteChargingCurrent(bool flowing);
  // DetectionCharge of both variants: waits once for a notice of current, up to `seconds`.
  bool WaitForChargingCurrent(int seconds);
  // The approach (tx 0) or departure (tx behind) with the node's pose and rate 10.
  int ApproachTo(float tx, bool approach);

  // The sequences of both variants (state-machine thread); `net` adds the networked pile's link
  // (ping and electrode stick) and is null for the pile without one.
  int DockSequence(NetChargingPile* net);
  bool ReseatSequence(NetChargingPile* net, int times);
  int DepartSequence(NetChargingPile* net, float distance);
  void RetreatSequence(NetChargingPile* net, float distance);

 private:
  void GetParamValue();
  // Thread bodies.
  void Start(int rate);
  void PubCurrentStatThread(int rate);
  void UdpRunThread(int rate, int& socket, sockaddr_in& sender, const std::string& name);
  void InitServerSocket();
  void ClosePubandSub();
  // Sets the stop mark and wakes every wait of the node.
  void RequestStop();
  // Sleeps until `until` or until the threads are told to stop; true when they are.
  bool SleepOrStop(std::chrono::steady_clock::time_point until);
  // Sleeps `limit`; true when a reset arrived or the node stops meanwhile.
  bool PauseOrInterrupted(std::chrono::milliseconds limit);

  // One pass of the state machine, by command and status.
  void OnBeginCharge(int command, int status);
  void OnOverCharge(int command, int status);
  void OnReset(int command);
  void BeginFromIdle();
  void RunDocking();
  void CheckOnPile(int command, bool pileError);
  void CheckCableStillPlugged(int command);
  void RunDeparture();
  void LeaveErrorState(int command);

  // Steps of one approach pass.
  struct ApproachRun;
  struct PoseErrors {
    float dx, dy, dyaw;
  };
  bool BeginApproach(ApproachRun& run);
  int EndApproach(ApproachRun& run, int result);
  PoseErrors ErrorsOf(const ApproachRun& run) const;
  void SwitchGaitNearPile(const ApproachRun& run, const PoseErrors& e);
  enum class LocatorCheck { kFresh, kRestarted, kLost };
  LocatorCheck CheckLocator(const ApproachRun& run);
  bool WaitRearClear(ApproachRun& run, int* result);
  bool ComputeVelocity(const PoseErrors& e, geometry_msgs::Twist* twist);
  bool OverTimeLimit() const;

  // Sequence helpers.
  int PingPile(NetChargingPile& net);
  void LogSitDownPose();
  float NextDepartureTarget(float distance);

  // Parameters and handles: written during construction, read-only afterwards.
  std::string mChargingPileAddress;
  std::string mChargingPileType;
  std::map<std::string, int> mCommandMap;
  std::string mLocalIp;
  int mLocalPort = 0;
  int mLocalHandlePort = 0;
  int mAdjustPostureTimes = 0;
  int mFirstDetectionCurrentTimeout = 0;
  int mSecondDetectionCurrentTimeout = 0;
  int mTagReceiveTimeout = 0;
  float mAdjustPostureHeight = 0;
  float mBackDistance = 0;
  float mObstacleAvoidDis = 0;
  std::string mNoCurrentDetectedCountermeasures;
  std::string mReportErrorCodeMethod;
  std::string mBackWay;
  std::string mTomlFile;
  Timings mTimings;
  std::shared_ptr<ZtLogger> mLogger;
  std::unique_ptr<RobotCommander> mRobotCommander;  // its operations are called from several threads

  // Written by the state-machine thread only; read by the others.
  std::atomic<int> mChargeStatus{dock_status::IDLE};
  std::atomic<int> mDoChargeTaskRet{0};
  std::atomic<int> mExitPileStatus{0};
  std::atomic<float> mInitPileDistance{0};

  // Written by the service and the receive threads (and by the state machine when it clears it).
  std::atomic<int> mCommand{-1};

  // State-machine thread only: the docking's own bookkeeping and the approach controller.
  int mInitGaitState = 0;
  int64_t mLast24VOpenMs = 0;
  float mLastBackTarget = 0;
  bool mFirstWideWalk = true;
  int64_t mVelControlStartMs = 0;
  std::unique_ptr<VelocityController> mPidX, mPidY, mPidYaw;
  float mToleranceX = 0.02f, mToleranceY = 0.02f, mToleranceYaw = 0.02f;
  float mLastDx = 0, mLastDy = 0, mLastDyaw = 0;
  int mLocatorRetryCount = 0;
  std::once_flag mSelfTestOnce;

  // Shared between the state machine and the reset paths of the service and receive threads.
  std::atomic<int> mVelControlRet{0};
  std::atomic<bool> mVelControlRunning{false};

  // Written by the pose and tag callbacks, read by the state machine.
  std::atomic<float> mPoseX{0}, mPoseY{0}, mPoseYaw{0};
  std::atomic<uint64_t> mPoseStampMs{0}, mTagStampMs{0};
  std::atomic<int> mTagStatus{0};
  std::atomic<bool> mPoseXValid{true}, mPoseYValid{true}, mPoseYawValid{true};
  std::mutex mPoseMutex;  // guards the windows; mPoseCond announces a new pose
  std::condition_variable mPoseCond;
  std::vector<float> mPoseXWindow, mPoseYWindow, mPoseYawWindow;
  float mOdomX = 0, mOdomY = 0;  // odometry callback only
  double mOdomYaw = 0;

  // The current callbacks set it, DetectionCharge waits for it, a reset clears it.
  std::atomic<bool> mIsCharging{false};
  std::mutex mChargeMutex;
  std::condition_variable mChargeCond;
  uint64_t mChargeNotices = 0;  // under mChargeMutex

  // The rear obstacle check: its callback writes the obstacle values, the approach and the reset
  // paths switch it.
  ObstacleDetection<pcl::PointXYZ> mObstacleDetection;

  // Command link endpoints "Broker" and "Handle"; each sender record belongs to its thread.
  int mServerSocket = -1;
  int mHandleServerSocket = -1;
  std::unique_ptr<sockaddr_in> mServerAddr, mBrokerSenderAddr, mHandleServerAddr, mHandleSenderAddr;

  // Stop of the worker threads.
  std::atomic<bool> mStopThreads{false};
  std::mutex mStopMutex;
  std::condition_variable mStopCond;

  ros::NodeHandle mNodeHandle;
  ros::Publisher mStatePub, mErrorCodePub, mVelPub;
  ros::ServiceClient mLocationClient;
  ros::ServiceServer mServiceServer;
  ros::Subscriber mPoseSub, mBatterySub, mLegOdomSub, mTagStatusSub;
  std::thread mStatusThread, mBrokerThread, mHandleThread, mStateMachineThread;
};

// The error line of an answer the command link could not send: the answer's report name and the
// endpoint ("Broker" or "Handle").
std::string AnswerFailureText(int value, const std::string& endpoint);

// Steady-clock milliseconds, the time base of the stamps and time-outs.
int64_t SteadyMs();
