// Post pose input, the post locator switch and the approach controller of the docking manager.
#include <cmath>

#include <geometry_msgs/Twist.h>
#include <ros/callback_queue.h>
#include <tf2/LinearMath/Matrix3x3.h>
#include <tf2/LinearMath/Quaternion.h>

#include "dock_node/charge_manager.h"

using namespace std::chrono_literals;

namespace {

constexpr float kPi = static_cast<float>(M_PI);
constexpr size_t kWindowSize = 10;
constexpr float kWindowVarianceLimit = 0.04f;

// Both throttles are shared by every run of the controller.
bool Throttle(int64_t& last) {
  const int64_t now = SteadyMs();
  if (now - last < 500) return false;
  last = now;
  return true;
}
int64_t gEqualPoseWarnMs = 0;
int64_t gBigVarianceWarnMs = 0;

float LimitMagnitude(float v, float limit) { return std::fabs(v) > limit ? std::copysign(limit, v) : v; }

// Small non-zero speeds are raised to 0.04 so that the robot moves at all.
float RaiseSmall(float v) {
  if (v > 0 && v < 0.04f) return 0.04f;
  if (v < 0 && v > -0.04f) return -0.04f;
  return v;
}

}  // namespace

void ChargeManager::PoseTransformCallback(const geometry_msgs::PoseStampedConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /pose_in_apriltag msg is NULL");
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(mPoseMutex);
    const auto& q = msg->pose.orientation;
    double roll, pitch, yaw;
    tf2::Matrix3x3(tf2::Quaternion(q.x, q.y, q.z, q.w)).getRPY(roll, pitch, yaw);
    mPoseX = static_cast<float>(msg->pose.position.x);
    mPoseY = static_cast<float>(msg->pose.position.y);
    mPoseYaw = static_cast<float>(yaw);
    mPoseStampMs = static_cast<uint64_t>(SteadyMs());
    mPoseCond.notify_one();
    if (!mVelControlRunning) {
      mPoseXWindow.clear();
      mPoseYWindow.clear();
      mPoseYawWindow.clear();
      return;
    }
    struct Slot {
      std::vector<float>& window;
      std::atomic<bool>& valid;
      float value;
      const char* name;
    };
    for (Slot s : {Slot{mPoseXWindow, mPoseXValid, mPoseX, "position_x"},
                   Slot{mPoseYWindow, mPoseYValid, mPoseY, "position_y"},
                   Slot{mPoseYawWindow, mPoseYawValid, mPoseYaw, "position_yaw"}}) {
      if (s.window.size() < kWindowSize) {
        s.window.push_back(s.value);
      } else {
        s.valid = TagPoseSourceVaild(s.window, kWindowVarianceLimit, s.name);
        if (!s.window.empty()) s.window.erase(s.window.begin());
      }
    }
  } catch (const std::bad_alloc& e) {
    mLogger->info("PoseTransformCallback catch bad_alloc error %s", e.what());
  } catch (const std::exception& e) {
    mLogger->info("PoseTransformCallback catch exception error %s", e.what());
  } catch (...) {
    mLogger->info("PoseTransformCallback unknown exception occurred.");
  }
}

bool ChargeManager::TagPoseSourceVaild(std::vector<float>& window, float limit, const char* name) {
  float v = 0;
  if (!window.empty()) {
    float sum = 0, squares = 0;
    for (float s : window) {
      sum += s;
      squares += s * s;
    }
    const float n = static_cast<float>(window.size());
    const float mean = sum / n;
    v = squares / n - mean * mean;
  }
  // A variance that is not a number comes from samples that are not numbers: not valid.
  if (v < limit) return true;
  mLogger->warn("Current receive tag [%s] pose value variance is big, var is [%f].", name, v);
  for (float s : window) mLogger->warn("Current receive tag [%s] pose isn't continue, raw data is [%f].", name, s);
  window.clear();
  return false;
}

void ChargeManager::TagStatusCallback(const std_msgs::Int32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /tag_status msg is NULL");
    return;
  }
  mTagStatus = msg->data;
  if (msg->data == 1) mTagStampMs = static_cast<uint64_t>(SteadyMs());
}

bool ChargeManager::OpenMarkerProcess() {
  CloseMarkProcess();
  charge::charge_srv call;
  call.request.command = 1;
  if (!mLocationClient.isValid() || !mLocationClient.call(call)) {
    mLogger->error("Open location service call failed.");
    return false;
  }
  mLogger->info("Open location service call success.");

  // The first status after switching on, on a queue of our own: independent of the spinners.
  ros::CallbackQueue queue;
  ros::NodeHandle nh;
  nh.setCallbackQueue(&queue);
  std::atomic<bool> statusSeen{false};
  ros::Subscriber sub = nh.subscribe<std_msgs::Int32>(
      "/tag_status", 10, [&statusSeen](const std_msgs::Int32ConstPtr&) { statusSeen = true; });
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!statusSeen && ros::ok() && !Stopping() && std::chrono::steady_clock::now() < deadline)
    queue.callAvailable(ros::WallDuration(0.05));
  sub.shutdown();
  if (!statusSeen) {
    mLogger->warn("Receive the topic /tag_status msg failed.");
    return false;
  }
  // The next pose, or the node's stop.
  std::unique_lock<std::mutex> lock(mPoseMutex);
  const uint64_t stamp = mPoseStampMs;
  mPoseCond.wait_for(lock, mTimings.locatorPose, [&] { return mPoseStampMs != stamp || Stopping(); });
  return true;
}

void ChargeManager::CloseMarkProcess() {
  charge::charge_srv call;
  call.request.command = 0;
  if (mLocationClient.isValid() && mLocationClient.call(call))
    mLogger->info("Close location service call success.");
  else
    mLogger->error("Close location service call failed.");
}

bool ChargeManager::GetTargetXYYAW(float& x, float& y, float& yaw) {
  const int64_t now = SteadyMs();
  const int64_t stamp = static_cast<int64_t>(mPoseStampMs.load());
  if (now - stamp > static_cast<int64_t>(mTagReceiveTimeout) * 1000) {
    mLogger->info("Last tag time is [%i], current system time is [%i].", static_cast<int>(stamp),
                  static_cast<int>(now));
    return false;
  }
  x = mPoseX;
  y = mPoseY;
  yaw = mPoseYaw;
  return true;
}

void ChargeManager::PidControlReset() {
  mPidX->ParameterReset();
  mPidY->ParameterReset();
  mPidYaw->ParameterReset();
}

// One VelControl run: its targets, pose sources and period.
struct ChargeManager::ApproachRun {
  float tx, ty, tyaw;
  std::atomic<float>& x;
  std::atomic<float>& y;
  std::atomic<float>& yaw;
  std::atomic<uint64_t>& tagStamp;
  bool gaitSwitch, approach;
  std::chrono::microseconds period;
  std::chrono::steady_clock::time_point next;

  // Sleeps to the end of the period; the periods follow each other from the run's start.
  void SleepPeriod() {
    std::this_thread::sleep_until(next);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;
  }
};

int ChargeManager::VelControl(float tx, float ty, float tyaw, std::atomic<float>& x, std::atomic<float>& y,
                              std::atomic<float>& yaw, std::atomic<uint64_t>& tagStamp, bool gaitSwitch,
                              bool approach, int rate) {
  const auto period = std::chrono::microseconds(1000000 / (rate > 0 ? rate : 1));
  ApproachRun run{tx, ty, tyaw, x, y, yaw, tagStamp, gaitSwitch, approach, period, {}};
  if (!BeginApproach(run)) return EndApproach(run, 0);
  while (true) {
    // A reset clears mVelControlRunning; a reset pending from before the run counts as well.
    if (!mVelControlRunning || Interrupted()) return EndApproach(run, 0);
    const PoseErrors e = ErrorsOf(run);
    SwitchGaitNearPile(run, e);
    if (std::fabs(e.dx) < mToleranceX && std::fabs(e.dy) < mToleranceY && std::fabs(e.dyaw) < mToleranceYaw) {
      mLogger->info("Reach the target position.");
      mRobotCommander->StopMotion();
      mVelControlRunning = false;
      return 1;
    }
    const LocatorCheck locator = CheckLocator(run);
    if (locator == LocatorCheck::kLost) return EndApproach(run, dock_error::TAGRECETIMEOUT);
    if (locator == LocatorCheck::kRestarted) {
      run.SleepPeriod();
      continue;
    }
    if (e.dx == mLastDx && e.dy == mLastDy && e.dyaw == mLastDyaw) {
      if (Throttle(gEqualPoseWarnMs))
        mLogger->warn("Last target pose equal to current target pose, so don't publish vel value.");
      // A pose that repeats exactly must not hold the run beyond its overall limit.
      if (OverTimeLimit()) return EndApproach(run, dock_error::GOTOSTACKFAILED);
      // Go on as soon as the next pose arrives (or after one period, for the time-out checks).
      std::unique_lock<std::mutex> lock(mPoseMutex);
      mPoseCond.wait_for(lock, run.period);
      continue;
    }
    mLastDx = e.dx;
    mLastDy = e.dy;
    mLastDyaw = e.dyaw;
    int blocked = 0;
    if (!run.approach && !WaitRearClear(run, &blocked)) {
      if (blocked != 0) return EndApproach(run, blocked);
      continue;  // interrupted while waiting: the next pass ends the run
    }
    geometry_msgs::Twist twist;
    if (!ComputeVelocity(e, &twist)) return EndApproach(run, dock_error::GOTOSTACKFAILED);
    mVelPub.publish(twist);
    if (OverTimeLimit()) return EndApproach(run, dock_error::GOTOSTACKFAILED);
    run.SleepPeriod();
  }
}

bool ChargeManager::BeginApproach(ApproachRun& run) {
  if (!run.approach) mObstacleDetection.mEnable = true;
  mFirstWideWalk = true;
  mObstacleDetection.mIsObstacle = false;
  // Running before the motion start, so that a reset arriving during its wait is not lost.
  mVelControlRunning = true;
  mRobotCommander->StartMotion();
  run.next = std::chrono::steady_clock::now() + run.period;
  mVelControlStartMs = SteadyMs();
  mPoseXValid = mPoseYValid = mPoseYawValid = true;
  if (mVelControlRunning && !Interrupted()) return true;
  // A reset came while the motion started: the reset's own stop may have come before the robot
  // walked, so stop it here (never after the node's stop).
  if (!Stopping()) mRobotCommander->StopMotion();
  return false;
}

// Every end of the run but "reached" leaves a zero velocity behind; errors also stop the walk.
int ChargeManager::EndApproach(ApproachRun&, int result) {
  PublishZeroVelocity();
  if (result == dock_error::EXIT_PILE_FAILED) mObstacleDetection.mEnable = false;
  if (result != 0) mRobotCommander->StopMotion();
  mVelControlRunning = false;
  return result;
}

ChargeManager::PoseErrors ChargeManager::ErrorsOf(const ApproachRun& run) const {
  PoseErrors e{run.tx - run.x, run.ty - run.y, run.tyaw - run.yaw};
  if (e.dyaw < -kPi)
    e.dyaw += 2 * kPi;
  else if (e.dyaw > kPi)
    e.dyaw -= 2 * kPi;
  return e;
}

void ChargeManager::SwitchGaitNearPile(const ApproachRun& run, const PoseErrors& e) {
  if (mRobotCommander->mBasicState != RobotCommander::kWalking) return;
  const bool near = run.approach ? std::fabs(e.dx) < 0.83f : std::fabs(std::fabs(run.tx) - std::fabs(e.dx)) < 0.5f;
  const bool trot = run.gaitSwitch && near && std::fabs(e.dy) < 0.1f;
  const auto gait = trot ? TROT_GAIT : static_cast<RobotGaitState>(mInitGaitState);
  // A gait change waits up to 3 s for the robot: it must not walk on with the last velocity.
  if (mRobotCommander->mGaitState != RobotCommander::GaitWanted(gait)) PublishZeroVelocity();
  if (!trot) {
    mRobotCommander->SwitchGait(gait);
    return;
  }
  if (mFirstWideWalk) {
    mRobotCommander->WideWalk();
    mFirstWideWalk = false;
  }
  mRobotCommander->TrotGait();
}

ChargeManager::LocatorCheck ChargeManager::CheckLocator(const ApproachRun& run) {
  const int64_t limit = static_cast<int64_t>(mTagReceiveTimeout) * 1000;
  const int64_t now = SteadyMs();
  const int64_t tagMs = static_cast<int64_t>(run.tagStamp.load());
  const int64_t poseMs = static_cast<int64_t>(mPoseStampMs.load());
  const bool tagOld = now - tagMs > limit, poseOld = now - poseMs > limit;
  if (!tagOld && !poseOld) {
    mLocatorRetryCount = 0;
    return LocatorCheck::kFresh;
  }
  ++mLocatorRetryCount;
  if (tagOld)
    mLogger->info("Receive tag information timeout [%i] s.Current time is [%i], receive tag msg time is [%i]",
                  mTagReceiveTimeout, static_cast<int>(now), static_cast<int>(tagMs));
  if (poseOld)
    mLogger->info("Receive pose information timeout [%i] s.Current time is [%i], receive pose msg time is [%i]",
                  mTagReceiveTimeout, static_cast<int>(now), static_cast<int>(poseMs));
  mLogger->warn("Get Location pose timeout, retry reroslaunch location process.");
  PublishZeroVelocity();  // restarting the locator takes seconds
  if (OpenMarkerProcess())
    mLogger->info("Launch location process success...");
  else
    mLogger->error("Launch location process failed...");
  if (mLocatorRetryCount > 2) {
    mLogger->error("Retry roslaunch location process 3 times, return.");
    mLocatorRetryCount = 0;
    return LocatorCheck::kLost;
  }
  return LocatorCheck::kRestarted;
}

// Departure only: true when nothing is behind the robot. False when the wait was interrupted
// (*result 0) or lasted too long (*result 4107).
bool ChargeManager::WaitRearClear(ApproachRun&, int* result) {
  const int64_t waitStart = SteadyMs();
  while (mObstacleDetection.mIsObstacle && mObstacleDetection.mObstacleDistance < mObstacleAvoidDis) {
    if (!mVelControlRunning || Interrupted()) return false;
    mLogger->warn(
        "There is an obstacle in the rear direction, the distance is less than 0.5m, so don't publish vel value.");
    PublishZeroVelocity();
    if (PauseOrInterrupted(std::chrono::milliseconds(1000))) return false;
    if (SteadyMs() - waitStart > mTimings.rearObstacleLimitMs - 1) {
      *result = dock_error::EXIT_PILE_FAILED;
      return false;
    }
  }
  return mVelControlRunning && !Interrupted();
}

bool ChargeManager::ComputeVelocity(const PoseErrors& e, geometry_msgs::Twist* twist) {
  const float vx = mPidX->PidControl(e.dx), vy = mPidY->PidControl(e.dy), vyaw = mPidYaw->PidControl(e.dyaw);
  mLogger->debug("PID caculate v_x is [%f], v_y is [%f], v_yaw is [%f]", vx, vy, vyaw);
  mLogger->debug("distance x is [%f], distance y is [%f], distance yaw is [%f]", e.dx, e.dy, e.dyaw);

  // Forward only while the lateral and turning corrections are small.
  const float fy = (0.05f - std::min(std::fabs(vy), 0.05f)) / 0.05f;
  const float fyaw = std::fabs(vyaw) <= 0.25f ? (0.25f - std::fabs(vyaw)) * 4 : 0.0f;
  const float vxDamped = vx * fy * fyaw;
  const float theta = mPoseYaw;
  float lx = vxDamped * std::cos(theta) + vy * std::sin(theta);
  float ly = vy * std::cos(theta) - vxDamped * std::sin(theta);
  float az = vyaw;
  lx = RaiseSmall(LimitMagnitude(lx, 0.25f));
  ly = RaiseSmall(LimitMagnitude(ly, 0.3f));
  if (std::fabs(az) > 0.2f) az = std::copysign(0.2f, vyaw);
  az = RaiseSmall(az);

  if (!mPoseXValid || !mPoseYValid || !mPoseYawValid) {
    PidControlReset();
    lx = ly = az = 0;
    if (Throttle(gBigVarianceWarnMs)) mLogger->warn("Target pose var is so big, so reset PID value and clear VEL value.");
  }
  if (std::isnan(lx) || std::isnan(ly) || std::isnan(az)) {
    mLogger->error("Calculate vel msg data have nan value, so return GOTOSTACKFAILED.");
    return false;
  }
  twist->linear.x = lx;
  twist->linear.y = ly;
  twist->angular.z = az;
  mLogger->debug("Output linear_x is [%f], linear_y is [%f], angular_yaw is [%f]", lx, ly, az);
  return true;
}

bool ChargeManager::OverTimeLimit() const {
  if (SteadyMs() - mVelControlStartMs <= mTimings.approachLimitMs) return false;
  mLogger->error("Get into charging pile more than 1 min, so return GOTOSTACKFAILED.");
  return true;
}
