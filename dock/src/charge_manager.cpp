// Start-up, parameters, threads and shut-down of the docking manager.
#include "dock_node/charge_manager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <std_msgs/UInt16.h>
#include <tf2/LinearMath/Matrix3x3.h>
#include <tf2/LinearMath/Quaternion.h>

#include "dock_node/param_reader.h"

// Builds the docking manager, starts its threads and ends them again. Construction reads the
// parameters, then sets up the motion-host client, the sockets and the ROS interfaces, while the
// four worker threads begin only in StartThreads. They share atomics, and the longer waits sleep
// on condition variables tied to the stop mark. Shut-down therefore sets that mark, wakes the
// waiters and joins the threads before anything they use is released.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ChargeManager::ChargeManager()
    : mCommandMap{{"begin_charge", 1}, {"over_charge", 0}, {"reset_status", 2}},
      mServerAddr(new sockaddr_in{}),
      mBrokerSenderAddr(new sockaddr_in{}),
      mHandleServerAddr(new sockaddr_in{}),
      mHandleSenderAddr(new sockaddr_in{}),
      mNodeHandle() {
  mLogger = std::make_shared<ZtLogger>("ChargeManager");
  // Parameters come before the sockets, which need the ports. A StartupError from here or from the
  // RobotCommander leaves this constructor before InitServerSocket; ~ChargeManager does not run
  // then, only the members already built are destroyed.
  GetParamValue();
  mRobotCommander.reset(new RobotCommander());
  mRobotCommander->Start();
  mPidX.reset(new VelocityController(2.5f, 0, 0));
  mPidY.reset(new VelocityController(0.5f, 0, 0));
  mPidYaw.reset(new VelocityController(0.5f, 0, 0));
  InitServerSocket();
  mServiceServer = mNodeHandle.advertiseService("/charge_manager_srv", &ChargeManager::ServiceCallback, this);
  mPoseSub = mNodeHandle.subscribe("/pose_in_apriltag_corrected", 10, &ChargeManager::PoseTransformCallback, this);
  mBatterySub = mNodeHandle.subscribe("/battery_state", 10, &ChargeManager::BatteryInfoCallback, this);
  mLegOdomSub = mNodeHandle.subscribe("/leg_odom", 10, &ChargeManager::LegOdomCallback, this);
  mTagStatusSub = mNodeHandle.subscribe("/tag_status", 10, &ChargeManager::TagStatusCallback, this);
  mStatePub = mNodeHandle.advertise<std_msgs::Int32>("/charge_manager_state", 10);
  mErrorCodePub = mNodeHandle.advertise<std_msgs::UInt16>("/nimb_error_code", 10);
  mLocationClient = mNodeHandle.serviceClient<charge::charge_srv>("/charge/reflective_column_srv", false);
}

void ChargeManager::SetTimings(const Timings& timings) {
  // mTimings is a plain struct read without a lock, so it must not change once the state machine
  // runs.
  mTimings = timings;
  mRobotCommander->SetPauses(timings.pauses);
}

void ChargeManager::StartThreads() {
  // A second call, or one after the stop, does nothing. Assigning to a std::thread that is still
  // joinable would terminate the process.
  if (mStateMachineThread.joinable() || mStopThreads) return;
  mStatusThread = std::thread(&ChargeManager::PubCurrentStatThread, this, 1);
  // std::thread copies its arguments, so std::ref is needed to hand over the members themselves.
  // They must outlive the join, which is why the destructor resets the sender records only after
  // CloseThread.
  mBrokerThread = std::thread(&ChargeManager::UdpRunThread, this, 2, std::ref(mServerSocket),
                              std::ref(*mBrokerSenderAddr), std::string("Broker"));
  mHandleThread = std::thread(&ChargeManager::UdpRunThread, this, 2, std::ref(mHandleServerSocket),
                              std::ref(*mHandleSenderAddr), std::string("Handle"));
  mStateMachineThread = std::thread(&ChargeManager::Start, this, 1);
}

ChargeManager::~ChargeManager() {
  // Harmless when a variant's destructor has already called it: no thread is joinable then, so
  // nothing is joined and no second zero velocity goes out.
  CloseThread();
  mRobotCommander.reset();
  if (mServerSocket >= 0) close(mServerSocket);
  if (mHandleServerSocket >= 0) close(mHandleServerSocket);
  mServerSocket = mHandleServerSocket = -1;
  mServerAddr.reset();
  mBrokerSenderAddr.reset();
  mHandleServerAddr.reset();
  mHandleSenderAddr.reset();
  ClosePubandSub();
}

void ChargeManager::RequestStop() {
  {
    // Set under the mutex so that SleepOrStop cannot test the mark, miss the notification and then
    // sleep on.
    std::lock_guard<std::mutex> lock(mStopMutex);
    mStopThreads = true;
  }
  mStopCond.notify_all();
  // The robot gets no further motion command, and every wait for it ends.
  if (mRobotCommander) mRobotCommander->Stop();
  // The mark was not set under these two mutexes. Taking and releasing each one ensures that a
  // waiter has either seen the mark or is already asleep when the notification comes; without it
  // the wake-up could fall between its test and its sleep.
  for (const auto& pair : {std::make_pair(&mChargeMutex, &mChargeCond), std::make_pair(&mPoseMutex, &mPoseCond)}) {
    { std::lock_guard<std::mutex> lock(*pair.first); }
    pair.second->notify_all();
  }
  // A receive thread may wait for a datagram that never comes: shutting its socket down ends the
  // blocking receive at once.
  if (mServerSocket >= 0) shutdown(mServerSocket, SHUT_RDWR);
  if (mHandleServerSocket >= 0) shutdown(mHandleServerSocket, SHUT_RDWR);
}

void ChargeManager::CloseThread() {
  // Must be read before the joins, since a joined thread is no longer joinable.
  const bool running = mStateMachineThread.joinable();
  RequestStop();
  for (std::thread* t : {&mStatusThread, &mBrokerThread, &mHandleThread, &mStateMachineThread})
    if (t->joinable()) t->join();
  // After the last pass, so that the robot keeps no velocity of a docking cut short.
  if (running) PublishZeroVelocity();
}

void ChargeManager::ClosePubandSub() {
  mServiceServer.shutdown();
  mStatePub.shutdown();
  mVelPub.shutdown();
}

bool ChargeManager::SleepOrStop(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mStopMutex);
  return mStopCond.wait_until(lock, until, [this] { return mStopThreads.load(); });
}

bool ChargeManager::PauseOrInterrupted(std::chrono::milliseconds limit) {
  // A reset is a stored command without a notification: test it every 100 ms.
  const auto until = std::chrono::steady_clock::now() + limit;
  // The interruption is tested before the time, so a reset during the last nap still gives true. A
  // limit of 250 ms is slept as 100, 100 and 50 ms; a stop ends the current nap at once.
  while (!Interrupted()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    SleepOrStop(std::min(until, now + std::chrono::milliseconds(100)));
  }
  return true;
}

void ChargeManager::SetPileInterfaces(const std::string& type, const ros::Publisher& velocity) {
  mChargingPileType = type;
  mVelPub = velocity;
}

void ChargeManager::NoteChargingCurrent(bool flowing) {
  // Flag and counter change under one lock. Only flowing current counts as a notice; its end
  // clears the flag without waking the waiter.
  std::lock_guard<std::mutex> lock(mChargeMutex);
  mIsCharging = flowing;
  if (flowing) {
    ++mChargeNotices;
    mChargeCond.notify_one();
  }
}

bool ChargeManager::WaitForChargingCurrent(int seconds) {
  std::unique_lock<std::mutex> lock(mChargeMutex);
  // Only a notice after this point ends the wait: with 4 counted so far, it takes the fifth. The
  // result is the flag, not the notice, so a time-out still gives true if current was already
  // flowing.
  const uint64_t notices = mChargeNotices;
  mChargeCond.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 0),
                       [&] { return mChargeNotices != notices || mStopThreads; });
  return mIsCharging;
}

int ChargeManager::ApproachTo(float tx, bool approach) {
  // The pose and stamp go by reference, so the running controller sees what the callbacks write
  // meanwhile.
  return VelControl(tx, 0, 0, mPoseX, mPoseY, mPoseYaw, mTagStampMs, true, approach, 10);
}

// Each value must exist as a private ROS parameter even when the TOML file overrides it, because
// the override is applied afterwards. A TOML value of the wrong kind, such as the integer 1 for a
// float, is logged and the ROS value stays.
void ChargeManager::GetParamValue() {
  mTomlFile = ReadTomlFileParam(*mLogger);
  TomlOverrides toml(mTomlFile);
  ParamReader r(toml, *mLogger);
  r.ReadIpv4("local_ip", mLocalIp,
         {"Local ip : %s", "Load local ip error! Checkout your launch file first please.", "Get local_ip occor %s"});
  r.ReadPort("local_port", mLocalPort,
         {"Local port : %d", "Load local port error! Checkout your launch file first please.",
          "Get local_port occor %s"});
  r.ReadPort("local_handle_port", mLocalHandlePort,
         {"Local handle port : %d", "Load local handle port error! Checkout your launch file first please.",
          "Get local_handle_port occor %s"});
  r.Read("adjust_posture_times", mAdjustPostureTimes,
         {"No current adujust posture times : %d",
          "Load adjust_posture_times error! Checkout your launch file first please.",
          "Get adjust_posture_times occor %s"});
  r.Read("first_detection_current_timeout", mFirstDetectionCurrentTimeout,
         {"First detection current timeout : %d s",
          "Load first_detection_current_timeout error! Checkout your launch file first please.",
          "Get first_detection_current_timeout occor %s"});
  r.Read("second_detection_current_timeout", mSecondDetectionCurrentTimeout,
         {"Second detection current timeout : %d s",
          "Load second_detection_current_timeout error! Checkout your launch file first please.",
          "Get second_detection_current_timeout occor %s"});
  r.Read("tag_receive_timeout", mTagReceiveTimeout,
         {"tag receive timeout : %d s", "Load tag_receive_timeout error! Checkout your launch file first please.",
          "Get tag_receive_timeout occor %s"});
  r.Read("adjust_posture_height", mAdjustPostureHeight,
         {"Adjust posture height : %f m", "Load adjust_posture_height error! Checkout your launch file first please.",
          "Get adjust_posture_height occor %s"});
  // Keeps the height within -0.2 to -0.05 m: -0.3 becomes -0.2 and 0 becomes -0.05. Read has
  // already logged the value as it was before this limit.
  if (mAdjustPostureHeight < -0.2f) mAdjustPostureHeight = -0.2f;
  if (mAdjustPostureHeight > -0.05f) mAdjustPostureHeight = -0.05f;
  r.Read("no_Current_detected_countermeasures", mNoCurrentDetectedCountermeasures,
         {"No current detected countermeasures : %s",
          "Load no_Current_detected_countermeasures error! Checkout your launch file first please.",
          "Get no_Current_detected_countermeasures occor %s"});
  r.Read("report_error_code_method", mReportErrorCodeMethod,
         {"Report error code method : %s",
          "Load report_error_code_method error! Checkout your launch file first please.",
          "Get report_error_code_method occor %s"});
  r.Read("back_way", mBackWay,
         {"Get back way : %s", "Load back_way error! Checkout your launch file first please.", "Get back way occor %s"});
  // back_distance is required only for "fixed"; otherwise it may be absent and the member stays 0.
  if (mBackWay == "fixed")
    r.Read("back_distance", mBackDistance,
           {"back distance : %f m", "Load back_distance error! Checkout your launch file first please.",
            "Get back_distance occor %s"});
  r.Read("ObstacleAvoidDis", mObstacleAvoidDis,
         {"mObstacleAvoidDis : %f m", "Load ObstacleAvoidDis error! Checkout your launch file first please.",
          "Get obstacle avoidance distance occor %s"});
}

void ChargeManager::PublishZeroVelocity() {
  // mVelPub is empty, and tests false, until a variant calls SetPileInterfaces. A default Twist
  // has all components 0.
  if (mVelPub) mVelPub.publish(geometry_msgs::Twist());
}

// NonNetChargingPile keeps these two defaults, having no link to ask; NetChargingPile overrides
// both.
bool ChargeManager::isConnected(std::string&) { return false; }
bool ChargeManager::RisingElectrode(int) { return false; }

void ChargeManager::BatteryInfoCallback(const charge::BatteryDataConstPtr& msg) {
  if (!msg) mLogger->warn("Get /charging_state msg is NULL");
}

void ChargeManager::LegOdomCallback(const nav_msgs::OdometryConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /leg_odom msg is NULL");
    return;
  }
  const auto& q = msg->pose.pose.orientation;
  double roll, pitch, yaw;
  // getRPY gives radians: a quaternion with z and w both 0.7071 yields a yaw of about 1.571.
  tf2::Matrix3x3(tf2::Quaternion(q.x, q.y, q.z, q.w)).getRPY(roll, pitch, yaw);
  mOdomX = static_cast<float>(msg->pose.pose.position.x);
  mOdomY = static_cast<float>(msg->pose.pose.position.y);
  mOdomYaw = yaw;
}
