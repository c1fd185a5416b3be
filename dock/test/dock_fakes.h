// Test doubles around the docking node: the post locator, a charging pile on loopback and the
// charging-current publishers.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <charge/BatteryData.h>
#include <charge/charge_srv.h>
#include <geometry_msgs/PoseStamped.h>
#include <ros/ros.h>
#include <std_msgs/Float32.h>
#include <std_msgs/Int32.h>

#include "shared/peer_records.h"
#include "test_doubles/fake_peers.h"
#include "test_doubles/scan_generators.h"

namespace dock_test {

// Publishes a settable pose with "/tag_status" 1 at 10 Hz while streaming; serves the switch.
class FakeLocator {
 public:
  FakeLocator() {
    mPosePub = mNh.advertise<geometry_msgs::PoseStamped>("/pose_in_apriltag_corrected", 10);
    mTagPub = mNh.advertise<std_msgs::Int32>("/tag_status", 10);
    mService = mNh.advertiseService("/charge/reflective_column_srv", &FakeLocator::Switch, this);
    mThread = std::thread([this] {
      while (mRunning) {
        if (mStreaming) Publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~FakeLocator() {
    mRunning = false;
    mThread.join();
  }
  void Set(float x, float y, float yaw) {
    mX = x;
    mY = y;
    mYaw = yaw;
  }
  std::atomic<bool> mStreaming{true};
  std::atomic<bool> mJitter{true};  // false: every pose exactly alike
  std::atomic<int> mOpens{0}, mCloses{0};

 private:
  bool Switch(charge::charge_srv::Request& req, charge::charge_srv::Response& res) {
    res.result = 1;
    if (req.command == 0) ++mCloses;
    if (req.command == 1) {
      ++mOpens;
      // Switched on but seeing no post yet: one status 0.
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std_msgs::Int32 s;
        s.data = 0;
        mTagPub.publish(s);
      }).detach();
    }
    return true;
  }
  void Publish() {
    geometry_msgs::PoseStamped p;
    p.header.frame_id = "base_link";
    // A real locator's poses are never exactly alike; the controller ignores repeated ones.
    p.pose.position.x = mX + (!mJitter ? 0.0f : (++mCount % 2) ? 1e-4f : -1e-4f);
    p.pose.position.y = mY;
    p.pose.orientation.z = std::sin(mYaw / 2);
    p.pose.orientation.w = std::cos(mYaw / 2);
    mPosePub.publish(p);
    std_msgs::Int32 s;
    s.data = 1;
    mTagPub.publish(s);
  }
  ros::NodeHandle mNh;
  ros::Publisher mPosePub, mTagPub;
  ros::ServiceServer mService;
  std::atomic<float> mX{0}, mY{0}, mYaw{0};
  std::atomic<bool> mRunning{true};
  int mCount = 0;
  std::thread mThread;
};

// A networked charging pile on 127.0.0.1: answers each electrode byte with a 12-byte record whose
// code is that byte, or misbehaves as told.
class FakePile {
 public:
  enum class Mode { kAnswer, kSilent, kLate, kWrongCode };
  FakePile()
      : mPeer(0, [this](const test_doubles::Received& r) -> std::optional<std::string> {
          if (r.bytes.size() != 1) return std::nullopt;
          const uint32_t byte = static_cast<unsigned char>(r.bytes[0]);
          byte == 0xCC ? ++mRaises : ++mLowers;
          switch (mMode.load()) {
            case Mode::kSilent: return std::nullopt;
            case Mode::kLate: std::this_thread::sleep_for(std::chrono::milliseconds(3500)); break;
            case Mode::kWrongCode: return Record(byte == 0xCC ? 0xDD : 0xCC);
            case Mode::kAnswer: break;
          }
          return Record(byte);
        }) {}
  static std::string Record(uint32_t code) {
    const SendDataStruct s = MakeCommand(code, 1);
    return std::string(reinterpret_cast<const char*>(&s), sizeof(s));
  }
  uint16_t port() const { return mPeer.port(); }
  std::atomic<Mode> mMode{Mode::kAnswer};
  std::atomic<int> mRaises{0}, mLowers{0};

 private:
  test_doubles::FakeUdpPeer mPeer;
};

// Publishes the charging state ("/charging_state", 1 while current flows), the battery current
// ("/battery/current") and the battery record ("/battery_state") at 5 Hz.
class ChargePublisher {
 public:
  ChargePublisher() {
    mStatePub = mNh.advertise<std_msgs::Int32>("/charging_state", 10);
    mCurrentPub = mNh.advertise<std_msgs::Float32>("/battery/current", 10);
    mBatteryPub = mNh.advertise<charge::BatteryData>("/battery_state", 10);
    mThread = std::thread([this] {
      while (mRunning) {
        std_msgs::Int32 s;
        s.data = mCharging ? 1 : 0;
        mStatePub.publish(s);
        std_msgs::Float32 c;
        c.data = mCharging ? 1.5f : -2.0f;
        mCurrentPub.publish(c);
        mBatteryPub.publish(charge::BatteryData());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~ChargePublisher() {
    mRunning = false;
    mThread.join();
  }
  std::atomic<bool> mCharging{false};

 private:
  ros::NodeHandle mNh;
  ros::Publisher mStatePub, mCurrentPub, mBatteryPub;
  std::atomic<bool> mRunning{true};
  std::thread mThread;
};

// An obstacle 0.3 m behind the robot on the obstacle cloud topic, at 10 Hz while it lives.
class RearObstacle {
 public:
  RearObstacle() {
    mPub = mNh.advertise<sensor_msgs::PointCloud2>("/korvane_local_relief_map_mid360/obstacle_pointcloud", 10);
    mThread = std::thread([this] {
      const auto cloud = test_doubles::MakeCloud(test_doubles::Block(-0.9f, -0.8f, -0.1f, 0.1f));
      while (mRunning) {
        mPub.publish(cloud);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~RearObstacle() {
    mRunning = false;
    mThread.join();
  }

 private:
  ros::NodeHandle mNh;
  ros::Publisher mPub;
  std::atomic<bool> mRunning{true};
  std::thread mThread;
};

}  // namespace dock_test
