#include "test_doubles/fake_motion_host.h"

#include <cstring>

#include <std_msgs/Int32.h>

namespace test_doubles {

namespace {

constexpr uint32_t kStandUpDown = 0x31010202;
constexpr uint32_t kForceMode = 0x3101020A;
constexpr uint32_t kMotionStartStop = 0x31010201;
constexpr uint32_t kSoftStop = 0x310C0C0E;
constexpr uint32_t kGaitTrot = 0x31010300;
constexpr uint32_t kGaitSlope = 0x31010402;
constexpr uint32_t kGaitStair = 0x31010401;
constexpr uint32_t kBodyControl = 0x31010D07;
constexpr uint32_t kPoseControl = 0x31010B07;

MotionFrame Decode(const Received& r) {
  MotionFrame f;
  f.length = r.bytes.size();
  f.fromPort = ntohs(r.from.sin_port);
  f.at = r.at;
  const char* p = r.bytes.data();
  if (f.length >= 12) {
    std::memcpy(&f.code, p, 4);
    std::memcpy(&f.value, p + 4, 4);
    std::memcpy(&f.type, p + 8, 4);
  }
  if (f.code == kBodyControl && f.length == 28) {
    int32_t action;
    std::memcpy(&action, p + 12, 4);
    f.ints.push_back(action);
    for (int k = 0; k < 3; ++k) {
      float v;
      std::memcpy(&v, p + 16 + 4 * k, 4);
      f.floats.push_back(v);
    }
  } else if (f.code == kPoseControl && f.length == 40) {
    for (int k = 0; k < 7; ++k) {
      int32_t v;
      std::memcpy(&v, p + 12 + 4 * k, 4);
      f.ints.push_back(v);
    }
  }
  return f;
}

}  // namespace

MotionFrame DecodeMotionFrame(const Received& r) { return Decode(r); }

FakeMotionHost::FakeMotionHost(bool answering)
    : mAnswering(answering),
      mNodeHandle(),
      mBasicPub(mNodeHandle.advertise<std_msgs::Int32>("/robot_basic_state", 10)),
      mGaitPub(mNodeHandle.advertise<std_msgs::Int32>("/robot_gait_state", 10)),
      mPeer(0, [this](const Received& r) -> std::optional<std::string> {
        Answer(Decode(r));
        return std::nullopt;
      }) {
  mStreamer = std::thread([this] {
    while (mRunning) {
      Publish();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

FakeMotionHost::~FakeMotionHost() {
  mRunning = false;
  mStreamer.join();
}

void FakeMotionHost::Publish() {
  std_msgs::Int32 basic, gait;
  basic.data = mBasic;
  gait.data = mGait;
  mBasicPub.publish(basic);
  mGaitPub.publish(gait);
}

void FakeMotionHost::setBasicState(int32_t state) {
  mBasic = state;
  Publish();
}

void FakeMotionHost::setGaitState(int32_t state) {
  mGait = state;
  Publish();
}

// The controller's reaction to each command, reduced to the states the client waits for.
void FakeMotionHost::Answer(const MotionFrame& f) {
  if (!mAnswering || f.type != 0) return;
  switch (f.code) {
    case kStandUpDown:
      setBasicState(mBasic == 0 ? 2 : 0);
      break;
    case kForceMode:
      setBasicState(3);
      break;
    case kMotionStartStop:
      setBasicState(mBasic == 4 ? 3 : 4);
      break;
    case kSoftStop:
      setBasicState(6);
      break;
    case kGaitTrot:
      setGaitState(0);
      break;
    case kGaitStair:
      setGaitState(1);
      break;
    case kGaitSlope:
      setGaitState(2);
      break;
    default:
      break;
  }
}

std::vector<MotionFrame> FakeMotionHost::frames() const {
  std::vector<MotionFrame> out;
  for (const auto& r : mPeer.received()) out.push_back(Decode(r));
  return out;
}

std::vector<MotionFrame> FakeMotionHost::frames(uint32_t code) const {
  std::vector<MotionFrame> out;
  for (const auto& f : frames())
    if (f.code == code) out.push_back(f);
  return out;
}

bool FakeMotionHost::waitFor(uint32_t code, size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(code) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return count(code) >= n;
}

void FakeMotionHost::clear() { mPeer.clear(); }

}  // namespace test_doubles
