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
  while (!statusSeen && ros::ok() && std::chrono::steady_clock::now() < deadline)
    queue.callAvailable(ros::WallDuration(0.05));
  sub.shutdown();
  if (!statusSeen) {
    mLogger->warn("Receive the topic /tag_status msg failed.");
    return false;
  }
  std::unique_lock<std::mutex> lock(mPoseMutex);
  mPoseCond.wait_for(lock, 5s);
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

int ChargeManager::VelControl(float tx, float ty, float tyaw, std::atomic<float>& x, std::atomic<float>& y,
                              std::atomic<float>& yaw, std::atomic<uint64_t>& tagStamp, bool gaitSwitch,
                              bool approach, int rate) {
  if (!approach) mObstacleDetection.mEnable = true;
  mFirstWideWalk = true;
  mObstacleDetection.mIsObstacle = false;
  mRobotCommander->StartMotion();
  mVelControlRunning = true;
  const auto period = std::chrono::microseconds(1000000 / (rate > 0 ? rate : 1));
  auto next = std::chrono::steady_clock::now() + period;
  auto sleepPeriod = [&] {
    std::this_thread::sleep_until(next);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;
  };
  mVelControlStartMs = SteadyMs();
  mPoseXValid = mPoseYValid = mPoseYawValid = true;
  // Every end of the run but "reached" leaves a zero velocity behind.
  auto stopWith = [&](int result) {
    PublishZeroVelocity();
    if (result != 0) {
      mRobotCommander->StopMotion();
      mVelControlRunning = false;
    }
    return result;
  };

  while (true) {
    if (!mVelControlRunning) return stopWith(0);

    const float dx = tx - x, dy = ty - y;
    float dyaw = tyaw - yaw;
    if (dyaw < -kPi)
      dyaw += 2 * kPi;
    else if (dyaw > kPi)
      dyaw -= 2 * kPi;

    if (mRobotCommander->mBasicState == RobotCommander::kWalking) {
      const bool near = approach ? std::fabs(dx) < 0.83f : std::fabs(std::fabs(tx) - std::fabs(dx)) < 0.5f;
      if (gaitSwitch && near && std::fabs(dy) < 0.1f) {
        if (mFirstWideWalk) {
          mRobotCommander->WideWalk();
          mFirstWideWalk = false;
        }
        mRobotCommander->TrotGait();
      } else {
        mRobotCommander->SwitchGait(static_cast<RobotGaitState>(mInitGaitState));
      }
    }

    if (std::fabs(dx) < mToleranceX && std::fabs(dy) < mToleranceY && std::fabs(dyaw) < mToleranceYaw) {
      mLogger->info("Reach the target position.");
      mRobotCommander->StopMotion();
      mVelControlRunning = false;
      return 1;
    }

    const int64_t limit = static_cast<int64_t>(mTagReceiveTimeout) * 1000;
    const int64_t now = SteadyMs();
    const int64_t tagMs = static_cast<int64_t>(tagStamp.load());
    const int64_t poseMs = static_cast<int64_t>(mPoseStampMs.load());
    const bool tagOld = now - tagMs > limit, poseOld = now - poseMs > limit;
    if (tagOld || poseOld) {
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
        return stopWith(dock_error::TAGRECETIMEOUT);
      }
      sleepPeriod();
      continue;
    }
    mLocatorRetryCount = 0;

    if (dx == mLastDx && dy == mLastDy && dyaw == mLastDyaw) {
      if (Throttle(gEqualPoseWarnMs))
        mLogger->warn("Last target pose equal to current target pose, so don't publish vel value.");
      // A pose that repeats exactly must not hold the run beyond its overall limit.
      if (SteadyMs() - mVelControlStartMs > 60000) {
        mLogger->error("Get into charging pile more than 1 min, so return GOTOSTACKFAILED.");
        return stopWith(dock_error::GOTOSTACKFAILED);
      }
      // Go on as soon as the next pose arrives (or after one period, for the time-out checks).
      std::unique_lock<std::mutex> lock(mPoseMutex);
      mPoseCond.wait_for(lock, period);
      continue;
    }
    mLastDx = dx;
    mLastDy = dy;
    mLastDyaw = dyaw;

    if (!approach) {
      const int64_t waitStart = SteadyMs();
      while (mVelControlRunning && mObstacleDetection.mIsObstacle &&
             mObstacleDetection.mObstacleDistance < mObstacleAvoidDis) {
        mLogger->warn(
            "There is an obstacle in the rear direction, the distance is less than 0.5m, so don't publish vel value.");
        PublishZeroVelocity();
        std::this_thread::sleep_for(1s);
        if (SteadyMs() - waitStart > 9999) {
          mObstacleDetection.mEnable = false;
          return stopWith(dock_error::EXIT_PILE_FAILED);
        }
      }
      if (!mVelControlRunning) continue;
    }

    const float vx = mPidX->PidControl(dx), vy = mPidY->PidControl(dy), vyaw = mPidYaw->PidControl(dyaw);
    mLogger->debug("PID caculate v_x is [%f], v_y is [%f], v_yaw is [%f]", vx, vy, vyaw);
    mLogger->debug("distance x is [%f], distance y is [%f], distance yaw is [%f]", dx, dy, dyaw);

    const float fy = (0.05f - std::min(std::fabs(vy), 0.05f)) / 0.05f;
    const float fyaw = std::fabs(vyaw) <= 0.25f ? (0.25f - std::fabs(vyaw)) * 4 : 0.0f;
    const float vxDamped = vx * fy * fyaw;
    const float theta = mPoseYaw;
    geometry_msgs::Twist twist;
    float lx = vxDamped * std::cos(theta) + vy * std::sin(theta);
    float ly = vy * std::cos(theta) - vxDamped * std::sin(theta);
    float az = vyaw;
    lx = LimitMagnitude(lx, 0.25f);
    ly = LimitMagnitude(ly, 0.3f);
    if (std::fabs(az) > 0.2f) az = std::copysign(0.2f, vyaw);
    lx = RaiseSmall(lx);
    ly = RaiseSmall(ly);
    az = RaiseSmall(az);

    if (!mPoseXValid || !mPoseYValid || !mPoseYawValid) {
      PidControlReset();
      lx = ly = az = 0;
      if (Throttle(gBigVarianceWarnMs)) mLogger->warn("Target pose var is so big, so reset PID value and clear VEL value.");
    }
    if (std::isnan(lx) || std::isnan(ly) || std::isnan(az)) {
      mLogger->error("Calculate vel msg data have nan value, so return GOTOSTACKFAILED.");
      return stopWith(dock_error::GOTOSTACKFAILED);
    }
    twist.linear.x = lx;
    twist.linear.y = ly;
    twist.angular.z = az;
    mLogger->debug("Output linear_x is [%f], linear_y is [%f], angular_yaw is [%f]", lx, ly, az);
    mVelPub.publish(twist);

    if (SteadyMs() - mVelControlStartMs > 60000) {
      mLogger->error("Get into charging pile more than 1 min, so return GOTOSTACKFAILED.");
      return stopWith(dock_error::GOTOSTACKFAILED);
    }
    sleepPeriod();
  }
}
