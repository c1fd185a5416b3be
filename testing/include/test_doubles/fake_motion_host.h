// A stand-in for the locomotion controller on the motion host: a UDP listener on loopback that
// decodes and time-stamps every frame, and that can answer commands by publishing the robot's new
// basic and gait states on "/robot_basic_state" and "/robot_gait_state", as the controller does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>

#include "test_doubles/fake_peers.h"

namespace test_doubles {

// One frame as the controller would read it.
struct MotionFrame {
  uint32_t code = 0;
  int32_t value = 0;  // size field of body and pose frames
  int32_t type = 0;
  std::vector<int32_t> ints;  // body: action; pose: roll, pitch, yaw, x, y, z, rate
  std::vector<float> floats;  // body: x, y, yaw
  size_t length = 0;
  uint16_t fromPort = 0;
  std::chrono::steady_clock::time_point at;
};

// Decodes one datagram as the controller reads it.
MotionFrame DecodeMotionFrame(const Received& r);

class FakeMotionHost {
 public:
  // answering false: the host records frames but never changes state.
  explicit FakeMotionHost(bool answering = true);
  ~FakeMotionHost();

  uint16_t port() const { return mPeer.port(); }
  void setAnswering(bool answering) { mAnswering = answering; }
  // Sets and publishes a state as the controller would report it.
  void setBasicState(int32_t state);
  void setGaitState(int32_t state);
  int32_t basicState() const { return mBasic; }
  int32_t gaitState() const { return mGait; }

  std::vector<MotionFrame> frames() const;
  // Frames with this code, in arrival order.
  std::vector<MotionFrame> frames(uint32_t code) const;
  size_t count(uint32_t code) const { return frames(code).size(); }
  // Waits until at least n frames with this code have arrived.
  bool waitFor(uint32_t code, size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  void Answer(const MotionFrame& frame);
  void Publish();

  std::atomic<bool> mAnswering;
  std::atomic<int32_t> mBasic{0};
  std::atomic<int32_t> mGait{0};
  ros::NodeHandle mNodeHandle;
  ros::Publisher mBasicPub, mGaitPub;
  std::atomic<bool> mRunning{true};
  std::thread mStreamer;  // the controller streams its states; here at 10 Hz
  FakeUdpPeer mPeer;
};

}  // namespace test_doubles
