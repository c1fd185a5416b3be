/*
 * Plays the robot's motion controller for tests: it takes command frames over UDP, changes a small
 * set of states after a delay and publishes them over ROS. A frame goes from the peer's responder
 * through React() into the event queue, and RunEvents() applies it on its own thread. A second
 * thread republishes everything about every 100 ms, and Set() and setPose() also publish at once.
 * mutex_ guards the pose, the queue, the recorded velocities and the callback. Velocity messages
 * are recorded and handed to the callback, but don't move the pose.
 */
#include "test_doubles/locomotion_sim.h"

#include <cmath>

#include <nav_msgs/Odometry.h>
#include <std_msgs/Float32MultiArray.h>
#include <std_msgs/Int32.h>
#include <std_msgs/UInt8.h>

#include "shared/peer_records.h"

namespace test_doubles {

namespace {

using namespace motion_code;
constexpr uint32_t kSoftEmergency = 0x41010C0E;  // the mission server's soft stop

// Gait command to the gait state it brings.
int32_t GaitOf(uint32_t code) {
  switch (code) {
    case GAIT_ORDINARY: return 0;
    case GAIT_STAIR: return 1;
    case GAIT_ANTISKID: return 2;
    case GAIT_VSTAIRS: return 6;
    case GAIT_VSTAIRS_ACC: return 7;
    case GAIT_VSTAIRS_ACC45: return 8;
    case GAIT_RL_WALK: return 32;
    case GAIT_RL_RUBBLE: return 33;
    // Marks a code that is no gait command; Apply() then ignores it.
    default: return -1;
  }
}

}  // namespace

LocomotionSim::LocomotionSim(std::chrono::milliseconds delay)
    : delay_ms_(static_cast<int>(delay.count())),
      basic_pub_(node_.advertise<std_msgs::Int32>("/robot_basic_state", 10)),
      gait_pub_(node_.advertise<std_msgs::Int32>("/robot_gait_state", 10)),
      mode_pub_(node_.advertise<std_msgs::UInt8>("/control_mode", 10)),
      posture_pub_(node_.advertise<std_msgs::Int32>("/crawlingMode_pub", 10)),
      odom_pub_(node_.advertise<nav_msgs::Odometry>("/odom", 10)),
      battery_pub_(node_.advertise<std_msgs::UInt8>("/battery/level", 10)),
      motor_pub_(node_.advertise<std_msgs::Float32MultiArray>("/motor_temperature", 10)),
      twist_sub_(node_.subscribe("/cmd_vel", 100, &LocomotionSim::OnTwist, this)),
      peer_(0, [this](const Received& r) -> std::optional<std::string> {
        // Runs on the peer's receiving thread, so the reaction is only queued here and the next
        // frame isn't held up.
        React(DecodeMotionFrame(r));
        // No datagram goes back: a sender sees the effect of a command only in the published
        // states.
        return std::nullopt;
      }) {
  streamer_ = std::thread([this] {
    while (running_) {
      Publish();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  events_thread_ = std::thread([this] { RunEvents(); });
}

LocomotionSim::~LocomotionSim() {
  // The subscription goes first, so that no new velocity message reaches an object being torn
  // down. The notify cuts short a wait for a due event; events still queued are dropped.
  twist_sub_.shutdown();
  running_ = false;
  events_cv_.notify_all();
  events_thread_.join();
  streamer_.join();
}

// Called from several threads. It takes mutex_ through pose(), so a caller must not hold that
// lock, which is why setPose() releases it first.
void LocomotionSim::Publish() {
  std_msgs::Int32 basic, gait, posture;
  std_msgs::UInt8 mode, battery;
  basic.data = motion_;
  gait.data = gait_;
  posture.data = posture_;
  mode.data = static_cast<uint8_t>(control_mode_);
  battery.data = 80;
  std_msgs::Float32MultiArray motors;
  motors.data.assign(12, 40.0f);
  nav_msgs::Odometry odom;
  odom.header.frame_id = "map";
  const RobotPose p = pose();
  odom.pose.pose.position.x = p.x;
  odom.pose.pose.position.y = p.y;
  // A turn about z alone as a quaternion: yaw pi/2 gives z = w = 0.7071.
  odom.pose.pose.orientation.z = std::sin(p.yaw / 2);
  odom.pose.pose.orientation.w = std::cos(p.yaw / 2);
  basic_pub_.publish(basic);
  gait_pub_.publish(gait);
  posture_pub_.publish(posture);
  mode_pub_.publish(mode);
  battery_pub_.publish(battery);
  motor_pub_.publish(motors);
  odom_pub_.publish(odom);
}

void LocomotionSim::Set(std::atomic<int32_t>* state, int32_t value) {
  *state = value;
  Publish();
}

void LocomotionSim::setPose(const RobotPose& pose) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pose_ = pose;
  }
  Publish();
}

RobotPose LocomotionSim::pose() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pose_;
}

// With an unchanged delay, entries fall due in the order they are queued. RunEvents() relies on
// this, as it looks at the front entry only.
void LocomotionSim::Later(std::function<void()> change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_), std::move(change));
  }
  events_cv_.notify_all();
}

void LocomotionSim::RunEvents() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (events_.empty()) {
      // The wait is bounded because running_ is cleared without the lock: a notify that falls
      // between the check and the wait would otherwise be missed.
      events_cv_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    const auto due = events_.front().first;
    if (std::chrono::steady_clock::now() < due) {
      events_cv_.wait_until(lock, due);
      continue;
    }
    auto change = std::move(events_.front().second);
    events_.pop_front();
    // The change runs unlocked, since it may call Later() or setPose(), which take mutex_
    // themselves.
    lock.unlock();
    change();
    lock.lock();
  }
}

// responding_ is checked on arrival and again when the frame falls due, so switching it off also
// drops commands already queued. The second half of a body move that has begun still takes place.
void LocomotionSim::React(const MotionFrame& frame) {
  if (!responding_) return;
  Later([this, frame] {
    if (responding_) Apply(frame);
  });
}

// The controller's reaction, reduced to the states the mission server waits for.
void LocomotionSim::Apply(const MotionFrame& f) {
  if (f.code == BODY_CONTROL && f.ints.size() == 1 && f.floats.size() == 3) {
    if (f.ints[0] != 1) return;
    // The controller turns by the heading offset and moves by (x, y) along its new heading.
    setMotionState(5);
    // From (1, 2) at yaw 0, the offsets (1, 0, pi/2) give a new yaw of pi/2, so the step of 1 goes
    // along y and the pose becomes (1, 3).
    RobotPose p = pose();
    const double yaw = p.yaw + f.floats[2];
    p.x += std::cos(yaw) * f.floats[0] - std::sin(yaw) * f.floats[1];
    p.y += std::sin(yaw) * f.floats[0] + std::cos(yaw) * f.floats[1];
    // Brings the heading back into -pi to pi: 3*pi/2 becomes -pi/2.
    p.yaw = std::remainder(yaw, 2 * M_PI);
    // State 5 lasts one more delay. The pose is set before state 3, so whoever sees the move end
    // finds the final pose. It was computed at the start and overwrites a pose set in between.
    Later([this, p] {
      setPose(p);
      setMotionState(3);
    });
    return;
  }
  if (f.type != 0) return;
  const int32_t m = motion_;
  switch (f.code) {
    case STAND_UP_DOWN:
      // Lying: up into the state force mode starts from; from any other state down.
      setMotionState(m == 0 ? 1 : 0);
      break;
    case START_FORCE_MODE:
      // A full start is STAND_UP_DOWN (0 to 1), START_FORCE_MODE (1 to 3), MOTION_START_STOP (3 to
      // 4). A command out of turn, such as force mode while lying, changes nothing.
      if (m == 1 || m == 2) setMotionState(3);
      break;
    case MOTION_START_STOP:
      if (m == 3) setMotionState(4);
      else if (m == 4) setMotionState(3);
      break;
    case kSoftEmergency:
      setMotionState(6);
      break;
    case START_AGILE:
      setMotionState(16);
      break;
    case EXIT_AGILE:
      if (m == 16) setMotionState(3);
      break;
    case HAND_MODE:
      setControlMode(0);
      break;
    case AUTO_MODE:
      setControlMode(1);
      break;
    case SWITCH_POSTURE:
      setPosture(f.value == 0 ? -1 : 0);
      break;
    default:
      if (GaitOf(f.code) >= 0) setGaitState(GaitOf(f.code));
      break;
  }
}

void LocomotionSim::OnTwist(const geometry_msgs::Twist::ConstPtr& msg) {
  VelocityCommand v;
  v.x = msg->linear.x;
  v.y = msg->linear.y;
  v.yaw = msg->angular.z;
  v.at = std::chrono::steady_clock::now();
  std::function<void(const VelocityCommand&)> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    velocities_.push_back(v);
    callback = on_velocity_;
  }
  // Called without the lock, so the callback may use velocities(), where it already finds this
  // command.
  if (callback) callback(v);
}

void LocomotionSim::onVelocity(std::function<void(const VelocityCommand&)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_velocity_ = std::move(callback);
}

// Decodes the stored datagrams anew on each call; they include frames that arrived while
// responding_ was off.
std::vector<MotionFrame> LocomotionSim::frames() const {
  std::vector<MotionFrame> out;
  for (const auto& r : peer_.received()) out.push_back(DecodeMotionFrame(r));
  return out;
}

std::vector<MotionFrame> LocomotionSim::frames(uint32_t code) const {
  std::vector<MotionFrame> out;
  for (const auto& f : frames())
    if (f.code == code) out.push_back(f);
  return out;
}

// Polls, because the peer's own wait counts datagrams of every code. The count starts at the last
// clear(), and the final check still accepts a frame that came in during the last sleep.
bool LocomotionSim::waitFor(uint32_t code, size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count(code) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return count(code) >= n;
}

std::vector<VelocityCommand> LocomotionSim::velocities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return velocities_;
}

bool LocomotionSim::waitForVelocities(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (velocities().size() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return velocities().size() >= n;
}

// Drops the records only: the states, the pose and the queued events stay as they are.
void LocomotionSim::clear() {
  peer_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  velocities_.clear();
}

}  // namespace test_doubles
