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

class ChargeManager {
 public:
  virtual ~ChargeManager();
  ChargeManager(const ChargeManager&) = delete;
  ChargeManager& operator=(const ChargeManager&) = delete;

  // Starts the status, command-link and state-machine threads. Called by main once the variant's
  // constructor has finished, so that no thread reaches a pile operation of an unfinished object.
  void StartThreads();

  // Pile operations of the variants.
  virtual int DoChargeTask() = 0;
  virtual int DoOverChargeTask(float distance) = 0;
  virtual bool DetectionCharge(int timeoutSeconds) = 0;
  virtual void ErrorHandlingProcess(float distance) = 0;
  virtual bool NoChargefundHandle(int times) = 0;
  virtual bool isConnected(std::string& address);
  virtual bool RisingElectrode(int times);

  // Approach controller: drives the robot to (tx, ty, tyaw) in the post frame. Results: 1 reached,
  // 0 stopped by a reset, 4098 locator lost, 4100 time-out or invalid velocity, 4107 rear obstacle.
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
  // Takes a command from the service or the command link: stores it when accepted and runs the
  // immediate part of a reset. Returns the answer (0/1), or -1 for a command number out of range.
  int TakeCommand(int command);
  // The immediate part of a reset: ends a running approach and stops the robot.
  void ResetMotionAtOnce();
  // True while a reset command is pending.
  bool IsReset() const { return mCommand == mCommandMap.at("reset_status"); }
  // Clears the pending command only when it is still `seen`, so that a command that arrived
  // meanwhile is kept.
  void ClearCommandIf(int seen);

  // Command link.
  int ReceiveOtherAppData(int& socket, SendDataStruct& data, sockaddr_in& sender, const std::string& name);
  int SendData(int socket, const sockaddr_in& to, const SendDataStruct& data);
  void CloseSocket();

  // Read-only after construction.
  const std::string& TomlFile() const { return mTomlFile; }

 protected:
  ChargeManager();

  void GetParamValue();
  // Thread bodies.
  void Start(int rate);
  void PubCurrentStatThread(int rate);
  void UdpRunThread(int rate, int& socket, sockaddr_in& sender, const std::string& name);
  void InitServerSocket();
  void CloseThread();
  void ClosePubandSub();
  // Publishes a zero velocity, so the robot does not keep its last one while the node waits.
  void PublishZeroVelocity();
  // Sleeps until `until` or until the threads are told to stop; true when they are.
  bool SleepOrStop(std::chrono::steady_clock::time_point until);

 public:
  std::unique_ptr<RobotCommander> mRobotCommander;
  std::string mChargingPileAddress;
  std::string mChargingPileType;
  std::atomic<int> mChargeStatus{dock_status::IDLE};
  std::map<std::string, int> mCommandMap;
  std::atomic<int> mCommand{-1};
  std::atomic<bool> mIsCharging{false};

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

  // Command link endpoints "Broker" and "Handle".
  int mServerSocket = -1;
  int mHandleServerSocket = -1;
  std::unique_ptr<sockaddr_in> mServerAddr, mBrokerSenderAddr, mHandleServerAddr, mHandleSenderAddr;
  std::atomic<bool> mStopThreads{false};
  std::mutex mStopMutex;
  std::condition_variable mStopCond;

  std::atomic<float> mPoseX{0}, mPoseY{0}, mPoseYaw{0};
  std::atomic<uint64_t> mPoseStampMs{0}, mTagStampMs{0};
  std::atomic<int> mTagStatus{0};
  int mInitGaitState = 0;
  std::atomic<int> mDoChargeTaskRet{0};
  std::atomic<int> mExitPileStatus{0};
  std::atomic<float> mInitPileDistance{0};
  std::atomic<int> mVelControlRet{0};
  std::atomic<bool> mVelControlRunning{false};
  bool mFirstWideWalk = true;
  int64_t mVelControlStartMs = 0;
  int64_t mLast24VOpenMs = 0;
  std::unique_ptr<VelocityController> mPidX, mPidY, mPidYaw;
  float mToleranceX = 0.02f, mToleranceY = 0.02f, mToleranceYaw = 0.02f;
  std::vector<float> mPoseXWindow, mPoseYWindow, mPoseYawWindow;
  std::atomic<bool> mPoseXValid{true}, mPoseYValid{true}, mPoseYawValid{true};
  float mLastDx = 0, mLastDy = 0, mLastDyaw = 0;
  int mLocatorRetryCount = 0;
  std::mutex mPoseMutex;
  std::condition_variable mPoseCond;
  float mOdomX = 0, mOdomY = 0;
  double mOdomYaw = 0;
  ObstacleDetection<pcl::PointXYZ> mObstacleDetection;
  std::once_flag mSelfTestOnce;
  std::shared_ptr<ZtLogger> mLogger;
  ros::Publisher mStatePub, mErrorCodePub, mVelPub;
  ros::ServiceClient mLocationClient;
  std::mutex mChargeMutex;
  std::condition_variable mChargeCond;
  float mLastBackTarget = 0;
  int mChargePileSocket = -1;
  std::unique_ptr<sockaddr_in> mChargePile_Serv_;
  std::unique_ptr<sockaddr_in> mChargePileAddr;
  int mChargePilePort = 0;
  int mLocalChargePilePort = 0;

 protected:
  ros::NodeHandle mNodeHandle;
  ros::ServiceServer mServiceServer;
  ros::Subscriber mPoseSub, mBatterySub, mLegOdomSub, mTagStatusSub;
  std::thread mStatusThread, mBrokerThread, mHandleThread, mStateMachineThread;
};

// Steady-clock milliseconds, the time base of the stamps and time-outs.
int64_t SteadyMs();
