// A small locomotion controller for the mission server's motion tests: a UDP listener on loopback
// that records every motion frame and, a short time after each posture, stepping, force, soft
// stop, mode, gait, body-height or body-control frame, changes the robot state the way the
// controller does and publishes it on "/robot_basic_state", "/robot_gait_state", "/control_mode"
// and "/crawlingMode_pub" (or never, on request). It streams those states, the pose on "/odom",
// a healthy battery and cool motors at 10 Hz, and records the velocities published on "/cmd_vel".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <geometry_msgs/Twist.h>
#include <ros/ros.h>

#include "test_doubles/fake_motion_host.h"
#include "test_doubles/fake_peers.h"

namespace test_doubles {

struct VelocityCommand {
  double x = 0, y = 0, yaw = 0;  // linear x, linear y, angular z
  std::chrono::steady_clock::time_point at;
};

struct RobotPose {
  double x = 0, y = 0, yaw = 0;
};

class LocomotionSim {
 public:
  explicit LocomotionSim(std::chrono::milliseconds delay = std::chrono::milliseconds(150));
  ~LocomotionSim();
  LocomotionSim(const LocomotionSim&) = delete;
  LocomotionSim& operator=(const LocomotionSim&) = delete;

  uint16_t port() const { return peer_.port(); }
  // false: frames are recorded but the state never changes.
  void setResponding(bool responding) { responding_ = responding; }
  void setDelay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }

  void setMotionState(int32_t v) { Set(&motion_, v); }
  void setGaitState(int32_t v) { Set(&gait_, v); }
  void setControlMode(int32_t v) { Set(&control_mode_, v); }
  void setPosture(int32_t v) { Set(&posture_, v); }
  void setPose(const RobotPose& pose);
  int32_t motionState() const { return motion_; }
  int32_t gaitState() const { return gait_; }
  int32_t controlMode() const { return control_mode_; }
  int32_t posture() const { return posture_; }
  RobotPose pose() const;

  std::vector<MotionFrame> frames() const;
  std::vector<MotionFrame> frames(uint32_t code) const;  // in arrival order
  size_t count(uint32_t code) const { return frames(code).size(); }
  bool waitFor(uint32_t code, size_t n, std::chrono::milliseconds timeout) const;
  std::vector<VelocityCommand> velocities() const;
  bool waitForVelocities(size_t n, std::chrono::milliseconds timeout) const;
  // Called on the ROS spinner for each velocity as it arrives (benchmarks).
  void onVelocity(std::function<void(const VelocityCommand&)> callback);
  void clear();

 private:
  void Set(std::atomic<int32_t>* state, int32_t value);
  void React(const MotionFrame& frame);
  void Apply(const MotionFrame& frame);
  void Later(std::function<void()> change);
  void RunEvents();
  void Publish();
  void OnTwist(const geometry_msgs::Twist::ConstPtr& msg);

  std::atomic<bool> responding_{true};
  std::atomic<int> delay_ms_;
  std::atomic<int32_t> motion_{0}, gait_{0}, control_mode_{0}, posture_{0};
  mutable std::mutex mutex_;  // pose_, velocities_, on_velocity_, events_
  std::condition_variable events_cv_;
  RobotPose pose_;
  std::vector<VelocityCommand> velocities_;
  std::function<void(const VelocityCommand&)> on_velocity_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> events_;

  ros::NodeHandle node_;
  ros::Publisher basic_pub_, gait_pub_, mode_pub_, posture_pub_, odom_pub_, battery_pub_, motor_pub_;
  ros::Subscriber twist_sub_;
  std::atomic<bool> running_{true};
  std::thread streamer_;
  std::thread events_thread_;
  FakeUdpPeer peer_;  // last: its thread reacts through the members above
};

}  // namespace test_doubles
