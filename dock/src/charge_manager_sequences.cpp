// The docking, re-seat, departure and retreat sequences of both pile variants (state-machine
// thread). The networked pile adds its link (ping and electrode stick) where `net` is given.
//
// Each step is followed by the test point Interrupted(): a pending reset or the node's stop ends
// the sequence at once with 0 (the robot is left as it is then).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dock_node/charging_piles.h"

using namespace std::chrono_literals;

namespace {

// Centring shift and body yaw from a post pose.
void Centring(float x, float y, float yaw, float& dx, float& dy, float& bodyYaw) {
  // Turns the pose offset by yaw and negates it, so the shift points back towards zero. With yaw
  // 0, x 0.02 and y -0.01 this gives dx -0.02 and dy 0.01. The body yaw is in degrees with the
  // sign reversed: a yaw of 0.1 rad gives about -5.73.
  const float c = std::cos(yaw), s = std::sin(yaw);
  dx = -(x * c - y * s);
  dy = -(x * s + y * c);
  bodyYaw = static_cast<float>(-yaw * 57.29577951308232);
}

}  // namespace

std::string SitDownPoseText(float x, float y, float yaw) {
  float dx, dy, bodyYaw;
  Centring(x, y, yaw, dx, dy, bodyYaw);
  int32_t mx, my, myaw;
  // snprintf cuts a longer text at 159 characters, so even huge %f values cannot overrun the
  // buffer.
  char text[160];
  if (MilliOf(dx, &mx) && MilliOf(dy, &my) && MilliOf(bodyYaw, &myaw))
    std::snprintf(text, sizeof text, "Sit down receive tag pose x: [%i], y: [%i], yaw: [%i]", mx, my, myaw);
  else  // a pose that is not a number has no integer form
    std::snprintf(text, sizeof text, "Sit down receive tag pose x: [%f], y: [%f], yaw: [%f]", dx, dy, bodyYaw);
  return text;
}

float DepartureTarget(const std::string& backWay, float backDistance, float distance, int r1, int r2,
                      float& lastTarget) {
  if (backWay == "auto") {
    const float d = std::fabs(distance);
    return d < 0.7f ? -0.8f : -d;
  }
  // The random part lengthens the configured distance. With backDistance 1.0, r2 37 and r1 40 it
  // is 0.5 * (0.07 + 0.04) = 0.055, so the target is -1.055.
  const float w = std::fabs(backDistance) + 0.5f * (static_cast<float>(r2 % 10) / 100.0f + r1 / 1000.0f);
  float target = -w;
  // An exact repeat of the previous target is moved by 0.005, here from -1.055 to -1.05. The moved
  // value is the one remembered, so the next call compares against what was really returned.
  if (target == lastTarget) target = 0.005f - w;
  lastTarget = target;
  return target;
}

void ChargeManager::LogSitDownPose() {
  // Logs nothing when the last pose is too old for GetTargetXYYAW; the sequences carry on
  // regardless.
  float x = 0, y = 0, yaw = 0;
  if (GetTargetXYYAW(x, y, yaw)) mLogger->info("%s", SitDownPoseText(x, y, yaw).c_str());
}

// Random numbers are drawn only when the mode uses them. mLastBackTarget carries the previous
// target from one departure to the next.
float ChargeManager::NextDepartureTarget(float distance) {
  int r1 = 0, r2 = 0;
  if (mBackWay != "auto") {
    r1 = RandomNumberGenerator::generateRandomNumber();
    r2 = RandomNumberGenerator::generateRandomNumber();
  }
  return DepartureTarget(mBackWay, mBackDistance, distance, r1, r2, mLastBackTarget);
}

// Up to three pings; 0 reachable, -1 interrupted, 4104 unreachable.
int ChargeManager::PingPile(NetChargingPile& net) {
  for (int k = 0; k < 3; ++k) {
    if (net.isConnected(mChargingPileAddress)) return 0;
    // Tested after the last failed ping too, so an interruption takes precedence over the
    // unreachable error. Callers turn the -1 into their own result 0.
    if (Interrupted()) return -1;
  }
  mLogger->error("[STACKDISCONNECT] error occurred!!!");
  return dock_error::STACKDISCONNECT;
}

// Returns 1 when docked, 0 when interrupted, otherwise a dock_error code. Its order is: locator
// on, pose check, approach, stand still, centre the body over a fresh pose, sit, then wait for the
// charging current.
int ChargeManager::DockSequence(NetChargingPile* net) {
  RobotCommander& rc = *mRobotCommander;
  if (Interrupted()) return 0;
  for (auto step : {&RobotCommander::StandUp, &RobotCommander::StopMotion, &RobotCommander::ForceMode,
                    &RobotCommander::NavMode}) {
    (rc.*step)();
    if (Interrupted()) return 0;
  }
  mLogger->info("Start launch Marker process.");
  // Zero marks "no pose yet": PoseTransformCallback overwrites these once the locator delivers,
  // and the check after OpenMarkerProcess relies on it. Clearing them later could wipe out a pose
  // that had just arrived.
  mPoseYaw = 0;
  mPoseX = 0;
  mPoseY = 0;
  if (!OpenMarkerProcess()) {
    // The node's stop also makes OpenMarkerProcess give up, and that must not be reported as a
    // launch failure.
    if (Stopping()) return 0;
    mLogger->error("[MARKLAUNCHFAILED] error occurred!!!");
    return dock_error::MARKLAUNCHFAILED;
  }
  mLogger->info("Marker process has been launch.");
  // OpenMarkerProcess returns true even if its wait for a pose ran out, so a missing pose is
  // caught here. One value that is exactly zero is enough to fail.
  if (mPoseX == 0.0f || mPoseY == 0.0f || mPoseYaw == 0.0f) {
    mLogger->error("[TAGNOVALUE] error occurred!!!");
    return dock_error::TAGNOVALUE;
  }
  mInitPileDistance = mPoseX.load();
  if (net) {
    mLogger->info("The initial distance from the charge pile is %f m.", mPoseX.load());
    const int ping = PingPile(*net);
    if (ping != 0) return ping < 0 ? 0 : ping;
    net->FallingElectrode(2);
    if (Interrupted()) return 0;
  } else {
    // Too close to the posts to correct a sideways offset.
    const float x = mPoseX, y = mPoseY;
    // For example x 0.6 with y 0.2 is refused, while x 0.6 with y 0.1 or x 0.8 with y 0.2 goes on.
    if (std::fabs(x) < 0.65f && std::fabs(y) > 0.15f) {
      mLogger->error("The initial distance from the charge pile is X:%fm, Y:%fm, Unable to move along the y-axis", x, y);
      mLogger->error("[GOTOSTACKFAILED] error occurred!!!");
      return dock_error::GOTOSTACKFAILED;
    }
    mLogger->info("The initial distance from the charge pile is X:%fm, Y:%fm.", x, y);
    if (Interrupted()) return 0;
  }

  mIsCharging = false;
  // CheckLocator gives up on the third timeout in a row. The count is a member and survives a run
  // that ended between retries, so it has to start from zero here.
  mLocatorRetryCount = 0;
  mVelControlRet = ApproachTo(0, true);
  PidControlReset();
  // Must come before the result is judged: VelControl ends an interrupted run with 0, which the
  // checks below would report as TAGNOVALUE.
  if (Interrupted()) return 0;
  const int approach = mVelControlRet;
  if (approach == dock_error::TAGRECETIMEOUT) {
    mLogger->error("[TAGRECETIMEOUT] error occurred!!!");
    return dock_error::TAGRECETIMEOUT;
  }
  if (approach == dock_error::GOTOSTACKFAILED) {
    mLogger->error("[GOTOSTACKFAILED] error occurred!!!");
    return dock_error::GOTOSTACKFAILED;
  }
  if (approach != 1) {
    mLogger->error("[TAGNOVALUE] error occurred!!!");
    return dock_error::TAGNOVALUE;
  }
  if (net) {
    const int ping = PingPile(*net);
    if (ping != 0) return ping < 0 ? 0 : ping;
    if (Interrupted()) return 0;
  }

  // Bounded wait for the force stand that follows the approach's stop, watching for a reset.
  const auto standUntil = std::chrono::steady_clock::now() + mTimings.forceStandLimit;
  // Waiting in 200 ms slices lets a reset be noticed early. The limit is checked between slices,
  // so the wait can overrun it by about one slice.
  while (!rc.WaitBasicState(RobotCommander::kForceStanding, 200ms)) {
    if (Interrupted()) return 0;
    if (std::chrono::steady_clock::now() > standUntil) {
      mLogger->error("The robot did not stand still under force control after the approach.");
      mLogger->error("[GOTOSTACKFAILED] error occurred!!!");
      return dock_error::GOTOSTACKFAILED;
    }
  }
  if (PauseOrInterrupted(mTimings.settlePause)) return 0;

  float x = 0, y = 0, yaw = 0;
  // Reads the pose again after the settling pause, because the centring needs where the robot
  // stands now. It fails if the last pose is older than mTagReceiveTimeout seconds.
  if (!GetTargetXYYAW(x, y, yaw)) {
    mLogger->error("[TAGRECETIMEOUT] error occurred!!!");
    return dock_error::TAGRECETIMEOUT;
  }
  rc.Open24VPowerSwitch();
  if (Interrupted()) return 0;
  float dx, dy, bodyYaw;
  Centring(x, y, yaw, dx, dy, bodyYaw);
  mLogger->info("Adjust pose start.");
  rc.AdjustPose(dx, dy, mAdjustPostureHeight, 0, 0, bodyYaw, 1);
  if (Interrupted()) return 0;
  LogSitDownPose();
  // Without a link, a reset arriving while the pose is logged does not prevent EStop; the test
  // after EStop then ends the sequence.
  if (Stopping() || (net && IsReset())) return 0;
  rc.EStop();
  if (Interrupted()) return 0;
  rc.EStandUp();
  if (Interrupted()) return 0;
  if (net) {
    net->RisingElectrode(3);
    if (Interrupted()) return 0;
  }
  if (!DetectionCharge(mFirstDetectionCurrentTimeout)) {
    mLogger->warn("Detect charge failed, so start goto NochargeFundHandle process.");
    if (Interrupted()) return 0;
    // The seating just done counts as one of mAdjustPostureTimes: a setting of 3 leaves 2 for the
    // handler.
    if (!NoChargefundHandle(mAdjustPostureTimes - 1)) {
      if (Interrupted()) return 0;
      if (mNoCurrentDetectedCountermeasures == "stand_down") {
        mLogger->error("[NOCHARGEPLUG] error occurred!!!");
        return dock_error::NOCHARGEPLUG;
      }
      mLogger->error("[NOCHARGEPLUG_STEP_BACK] error occurred!!!");
      return dock_error::NOCHARGEPLUG_STEP_BACK;
    }
  }
  // Without a link a reset that came while the current was awaited does not undo the docking.
  if (Stopping() || (net && IsReset())) return 0;
  return 1;
}

// Returns true as soon as an attempt detects current. False means either that the attempts ran out
// or that it was interrupted, so a caller has to test Interrupted() to tell them apart.
bool ChargeManager::ReseatSequence(NetChargingPile* net, int times) {
  RobotCommander& rc = *mRobotCommander;
  if (times <= 0) return false;
  for (int attempt = 1; attempt <= times; ++attempt) {
    if (Interrupted()) return false;
    if (net) {
      net->FallingElectrode(2);
      if (Interrupted()) return false;
    }
    for (auto step : {&RobotCommander::StandUp, &RobotCommander::ForceMode, &RobotCommander::Open24VPowerSwitch}) {
      (rc.*step)();
      if (Interrupted()) return false;
    }
    if (!net) mLogger->info("Adjust pose start.");
    // The shifts start at zero so that, without a usable pose, the sliding step below moves around
    // the uncorrected stance.
    float x = 0, y = 0, yaw = 0, dx = 0, dy = 0, bodyYaw = 0;
    if (GetTargetXYYAW(x, y, yaw)) {
      Centring(x, y, yaw, dx, dy, bodyYaw);
      if (net) mLogger->info("Adjust pose start.");
      rc.AdjustPose(dx, dy, mAdjustPostureHeight, 0, 0, bodyYaw, 1);
    } else {
      if (!net) mLogger->warn("Failed to obtain positioning coordinates.");
      rc.AdjustPose(0, 0, mAdjustPostureHeight, 0, 0, 0, 1);
    }
    if (attempt >= 2) {
      // Shift the body 1 to 2 cm in a random direction and lower it.
      mLogger->info("Start sliding adjustment test.");
      std::srand(static_cast<unsigned>(std::time(nullptr)));
      // Polar form: r is the radius in centimetres and phi the direction. The factor 2^-31 scales
      // a 31-bit rand() to the range 0 to below 1, so r lies between 1 and 2. With r 1.5 and phi a
      // quarter turn, dy grows by 0.015 and dx stays.
      const double r = 1 + std::rand() * std::pow(2.0, -31);
      const double phi = 2 * M_PI * std::rand() * std::pow(2.0, -31);
      rc.AdjustPoseWithoutOrder(static_cast<float>(dx + 0.01 * r * std::cos(phi)),
                                static_cast<float>(dy + 0.01 * r * std::sin(phi)), -0.1f, 0, 0, bodyYaw, 1);
    }
    if (Interrupted()) return false;
    LogSitDownPose();
    if (Interrupted()) return false;
    rc.EStop();
    if (Interrupted()) return false;
    rc.EStandUp();
    if (Interrupted()) return false;
    if (net) {
      net->RisingElectrode(3);
      if (Interrupted()) return false;
    }
    // An interruption during this wait is picked up by the test at the top of the next attempt, or
    // by the caller after the last one.
    if (DetectionCharge(mSecondDetectionCurrentTimeout)) return true;
  }
  return false;
}

int ChargeManager::DepartSequence(NetChargingPile* net, float distance) {
  RobotCommander& rc = *mRobotCommander;
  mLogger->info("Begin to over charge process.");
  if (net) net->FallingElectrode(2);
  if (Interrupted()) return 0;
  using Step = void (RobotCommander::*)();
  // The step order depends on the pile: with a link NavMode comes last, without one it comes
  // directly after the power switch. Keep the two lists separate when changing either.
  const std::vector<Step> steps =
      net ? std::vector<Step>{&RobotCommander::Close24vPowerSwitch, &RobotCommander::StandUp,
                              &RobotCommander::ForceMode, &RobotCommander::NavMode}
          : std::vector<Step>{&RobotCommander::Close24vPowerSwitch, &RobotCommander::NavMode,
                              &RobotCommander::StandUp, &RobotCommander::ForceMode};
  for (Step step : steps) {
    (rc.*step)();
    if (Interrupted()) return 0;
  }
  const int r = ApproachTo(NextDepartureTarget(distance), false);
  // A departure that timed out or lost the locator did not leave the pile; the rear check is off
  // whatever the end.
  if (r != 1) mObstacleDetection.mEnable = false;
  // The three approach errors become one, so the caller sees a failed departure whatever stopped
  // the robot.
  if (r == dock_error::EXIT_PILE_FAILED || r == dock_error::GOTOSTACKFAILED || r == dock_error::TAGRECETIMEOUT)
    return dock_error::EXIT_PILE_FAILED;
  if (Interrupted()) return 0;
  rc.NarrowWalk();
  if (Interrupted()) return 0;
  // Reached only after a completed departure; the earlier returns leave the locator switched on.
  CloseMarkProcess();
  if (Interrupted()) return 0;
  PidControlReset();
  mObstacleDetection.mEnable = false;
  return 1;
}

// Backs away with GoToTarget instead of the pose-controlled approach, so it needs no locator pose.
// It returns nothing: a caller cannot tell an interrupted retreat from a finished one.
void ChargeManager::RetreatSequence(NetChargingPile* net, float distance) {
  RobotCommander& rc = *mRobotCommander;
  if (net) net->FallingElectrode(2);
  if (Interrupted()) return;
  rc.Close24vPowerSwitch();
  if (Interrupted()) return;
  // The sign of the distance is ignored, so 0.5 and -0.5 both walk to -0.5. At 0.01 or less, or
  // when the distance is not a number, the walk is skipped and the robot sits down where it is.
  if (std::fabs(distance) > 0.01f) {
    rc.GoToTarget(-std::fabs(distance), 0, 0, 1, static_cast<RobotGaitState>(mInitGaitState));
    if (Interrupted()) return;
  }
  rc.NarrowWalk();
  if (Interrupted()) return;
  rc.SitDown();
  if (Interrupted()) return;
  CloseMarkProcess();
  if (!Interrupted()) PidControlReset();
}
