// State machine, status publication and the docking service of the docking manager.
//
// Commands from the service and the command link are only stored (when the present status takes
// them); the state machine picks the pending command up once a second. A transition clears the
// command only if it is still the one the pass started with, so a command that arrives while a
// long step runs is kept.
#include <cmath>
#include <new>

#include <std_msgs/Int32.h>
#include <std_msgs/UInt16.h>

#include "dock_node/charge_manager.h"

using namespace std::chrono_literals;

namespace {

// Both ends count, so this relies on the numeric order of the dock_error codes: for a code outside
// the span ReportedStatus finds nothing to report, unless it is EXIT_PILE_FAILED, which is tested
// before.
bool IsReportedError(int ret) { return ret >= dock_error::TAGRECETIMEOUT && ret <= dock_error::NOCHARGEPLUG_STEP_BACK; }

}  // namespace

// The value -1 means no command is pending. If the pass began with 0 and a 2 was stored meanwhile,
// the exchange fails and the 2 survives; only the local copy seen is overwritten.
void ChargeManager::ClearCommandIf(int seen) { mCommand.compare_exchange_strong(seen, -1); }

// With any set, one detection is enough and the loop ends at the first hit; otherwise all readings
// must succeed and it ends at the first miss. For the readings no, no, yes with count 3, any gives
// true after the third, while the strict form gives false after the first.
bool ChargeManager::ContinCurrentDetection(int count, int timeout, bool any) {
  if (count <= 0) return !any;
  for (int k = 0; k < count; ++k) {
    const bool seen = DetectionCharge(timeout);
    if (any && seen) return true;
    if (!any && !seen) return false;
  }
  return !any;
}

void ChargeManager::Start(int rate) {
  const auto period = std::chrono::milliseconds(1000 / (rate > 0 ? rate : 1));
  while (ros::ok() && !mStopThreads) {
    // The deadline is taken before the work, so the period runs from start to start and the time a
    // step took is not added to it.
    const auto next = std::chrono::steady_clock::now() + period;
    try {
      // The self test runs before a command is looked at, since it may set both status and
      // command. If it throws, call_once does not count it as done and the next pass runs it
      // again.
      std::call_once(mSelfTestOnce, [this] { PowerOnSelfTest(); });
      const int c = mCommand;
      const int status = mChargeStatus;
      if (c == mCommandMap.at("begin_charge"))
        OnBeginCharge(c, status);
      else if (c == mCommandMap.at("over_charge"))
        OnOverCharge(c, status);
      else if (c == mCommandMap.at("reset_status"))
        OnReset(c);
    } catch (const std::bad_alloc& e) {
      mLogger->info("start catch bad_alloc error %s", e.what());
      continue;
    } catch (const std::exception& e) {
      mLogger->info("start catch exception error %s", e.what());
      continue;
    } catch (...) {
      mLogger->info("start unknown exception occurred.");
      continue;
    }
    if (SleepOrStop(next)) break;
  }
}

// Charging and pile_error are watched only from here, once per pass while begin_charge is pending.
// The command therefore stays in place through those states; clearing it would stop the checks in
// CheckOnPile.
void ChargeManager::OnBeginCharge(int command, int status) {
  switch (status) {
    case dock_status::IDLE: BeginFromIdle(); break;
    case dock_status::DO_CHARGE_TASK: RunDocking(); break;
    case dock_status::CHARGING: CheckOnPile(command, false); break;
    case dock_status::DO_OVER_CHARGE_TASK: mLogger->info("My status is [do_over_charge_task]"); break;
    case dock_status::PILE_ERROR: CheckOnPile(command, true); break;
    case dock_status::SAFETY_WARNING: CheckCableStillPlugged(command); break;
    case dock_status::ERROR: ReportMethod(); break;
    default: break;
  }
}

void ChargeManager::BeginFromIdle() {
  mInitGaitState = mRobotCommander->mGaitState;
  const bool lying = mRobotCommander->mBasicState == RobotCommander::kLyingDown;
  // The short circuit spares a standing robot the readings. Current seen before docking is taken
  // as a cable already plugged in, and one hit in three readings is enough to hold the docking
  // back.
  if (lying && ContinCurrentDetection(3, mFirstDetectionCurrentTimeout, true)) {
    mChargeStatus = dock_status::SAFETY_WARNING;
    mLogger->warn("Please unplug the charger cable first.");
    mLogger->info("My status is [idle], begin transiton status to [safety_warning]");
  } else {
    mChargeStatus = dock_status::DO_CHARGE_TASK;
    mLogger->info("My status is [idle], begin transiton status to [do_charge_task]");
  }
}

void ChargeManager::RunDocking() {
  const int r = DoChargeTask();
  // Stored before the status changes: DoExcepHandlingProcess chooses its action from it, and the
  // publishing thread needs the code as soon as it sees ERROR.
  mDoChargeTaskRet = r;
  if (r == 1) {
    mChargeStatus = dock_status::CHARGING;
    mLogger->info("My status is [do_charge_task], begin transtion status to [charging]");
  } else if (r == 0) {
    // The command is left alone here. A reset_status stored during the docking is picked up by the
    // next pass, while a begin_charge still pending starts again from idle.
    mChargeStatus = dock_status::IDLE;
    mLogger->warn("Begin DoChargeTaskRet status to INITNULL");
  } else {
    mChargeStatus = dock_status::ERROR;
    DoExcepHandlingProcess();
    mLogger->warn("My status is [do_charge_task], begin transtion status to [error]");
  }
}

// Charging (pileError false) or on the pile without current (true).
void ChargeManager::CheckOnPile(int command, bool pileError) {
  if (pileError) {
    const int64_t now = SteadyMs();
    // The supply and the electrode are retried at most once in 30 seconds, although this runs
    // every pass: after a retry at 100000 ms, a pass at 130000 ms does nothing and one at 131000
    // ms tries again.
    if (now - mLast24VOpenMs > 30000) {
      mRobotCommander->Open24VPowerSwitch();
      mLast24VOpenMs = now;
      if (mChargingPileType == "Net" && isConnected(mChargingPileAddress)) RisingElectrode(3);
    }
    if (mIsCharging) {
      mChargeStatus = dock_status::CHARGING;
      mLogger->info("My status is [pile_error], begin transtion status to [charging].");
    }
  } else if (!mIsCharging) {
    mChargeStatus = dock_status::PILE_ERROR;
    mLogger->warn("My status is [charging], begin transtion status to [pile_error].");
  }
  if (mRobotCommander->mBasicState != RobotCommander::kLyingDown) {
    mLogger->warn("I was punished to stand, then start reset charge status.");
    // The swap succeeds only if no other command came in meanwhile. The next pass then runs
    // OnReset, which replaces the status chosen above.
    mCommand.compare_exchange_strong(command, mCommandMap.at("reset_status"));
  }
}

void ChargeManager::CheckCableStillPlugged(int command) {
  if (ContinCurrentDetection(3, mFirstDetectionCurrentTimeout, true)) return;
  mChargeStatus = dock_status::IDLE;
  mLogger->info("My status is [safety_warning], begin transtion status to [idle].");
  ClearCommandIf(command);
}

// Leaving the pile takes several passes under one over_charge: from charging the first pass only
// changes the status, the next runs RunDeparture, and after a success the one after that finds
// idle and clears the command.
void ChargeManager::OnOverCharge(int command, int status) {
  switch (status) {
    case dock_status::IDLE:
      // RunDeparture and the safety_warning case return to idle without clearing the command, so
      // it is used up here on the following pass.
      ClearCommandIf(command);
      mLogger->info("My status is [idle].");
      break;
    case dock_status::DO_CHARGE_TASK:
      // The docking has not begun yet (it runs only under begin_charge): leaving ends the attempt.
      mChargeStatus = dock_status::IDLE;
      ClearCommandIf(command);
      mLogger->info("My status is [do_charge_task], receive command: over charging, begin transtion status to [idle].");
      break;
    case dock_status::CHARGING:
      mChargeStatus = dock_status::DO_OVER_CHARGE_TASK;
      mLogger->info("My status is [charging], begin to transtion to [do_over_charge_task]");
      break;
    case dock_status::DO_OVER_CHARGE_TASK: RunDeparture(); break;
    case dock_status::PILE_ERROR:
      mChargeStatus = dock_status::DO_OVER_CHARGE_TASK;
      mLogger->info("My status is [pile_error], begin to transtion to [do_over_charge_task]");
      break;
    case dock_status::SAFETY_WARNING:
      mChargeStatus = dock_status::IDLE;
      mLogger->info("My status is [safety_warning], begin to transtion to [idle]");
      break;
    case dock_status::ERROR: LeaveErrorState(command); break;
    default: break;
  }
}

void ChargeManager::RunDeparture() {
  const int r = DoOverChargeTask(mInitPileDistance);
  // Written before the status, so that a thread that sees ERROR also finds the reason.
  // ReportedStatus, CommandResult and ReportMethod use it to tell a failed exit from a failed
  // docking.
  mExitPileStatus = r;
  if (r == dock_error::EXIT_PILE_FAILED) {
    mChargeStatus = dock_status::ERROR;
    mLogger->info("My status is [do_over_charge_task], begin to transtion to [error], because of [EXIT_PILE_FAILED]");
  } else {
    mChargeStatus = dock_status::IDLE;
    mLogger->info("My status is [do_over_charge_task], begin to transtion to [idle]");
  }
}

void ChargeManager::LeaveErrorState(int command) {
  // DoExcepHandlingProcess does not move the robot after NOCHARGEPLUG, so the way out of this
  // error is a real departure. The command stays pending because the next pass needs it to reach
  // RunDeparture.
  if (mDoChargeTaskRet == dock_error::NOCHARGEPLUG) {
    mChargeStatus = dock_status::DO_OVER_CHARGE_TASK;
    mDoChargeTaskRet = 0;
    mLogger->info(
        "My status begin to transtion to [error] because of [NOCHARGEPLUG], begin transtion to "
        "[do_over_charge_task]");
  } else if (mReportErrorCodeMethod == "auto_reset") {
    mChargeStatus = dock_status::IDLE;
    mDoChargeTaskRet = 0;
    mExitPileStatus = 0;
    ClearCommandIf(command);
    mLogger->info("My status is [error], begin transtion status to [idle], because of [auto_reset]");
  }
}

// CommandResult accepts a reset in every status, so this clears whatever a state may have left
// behind. It sends no motion command; for a reset by service, ResetMotionAtOnce does that from the
// callback.
void ChargeManager::OnReset(int command) {
  mChargeStatus = dock_status::IDLE;
  mDoChargeTaskRet = 0;
  mExitPileStatus = 0;
  mIsCharging = false;
  CloseMarkProcess();
  mObstacleDetection.mEnable = false;
  ClearCommandIf(command);
  mLogger->info("My status is about to change to [idle].");
}

void ChargeManager::ReportMethod() {
  const int begin = mCommandMap.at("begin_charge");
  // Under auto_reset the error is dropped on this pass. begin_charge goes with it, because left
  // pending it would start a new docking from idle.
  if (mReportErrorCodeMethod == "auto_reset") {
    mChargeStatus = dock_status::IDLE;
    mDoChargeTaskRet = 0;
    ClearCommandIf(begin);
    mLogger->info("My status is [idle]");
    return;
  }
  const bool standing = mRobotCommander->mBasicState != RobotCommander::kLyingDown;
  const bool exitFailed = mExitPileStatus == dock_error::EXIT_PILE_FAILED;
  if (!exitFailed) {
    if (standing) {
      mLogger->warn("I was punished to stand, then start reset charge status.");
      int seen = begin;
      mCommand.compare_exchange_strong(seen, mCommandMap.at("reset_status"));
    }
    return;
  }
  // Here the step back after a docking failed, and the begin_charge still pending belongs to that
  // attempt. It is used up while the status stays ERROR; with the stored result cleared, the next
  // begin_charge passes this test and starts a new docking.
  if (mDoChargeTaskRet == dock_error::NOCHARGEPLUG_STEP_BACK) {
    mDoChargeTaskRet = 0;
    ClearCommandIf(begin);
    return;
  }
  mChargeStatus = dock_status::DO_CHARGE_TASK;
  mExitPileStatus = 0;
  mLogger->info("My status is [error] because of [EXIT_PILE_FAILED], begin transtion status to [do_charge_task]");
}

void ChargeManager::DoExcepHandlingProcess() {
  const int ret = mDoChargeTaskRet;
  if (ret == dock_error::NOCHARGEPLUG) return;
  if (ret == dock_error::NOCHARGEPLUG_STEP_BACK) {
    // The robot sits down only after it has left the pile, since after EXIT_PILE_FAILED it may
    // still be on it. An interruption also keeps it from starting a new posture.
    mExitPileStatus = DoOverChargeTask(mInitPileDistance);
    if (!Interrupted() && mExitPileStatus != dock_error::EXIT_PILE_FAILED) mRobotCommander->SitDown();
    return;
  }
  if (ret == dock_error::MARKLAUNCHFAILED || ret == dock_error::TAGNOVALUE) {
    CloseMarkProcess();
    if (!Interrupted()) mRobotCommander->SitDown();
    return;
  }
  mLogger->info("Init Camera pose x is: [%f], in the stack Camera pose x is: [%f]", mInitPileDistance.load(),
                mPoseX.load());
  // The retreat covers what the approach gained: with 0.80 stored and 0.30 seen now, 0.50 is
  // passed.
  ErrorHandlingProcess(mInitPileDistance - mPoseX);
}

// Finds out from the marker pose and then the current whether the robot is already at the pile, so
// that a restart during charging does not begin in idle. Exits that set idle close the marker
// process; those at the pile leave it running.
void ChargeManager::PowerOnSelfTest() {
  mLogger->info("Start power on self test...");
  mRobotCommander->Open24VPowerSwitch();
  if (SleepOrStop(std::chrono::steady_clock::now() + 1s)) return;
  if (!OpenMarkerProcess()) {
    mChargeStatus = dock_status::IDLE;
    CloseMarkProcess();
    mLogger->info("Init charge status is [idle], because launch marker process failed.");
    return;
  }
  mLogger->info("Launch marker process success...");
  if (mTagStatus != 1) {
    mChargeStatus = dock_status::IDLE;
    CloseMarkProcess();
    mLogger->info("Init charge status is [idle] because did not see the QR code.");
    return;
  }
  const float x = mPoseX, y = mPoseY;
  const int begin = mCommandMap.at("begin_charge");
  // This test looks at x alone, the wider one also at y: x 0.03 is on the pile whatever y is, x
  // 0.05 with y 0.10 is near it, and x 0.05 with y 0.20 is away.
  const bool onPile = std::fabs(x) < 0.04f;
  if (onPile || (std::fabs(x) < 0.07f && std::fabs(y) < 0.15f)) {
    if (ContinCurrentDetection(3, mFirstDetectionCurrentTimeout, false)) {
      mChargeStatus = dock_status::CHARGING;
      // The states set in these branches are handled under a pending command, so begin_charge is
      // stored as if it had been sent; otherwise charging would not be watched.
      mCommand = begin;
      mLogger->info("Init charge status is [charging]");
    } else if (onPile) {
      mChargeStatus = dock_status::PILE_ERROR;
      mCommand = begin;
      mLogger->info("Init charge status is [pile_error]");
    } else {
      mDoChargeTaskRet = dock_error::NOCHARGEPLUG;
      mChargeStatus = dock_status::ERROR;
      mCommand = begin;
      mLogger->info("Init charge status is [error] because of [NOCHARGEPLUG], target x is %f", x);
    }
    return;
  }
  mChargeStatus = dock_status::IDLE;
  CloseMarkProcess();
  mLogger->info(
      "Init charge status is [idle] because of the distance from the charging pile is a bit far. target x is %f, "
      "target y is %f",
      x, y);
}

// Returns false and leaves value untouched when there is nothing to report. In ERROR the reason is
// reported in place of the status, and a failed exit takes precedence over a docking error. One
// read of the status keeps test and value consistent.
bool ChargeManager::ReportedStatus(int& value) const {
  const int status = mChargeStatus;
  if (status >= dock_status::IDLE && status <= dock_status::SAFETY_WARNING) {
    value = status;
    return true;
  }
  if (status != dock_status::ERROR) return false;
  if (mExitPileStatus == dock_error::EXIT_PILE_FAILED) {
    value = dock_error::EXIT_PILE_FAILED;
    return true;
  }
  const int ret = mDoChargeTaskRet;
  if (!IsReportedError(ret)) return false;
  value = ret;
  return true;
}

void ChargeManager::PubChargeManagerStatus(ros::Publisher& pub, int value) {
  try {
    std_msgs::Int32 msg;
    msg.data = value;
    pub.publish(msg);
  } catch (const std::exception& e) {
    mLogger->error("Publish /charge_manager_state failed, occur %s", e.what());
  }
}

void ChargeManager::PubErrorcode(ros::Publisher& pub, uint16_t code) {
  try {
    std_msgs::UInt16 msg;
    msg.data = code;
    pub.publish(msg);
  } catch (const std::exception& e) {
    mLogger->error("Publish /charge_manager_state failed, occur %s", e.what());
  }
}

void ChargeManager::PubCurrentStatThread(int rate) {
  const auto period = std::chrono::milliseconds(1000 / (rate > 0 ? rate : 1));
  while (!mStopThreads) {
    const auto next = std::chrono::steady_clock::now() + period;
    try {
      int value = 0;
      if (ReportedStatus(value)) {
        // A status value of 3, if below ERROR, becomes 0x2503, and an error 3 above ERROR becomes
        // 0xA503. The split relies on the reported error codes not being smaller than
        // dock_status::ERROR.
        const uint16_t code = value < dock_status::ERROR ? static_cast<uint16_t>(0x2500 + value)
                                                         : static_cast<uint16_t>(0xA500 + (value - dock_status::ERROR));
        PubChargeManagerStatus(mStatePub, value);
        PubErrorcode(mErrorCodePub, code);
      }
    } catch (const std::bad_alloc& e) {
      mLogger->info("PubCurrentStatThread catch bad_alloc error %s", e.what());
    } catch (const std::exception& e) {
      mLogger->info("PubCurrentStatThread catch exception error %s", e.what());
    } catch (...) {
      mLogger->info("PubCurrentStatThread unknown exception occurred.");
    }
    if (SleepOrStop(next)) break;
  }
}

// Judges a command without storing it: 1 accepts, 0 rejects. The answers have to agree with what
// OnBeginCharge and OnOverCharge do in the same status.
int ChargeManager::CommandResult(int command) {
  const int status = mChargeStatus;
  if (command == mCommandMap.at("reset_status")) {
    mLogger->info("Receive command: reset status.");
    return 1;
  }
  if (command == mCommandMap.at("begin_charge")) {
    switch (status) {
      case dock_status::IDLE:
        mLogger->info("My status is [idle], receive the command: charging, accept.");
        return 1;
      case dock_status::DO_CHARGE_TASK:
        mLogger->warn("My status is [do_charge_task], Don't need send charging command!");
        return 1;
      case dock_status::CHARGING:
        mLogger->info("My status is [charging], receive the command: charging, reject.");
        return 0;
      case dock_status::DO_OVER_CHARGE_TASK:
        mLogger->info("My status is [do_over_charge_task], receive command: charging, reject.");
        return 0;
      case dock_status::PILE_ERROR:
        mLogger->info("My status is [pile_error], receive the command: charging, reject.");
        return 0;
      case dock_status::SAFETY_WARNING:
        mLogger->info("My status is [safety_warning], receive the command: charging, reject.");
        return 0;
      case dock_status::ERROR:
        if (mExitPileStatus == dock_error::EXIT_PILE_FAILED) {
          mLogger->info("My status is [error], receive the command: charging, A.");
          return 1;
        }
        mLogger->info("My status is [error], receive the command: charging, reject.");
        return 0;
      default:
        return 0;
    }
  }
  switch (status) {
    case dock_status::IDLE:
      mLogger->info("My status is [idle], receive command: over charging, reject.");
      return 0;
    // The stored command outlasts a running docking: if that ends in charging, the next pass
    // departs. A docking not yet begun is called off by OnOverCharge.
    case dock_status::DO_CHARGE_TASK:
      mLogger->info(
          "My status is [do_charge_task], receive command: over charging, until status change to charging begin start "
          "do over charge task.");
      return 1;
    case dock_status::CHARGING:
      mLogger->info("My status is [charging], receive the command: over charging, accept.");
      return 1;
    case dock_status::DO_OVER_CHARGE_TASK:
      mLogger->info("My status is [do_over_charge_task], receive command: over charging, reject.");
      return 0;
    case dock_status::PILE_ERROR:
      mLogger->info("My status is [pile_error], receive the command: over charging, accept.");
      return 1;
    case dock_status::SAFETY_WARNING:
      mLogger->info("My status is [safety_warning], receive the command: over charging, accept.");
      return 1;
    case dock_status::ERROR:
      if (mDoChargeTaskRet == dock_error::NOCHARGEPLUG) {
        mLogger->info("My status is [error], receive the command: over charging, auto do over charge task.");
        return 1;
      }
      mLogger->info("My status is [error], receive the command: over charging, reject.");
      return 0;
    default:
      return 0;
  }
}

int ChargeManager::TakeCommand(int command) {
  if (command < 0 || command > 2) return -1;
  const int result = CommandResult(command);
  // A rejected command is not kept for later: the pending one stays as it is.
  if (result == 1) mCommand = command;
  return result;
}

// Runs in the service callback because the state machine may be inside a long step and would see
// reset_status only afterwards.
void ChargeManager::ResetMotionAtOnce() {
  // A posture or gait wait of the state machine (the approach's motion start among them) ends
  // now, so the sequence reaches its next reset test at once.
  mRobotCommander->CancelWaits();
  mRobotCommander->NarrowWalk();
  bool running = true;
  // Only a velocity control still running is ended, with 0 as its result; one that has finished
  // keeps its own result.
  if (mVelControlRunning.compare_exchange_strong(running, false)) mVelControlRet = 0;
  mRobotCommander->ClearRobotMotionSta(0, 0, 0);
  mRobotCommander->StopMotion();
}

bool ChargeManager::ServiceCallback(charge::charge_srv::Request& req, charge::charge_srv::Response& res) {
  res.result = 0;
  const int result = TakeCommand(req.command);
  if (result < 0) {
    // An invalid command changes nothing; the caller's service call fails.
    mLogger->error("Get cmd is %d from service callback", req.command);
    return false;
  }
  res.result = result;
  if (req.command == mCommandMap.at("reset_status")) {
    ResetMotionAtOnce();
    mObstacleDetection.mEnable = false;
  }
  return true;
}
