/*
 * Commands the motion host over UDP and learns the effect from the robot's state topics. A command
 * goes out as a raw struct through SendBytes; the caller then sleeps on a condition variable until
 * the state callback reports the wanted value, the limit passes, or the wait is broken off. Stop()
 * ends all waits for good, while CancelWaits() ends only those whose caller read the cancel count
 * before it. The heartbeat runs on its own thread from Start() until the destructor, and goes on
 * after Stop().
 */
#include "dock_node/robot_commander.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "dock_node/param_reader.h"
#include "shared/net_address.h"
#include "shared/peer_records.h"

using namespace std::chrono_literals;

// Converts to thousandths, cutting off the fraction: 0.11 becomes 110. On false, *out is left
// untouched.
bool MilliOf(float value, int32_t* out) {
  const float scaled = value * 1000.0f;
  // 2147483648 is exact as a float while the largest int32 is not, hence the test with >=. Casting
  // a value outside the range would be undefined behaviour; 3e6 scales to 3e9 and is refused.
  if (!std::isfinite(scaled) || scaled >= 2147483648.0f || scaled <= -2147483648.0f) return false;
  *out = static_cast<int32_t>(scaled);
  return true;
}

namespace {

// Body shifts beyond 0.11 m are sent as 110 mm.
bool ClampedMilliOf(float value, int32_t* out) {
  // Tested before the clamp, which would otherwise turn an infinity into a valid 110 mm.
  if (!std::isfinite(value)) return false;
  // A shift of 0.3 becomes 110 and -0.3 becomes -110, while 0.05 passes on as 50.
  if (std::fabs(value) > 0.11f) {
    *out = value > 0 ? 110 : -110;
    return true;
  }
  return MilliOf(value, out);
}

}  // namespace

// An unreadable TOML file throws out of here, whereas a socket that cannot be set up is only
// logged and leaves an object whose sends fail.
RobotCommander::RobotCommander() : mNodeHandle() {
  mCommandCodes = {{"STAND_UP_DOWN", motion_code::STAND_UP_DOWN},
                   {"START_FORCE_MODE", motion_code::START_FORCE_MODE},
                   {"MOTION_START_STOP", motion_code::MOTION_START_STOP},
                   {"HEART_BEAT", HEART_BEAT}};
  mBasicStateSub = std::make_shared<ros::Subscriber>(
      mNodeHandle.subscribe("/robot_basic_state", 10, &RobotCommander::RobotStateCallback, this));
  mGaitStateSub = std::make_shared<ros::Subscriber>(
      mNodeHandle.subscribe("/robot_gait_state", 10, &RobotCommander::RobotGaitStateCallback, this));
  mLogger = std::make_shared<ZtLogger>("RobotCommand");
  GetParamValue();
  InitSocketClient();
}

// The order matters: waiting commands are released first, then the heartbeat thread is joined, and
// only then is the socket closed that this thread sends through.
RobotCommander::~RobotCommander() {
  Stop();
  {
    // Changed under the mutex, so that KeepAlive cannot miss the notification between its test and
    // its wait.
    std::lock_guard<std::mutex> lock(mKeepAliveMutex);
    mKeepAliveRun = false;
  }
  mKeepAliveCond.notify_all();
  if (mKeepAliveThread && mKeepAliveThread->joinable()) mKeepAliveThread->join();
  if (mControlSocket >= 0) close(mControlSocket);
  mControlAddr.reset();
  if (mBasicStateSub) mBasicStateSub->shutdown();
  if (mGaitStateSub) mGaitStateSub->shutdown();
}

void RobotCommander::GetParamValue() {
  mTomlFile = ReadTomlFileParam(*mLogger);
  TomlOverrides toml(mTomlFile);
  ParamReader reader(toml, *mLogger);
  reader.ReadIpv4("control_ip", mControlIp,
              {"Control ip is : %s", "Load control ip error! Checkout your launch file first please.",
               "Get control_ip occor %s"});
  reader.ReadPort("control_port", mControlPort,
              {"Control port is : %d", "Load control port error! Checkout your launch file first please.",
               "Get control_port occor %s"});
  reader.ReadPort("local_control_port", mLocalControlPort,
              {"Local control port is : %d", "Load local control port error! Checkout your launch file first please.",
               "Get local_control_port occor %s"});
}

// Every early return leaves mControlAddr unset and does not set mKeepAliveRun, so SendBytes
// reports a failure and the heartbeat does not run. A socket that could not be bound stays open
// until the destructor closes it.
void RobotCommander::InitSocketClient() {
  mControlSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (mControlSocket < 0) {
    mLogger->error("Robot commander init socket failed.");
    return;
  }
  std::string why;
  if (!nimb::BindIpv4(mControlSocket, "0.0.0.0", mLocalControlPort, &why)) {
    mLogger->error("Robot commander Binding failed.");
    mLogger->error("%s", why.c_str());
    return;
  }
  // The address and port were checked when the parameters were read.
  auto addr = std::make_unique<sockaddr_in>();
  nimb::ParseIpv4Endpoint(mControlIp, mControlPort, addr.get());
  mControlAddr = std::move(addr);
  // KeepAlive tests this flag on entry, so the socket must be set up before Start() is called.
  mKeepAliveRun = true;
}

// A second call changes nothing, as the thread object already exists.
void RobotCommander::Start() {
  if (!mKeepAliveThread) mKeepAliveThread = std::make_shared<std::thread>(&RobotCommander::KeepAlive, this);
}

void RobotCommander::WakeWaiters() {
  // Taking each mutex before notifying makes sure no waiter is between its test and its wait.
  for (const auto& pair : {std::make_pair(&mStateMutex, &mStateCond), std::make_pair(&mGaitMutex, &mGaitCond),
                     std::make_pair(&mPauseMutex, &mPauseCond)}) {
    { std::lock_guard<std::mutex> lock(*pair.first); }
    pair.second->notify_all();
  }
}

// Final: nothing here clears mStopped again. From now on waits fail at once and SendBytes lets
// only the heartbeat through.
void RobotCommander::Stop() {
  mStopped = true;
  WakeWaiters();
}

// A count, unlike a flag, needs no reset. When it goes from 4 to 5, a command that read 4 at its
// start gives up, while the next one reads 5 and runs normally.
void RobotCommander::CancelWaits() {
  ++mCancelCount;
  WakeWaiters();
}

// Sleeps until the predicate holds, the limit passes, or a stop or cancel comes. The caller passes
// the cancel count it read at its own start, so a cancel that came before this wait began still
// ends it.
template <typename Predicate>
bool RobotCommander::WaitFor(std::mutex& mutex, std::condition_variable& cond, std::chrono::milliseconds limit,
                             uint64_t cancels, Predicate reached) {
  std::unique_lock<std::mutex> lock(mutex);
  // The condition is tested before the first sleep, so a state already reached returns at once.
  cond.wait_until(lock, std::chrono::steady_clock::now() + limit,
                  [&] { return reached() || mStopped || mCancelCount != cancels; });
  // Tested again because a stop or cancel outweighs a state reached at the same moment.
  return reached() && !mStopped && mCancelCount == cancels;
}

// Returns true only when the full time has passed; false means a stop or cancel cut it short and
// the caller should not go on with its sequence.
bool RobotCommander::Pause(std::chrono::milliseconds limit, uint64_t cancels) {
  std::unique_lock<std::mutex> lock(mPauseMutex);
  return !mPauseCond.wait_until(lock, std::chrono::steady_clock::now() + limit,
                                [&] { return mStopped || mCancelCount != cancels; });
}

// The heartbeat has a thread of its own and serves no callbacks, so slow callback work never
// stretches its period; the deadlines follow each other at 0.5 s.
void RobotCommander::KeepAlive() {
  if (!mKeepAliveRun) return;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mKeepAliveMutex);
  while (mKeepAliveRun) {
    // Released while sending, so the destructor can clear the flag without waiting for the socket.
    lock.unlock();
    SendCommand(Code("HEART_BEAT"), 0);
    lock.lock();
    // Counted from the previous deadline and not from now, so the sending time does not add up:
    // after a send of 20 ms the wait is 480 ms.
    next += 500ms;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // after a stall, carry on from now rather than send a burst
    // A condition variable rather than a sleep, so the destructor need not wait out the half
    // second.
    mKeepAliveCond.wait_until(lock, next, [this] { return !mKeepAliveRun; });
  }
}

// True means only that the system took the datagram. UDP does not report its arrival, which is why
// the commands that matter wait for a state.
bool RobotCommander::SendBytes(const void* data, size_t size, bool heartbeat) {
  // After a stop only the heartbeat goes out: no frame may move the robot any more.
  if (mStopped && !heartbeat) return false;
  // Stays -1 without a socket or address, so that case takes the same error path as a failed send.
  ssize_t sent = -1;
  if (mControlSocket >= 0 && mControlAddr)
    sent = sendto(mControlSocket, data, size, 0, reinterpret_cast<const sockaddr*>(mControlAddr.get()),
                  sizeof(sockaddr_in));
  if (sent < 0) {
    mLogger->error("Robot commander send message to Control host failed.");
    return false;
  }
  return true;
}

// The send result is dropped; callers that need certainty watch the reported state. The code alone
// marks a heartbeat, which is what lets it pass after a stop.
void RobotCommander::SendCommand(uint32_t code, int32_t value) {
  const SendDataStruct command = MakeCommand(code, value);
  SendBytes(&command, sizeof(command), code == HEART_BEAT);
}

// Each message refreshes mBasicState, but waiters are woken only when the value changes.
void RobotCommander::RobotStateCallback(const std_msgs::Int32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /robot_basic_state msg is NULL");
    return;
  }
  mBasicState = msg->data;
  if (msg->data == mLastBasicState) return;
  {
    // mBasicState was written before this lock. A waiter holds the same mutex from its test until
    // it sleeps, so it either sees the new value or is already asleep and gets the notification.
    std::lock_guard<std::mutex> lock(mStateMutex);
    mLastBasicState = msg->data;
  }
  mStateCond.notify_all();
}

// Works like RobotStateCallback, with a mutex and condition of its own, so gait changes do not
// wake those waiting for a basic state.
void RobotCommander::RobotGaitStateCallback(const std_msgs::Int32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /robot_gait_state msg is NULL");
    return;
  }
  mGaitState = msg->data;
  if (msg->data == mLastGaitState) return;
  {
    std::lock_guard<std::mutex> lock(mGaitMutex);
    mLastGaitState = msg->data;
  }
  mGaitCond.notify_all();
}

// Reads the cancel count at the call, so only cancels from now on end the wait.
bool RobotCommander::WaitBasicState(int32_t wanted, std::chrono::milliseconds limit) {
  return WaitBasicState(wanted, limit, mCancelCount);
}

bool RobotCommander::WaitBasicState(int32_t wanted, std::chrono::milliseconds limit, uint64_t cancels) {
  return WaitFor(mStateMutex, mStateCond, limit, cancels, [&] { return mBasicState == wanted; });
}

bool RobotCommander::WaitGaitState(int32_t wanted, std::chrono::milliseconds limit, uint64_t cancels) {
  return WaitFor(mGaitMutex, mGaitCond, limit, cancels, [&] { return mGaitState == wanted; });
}

bool RobotCommander::Interrupted(uint64_t cancels) const { return mStopped || mCancelCount != cancels; }

// Must choose as SwitchGait does, where every gait other than stair and slope ends as trot.
int32_t RobotCommander::GaitWanted(RobotGaitState gait) {
  return gait == STAIR_GAIT || gait == SLOPE_GAIT ? gait : TROT_GAIT;
}

// Sends, waits for the wanted basic state and repeats on a timeout. It blocks for up to (retries +
// 1) times the limit: 15 s for 5 s and two retries. Nothing is returned, so a caller that depends
// on the outcome must look at mBasicState afterwards.
void RobotCommander::ConfirmedCommand(uint32_t code, int32_t value, int32_t wanted, std::chrono::milliseconds limit,
                                      int retries, const PostureTexts& t, bool timeoutIsWarning) {
  // Read once for all attempts; a fresh count for each retry would hide a cancel that came between
  // two of them.
  const uint64_t cancels = mCancelCount;
  // A stop or a reset ends the command without its retries.
  if (Interrupted(cancels)) return;
  mLogger->info("%s", t.start);
  SendCommand(code, value);
  if (WaitBasicState(wanted, limit, cancels)) {
    mLogger->info("%s", t.success);
    return;
  }
  if (Interrupted(cancels)) return;
  if (timeoutIsWarning) mLogger->warn("%s", t.timeout);
  for (int attempt = 0; attempt < retries; ++attempt) {
    mLogger->info("%s", t.retry);
    SendCommand(code, value);
    if (WaitBasicState(wanted, limit, cancels)) {
      mLogger->info("%s", t.retrySuccess);
      return;
    }
    if (Interrupted(cancels)) return;
    mLogger->warn("%s", t.timeoutAgain);
  }
}

// STAND_UP_DOWN with the value 0 also serves for sitting down, so the state test has to come
// before it is sent.
void RobotCommander::StandUp() {
  if (mBasicState != kLyingDown) {
    mLogger->info("I have already stood up.");
    return;
  }
  ConfirmedCommand(Code("STAND_UP_DOWN"), 0, kStanding, 5s, mRetryTimes,
                   {"Start enable stand up command once.", "Enable stand up command success.",
                    "Enable stand up command timeout.", "Retrying StandUp...",
                    "Enable stand up command success after retry.", "Enable stand up command timeout again."});
}

void RobotCommander::SitDown() {
  if (mBasicState == kLyingDown) {
    mLogger->info("I have already stood down.");
    return;
  }
  // A walking robot is stopped first. If it still walks after StopMotion gave up or was cancelled,
  // it is not told to lie down.
  if (mBasicState == kWalking) {
    StopMotion();
    if (mBasicState == kWalking) return;
  }
  ConfirmedCommand(Code("STAND_UP_DOWN"), 0, kLyingDown, 5s, mRetryTimes,
                   {"Start enable stand down command once.", "Enable stand down command success.",
                    "Enable stand down command timeout.", "Retrying stand down...",
                    "Enable stand down command success after retry.", "Enable stand down command timeout again."});
}

// The pause follows even when the robot is already in force mode. It uses the count from the
// start, so a reset during the command skips it.
void RobotCommander::ForceMode() {
  const uint64_t cancels = mCancelCount;
  if (mBasicState == kForceStanding) {
    mLogger->info("I have already force stand up.");
  } else {
    ConfirmedCommand(Code("START_FORCE_MODE"), 0, kForceStanding, 5s, mRetryTimes,
                     {"Start enable force control command once.", "Enable force control command success.",
                      "Enable force control command timeout.", "Retrying force control...",
                      "Enable force control command success after retry.",
                      "Enable force control command timeout again."});
  }
  Pause(mPauses.afterForceMode, cancels);
}

// Start and stop share one command code, so sending it to a robot that is not walking would ask
// for the opposite.
void RobotCommander::StopMotion() {
  if (mBasicState != kWalking) {
    mLogger->info("I've stopped exercising.");
    return;
  }
  ConfirmedCommand(Code("MOTION_START_STOP"), 0, kForceStanding, 5s, mRetryTimes,
                   {"Start enable stop motion command once.", "Enable stop motion command success.",
                    "Enable stop motion command timeout.", "Retrying stop motion...",
                    "Enable stop motion command success after retry.", "Enable stop motion command timeout again."});
}

void RobotCommander::StartMotion() {
  if (mBasicState == kWalking) {
    mLogger->info("I'm already walking.");
    return;
  }
  ConfirmedCommand(Code("MOTION_START_STOP"), 0, kWalking, 5s, mRetryTimes,
                   {"Start enable start motion command once.", "Enable start motion command success.",
                    "Enable start motion command timeout.", "Retrying start motion...",
                    "Enable start motion command success after retry.", "Enable start motion command timeout again."});
}

// Has no test of the current state, unlike the other posture commands.
void RobotCommander::EStop() {
  ConfirmedCommand(E_STOP, 253, kSoftStop, 5s, mRetryTimes,
                   {"Start enable software stop command once.", "Enable software stop command success.",
                    "Enable software stop command timeout.", "Retrying software stop...",
                    "Enable software stop command success after retry.", "Enable software stop command timeout again."});
}

// Leaves the soft stop towards lying down. There is one attempt with a longer limit and no retry,
// so the retry texts are empty.
void RobotCommander::EStandUp() {
  if (mBasicState != kSoftStop) {
    mLogger->warn("Enable stand down failed, because of robot status isn't soft stop status.");
    return;
  }
  ConfirmedCommand(Code("STAND_UP_DOWN"), 0, kLyingDown, 10s, 0,
                   {"Start enable stand down command once.", "Enable stand down command success.",
                    "Enable stand down command timeout.", "", "", ""});
}

// Sends nothing when the gait is already right; otherwise it blocks for up to 3 s and makes one
// attempt. A wait that was cancelled is logged with the timeout text too.
void RobotCommander::GaitCommand(uint32_t code, int32_t wanted, const GaitTexts& t) {
  const uint64_t cancels = mCancelCount;
  if (mGaitState == wanted || mStopped) return;
  SendCommand(code, 0);
  mLogger->info("%s", t.once);
  if (WaitGaitState(wanted, 3s, cancels))
    mLogger->info("%s", t.success);
  else
    mLogger->info("%s", t.timeout);
}

void RobotCommander::TrotGait() {
  GaitCommand(motion_code::GAIT_ORDINARY, TROT_GAIT,
              {"Enable trot gait once.", "Enable trot gait success.", "Enable trot gait timeout."});
}

void RobotCommander::SlopeGait() {
  GaitCommand(motion_code::GAIT_SLOPE, SLOPE_GAIT,
              {"Enable slope gait once.", "Enable slope gait success.", "Enable slope gait timeout."});
}

void RobotCommander::ObstacleGait() {
  GaitCommand(motion_code::GAIT_STAIR, STAIR_GAIT,
              {"Enable obstacle gait once.", "Enable obstacle gait success.", "Enable obstacle gait timeout."});
}

void RobotCommander::SwitchGait(RobotGaitState gait) {
  if (gait == STAIR_GAIT)
    ObstacleGait();
  else if (gait == SLOPE_GAIT)
    SlopeGait();
  else
    TrotGait();
}

// Sent once without waiting for a state, as are the two walk widths below.
void RobotCommander::NavMode() {
  SendCommand(motion_code::AUTO_MODE, 0);
  mLogger->info("Enable NavMode once.");
}

void RobotCommander::WideWalk() {
  SendCommand(WIDE_WALK, 1);
  mLogger->info("Enable wide walk once.");
}

void RobotCommander::NarrowWalk() {
  SendCommand(WIDE_WALK, 0);
  mLogger->info("Enable narrow walk once.");
}

void RobotCommander::Open24VPowerSwitch() {
  // No state confirms the switch and a datagram can get lost, so three copies go out. The value
  // names the wanted position, so repeats do not toggle it.
  for (int i = 0; i < 3; ++i) SendCommand(POWER_24V, 1);
  mLogger->info("Open dog 24v power switch.");
}

void RobotCommander::Close24vPowerSwitch() {
  for (int i = 0; i < 3; ++i) SendCommand(POWER_24V, 0);
  mLogger->info("Close dog 24v power switch.");
}

// Sends the target frame with action 0, where GoToTarget uses 1 to start the walk.
void RobotCommander::ClearRobotMotionSta(float x, float y, float yaw) {
  if (mStopped) return;
  mLogger->info("Start clear target position.");
  const BodyControlFrame frame = MakeBodyControlFrame(0, x, y, yaw);
  SendBytes(&frame, sizeof(frame));
}

// Any action other than 1 just sends the frame. Action 1 blocks through the whole walk: up to 10 s
// for its start, 3 s for the gait and 10 s for the arrival, plus the time StopMotion takes.
void RobotCommander::GoToTarget(float x, float y, float yaw, int action, RobotGaitState gait) {
  const uint64_t cancels = mCancelCount;
  if (mStopped) return;
  const BodyControlFrame frame = MakeBodyControlFrame(action, x, y, yaw);
  SendBytes(&frame, sizeof(frame));
  if (action != 1) return;
  mLogger->info("Start go to target x: %f, y: %f, yaw: %f", x, y, yaw);
  // The result is not used: after a timeout the sequence goes on, and only a stop or reset ends it
  // here.
  WaitBasicState(kWalking, 10s, cancels);
  if (Interrupted(cancels)) return;  // a reset already cleared the target and stopped the walk
  SwitchGait(gait);
  WaitBasicState(kForceStanding, 10s, cancels);
  if (Interrupted(cancels)) return;
  ClearRobotMotionSta(x, y, yaw);
  // Sends nothing if the robot has already left the walking state.
  StopMotion();
  mLogger->info("Go to target postion complete.");
}

// Fills a local frame and copies it only when every value converts, so *out is unchanged on false.
// Only x and y are clamped; the others are refused when they do not fit, and the rate passes
// unscaled.
bool RobotCommander::BuildPoseFrame(float x, float y, float z, float roll, float pitch, float yaw, int rate,
                                    PoseControlFrame* out) {
  PoseControlFrame frame{motion_code::POSE_CONTROL, 28, 1, 0, 0, 0, 0, 0, 0, rate};
  if (!ClampedMilliOf(x, &frame.x) || !ClampedMilliOf(y, &frame.y) || !MilliOf(z, &frame.z) ||
      !MilliOf(roll, &frame.roll) || !MilliOf(pitch, &frame.pitch) || !MilliOf(yaw, &frame.yaw)) {
    mLogger->error("Refuse to adjust pose with a value that is not a number: x %f, y %f, z %f, roll %f, pitch %f, yaw %f",
                   x, y, z, roll, pitch, yaw);
    return false;
  }
  *out = frame;
  return true;
}

// No state reports a finished pose, so fixed pauses stand in for a confirmation.
void RobotCommander::AdjustPose(float x, float y, float z, float roll, float pitch, float yaw, int rate) {
  const uint64_t cancels = mCancelCount;
  PoseControlFrame frame;
  if (mStopped || !BuildPoseFrame(x, y, z, roll, pitch, yaw, rate, &frame)) return;
  mLogger->info("Start Adjust pose x: %i, y: %i, z: %i, roll: %i, pitch: %i, yaw: %i, rate: %i", frame.x, frame.y,
                frame.z, frame.roll, frame.pitch, frame.yaw, frame.rate);
  // Shift and tilt at the current height first, then lower the body.
  PoseControlFrame level = frame;
  // With z at -0.1 the first frame carries 0 and the second -100; all other fields are equal.
  level.z = 0;
  SendBytes(&level, sizeof(level));
  // A stop or reset during this pause leaves the body shifted but not lowered.
  if (!Pause(mPauses.poseLevel, cancels)) return;
  SendBytes(&frame, sizeof(frame));
  Pause(mPauses.poseLower, cancels);
}

// Sends height, shift and tilt together in one frame, without the level step of AdjustPose.
void RobotCommander::AdjustPoseWithoutOrder(float x, float y, float z, float roll, float pitch, float yaw, int rate) {
  PoseControlFrame frame;
  if (mStopped || !BuildPoseFrame(x, y, z, roll, pitch, yaw, rate, &frame)) return;
  mLogger->info("Start slding adjustment pose x: %i, y: %i, z: %i, roll: %i, pitch: %i, yaw: %i, rate: %i", frame.x,
                frame.y, frame.z, frame.roll, frame.pitch, frame.yaw, frame.rate);
  SendBytes(&frame, sizeof(frame));
  Pause(mPauses.sliding, mCancelCount);
}
