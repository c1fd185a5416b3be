// The motion-host link against the fake motion host on loopback: frames, refusals, life cycle
// and the heartbeat thread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/doing_worker.h"
#include "shared/peer_records.h"
#include "test_doubles/fake_motion_host.h"

using namespace std::chrono_literals;
using test_doubles::FakeMotionHost;
using test_doubles::MotionFrame;

namespace {

constexpr uint32_t kMarker = 0x31010300;  // GAIT_ORDINARY, sent last to show what came before

// RobotCommander is used through static calls, so its link outlives any one object. The fixture
// opens it towards the fake host before each test and closes it afterwards, so that no test
// inherits another's link.
class RobotCommanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the override has to exist before TomlWorker is built, and the shared
    // pointer has to be set before Init, which needs the motion address from that configuration.
    ConfTree::Write(tree_.override_dir() + "config.toml", "MOTION_IP = \"127.0.0.1\"\nMOTION_PORT = " +
                                                                   std::to_string(host_.port()) + "\n");
    config_ = std::make_unique<TomlWorker>("m41", tree_.program_dir());
    DoingWorker::toml_worker_ = config_.get();
    RobotCommander::Init();
  }
  void TearDown() override {
    // The link closes while the configuration still exists. The shared pointer does not own
    // config_, so it is cleared before the fixture destroys the object.
    RobotCommander::Delete();
    DoingWorker::toml_worker_ = nullptr;
  }

  // Every frame up to and including the marker, once it has arrived.
  std::vector<MotionFrame> FramesUntilMarker() {
    // Waiting for a frame sent last replaces a fixed sleep, even when a test expects nothing
    // before it. A test must not send this code itself, or the wait could end too early.
    RobotCommander::SendSimpleCommand("GAIT_ORDINARY", 0, false);
    EXPECT_TRUE(host_.waitFor(kMarker, 1, 5s));
    return host_.frames();
  }

  FakeMotionHost host_{false};
  ConfTree tree_;
  std::unique_ptr<TomlWorker> config_;
};

TEST_F(RobotCommanderTest, PlainBodyAndPoseFrames) {
  EXPECT_EQ(RobotCommander::CommandCount(), 27u);
  RobotCommander::SendSimpleCommand("SWITCH_POSTURE", 2, true);
  RobotCommander::SendSimpleCommand("GAIT_CREEP", 2, false);
  RobotCommander::SendSimpleCommand("STAIRS_MODE", 1, false);
  RobotCommander::SendSimpleCommand("MOTION_SOFT_EMERGENCY", -7, false);
  RobotCommander::SendBodyControl("BODY_CONTROL", 0, 0, 0, 0);
  RobotCommander::SendBodyControl("BODY_CONTROL", 1, 0.5f, -0.25f, 1.0f);
  RobotCommander::SendPoseControl("POSE_CONTROL", 0.1f, -0.2f, 0, 0, 0, 0, 5);
  RobotCommander::SendPoseControl("POSE_CONTROL", 0.0009f, -1.9999f, 1.2345f, 0.11f, -0.0019f, 0.3f, -1);
  const auto f = FramesUntilMarker();
  // Eight commands and the marker.
  ASSERT_EQ(f.size(), 9u);
  // SWITCH_POSTURE and GAIT_CREEP are expected to share one code, and their different last
  // argument must not show in these fields.
  for (int k : {0, 1}) {
    EXPECT_EQ(f[k].code, 0x31010406u);
    EXPECT_EQ(f[k].value, 2);
    EXPECT_EQ(f[k].type, 0);
    EXPECT_EQ(f[k].length, 12u);
  }
  EXPECT_EQ(f[2].code, 603u);
  EXPECT_EQ(f[2].value, 1);
  EXPECT_EQ(f[3].code, 0x41010C0Eu);
  EXPECT_EQ(f[3].value, -7);

  // A simple command is 12 bytes long. Here a 16-byte body follows, one int32 and three floats,
  // which makes 28; the value field carries the body size and the type is 1 instead of 0.
  EXPECT_EQ(f[4].length, 28u);
  EXPECT_EQ(f[4].code, 0x31010D07u);
  EXPECT_EQ(f[4].value, 16);
  EXPECT_EQ(f[4].type, 1);
  EXPECT_EQ(f[4].ints, std::vector<int32_t>({0}));
  EXPECT_EQ(f[4].floats, std::vector<float>({0, 0, 0}));
  EXPECT_EQ(f[5].ints, std::vector<int32_t>({1}));
  EXPECT_EQ(f[5].floats, std::vector<float>({0.5f, -0.25f, 1.0f}));

  // Seven int32 values make a 28-byte body, and 12 + 28 = 40.
  EXPECT_EQ(f[6].length, 40u);
  EXPECT_EQ(f[6].code, 0x31010B07u);
  EXPECT_EQ(f[6].value, 28);
  EXPECT_EQ(f[6].type, 1);
  // roll, pitch, yaw, x, y, z x1000 truncated toward zero in single precision, then the rate.
  EXPECT_EQ(f[6].ints, std::vector<int32_t>({100, -200, 0, 0, 0, 0, 5}));
  // Rounding would fail here: 0.0009 becomes 0.9 and then 0, -1.9999 becomes -1999.9 and then
  // -1999, and -0.0019 becomes -1.9 and then -1.
  EXPECT_EQ(f[7].ints, std::vector<int32_t>({0, -1999, 1234, 110, -1, 300, -1}));
}

TEST_F(RobotCommanderTest, RefusedCommandsSendNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  RobotCommander::SendSimpleCommand("", 5, true);
  RobotCommander::SendSimpleCommand("NO_SUCH_COMMAND", 5, true);
  RobotCommander::SendBodyControl("BODY_CONTROL", 1, nan, 0, 0);
  RobotCommander::SendBodyControl("BODY_CONTROL", 1, 0, 0, -inf);
  RobotCommander::SendBodyControl("NOT_BODY", 1, 0, 0, 0);
  RobotCommander::SendPoseControl("POSE_CONTROL", nan, 0, 0, 0, 0, 0, 1);
  RobotCommander::SendPoseControl("POSE_CONTROL", 0, 0, 0, 0, 0, inf, 1);
  RobotCommander::SendPoseControl("POSE_CONTROL", 0, 3.0e6f, 0, 0, 0, 0, 1);  // beyond int32 after x1000
  // Times 1000 this is about -2147484000, just below the int32 minimum of -2147483648, so the
  // lower bound is tested close to its edge.
  RobotCommander::SendPoseControl("POSE_CONTROL", 0, 0, 0, -2147484.0f, 0, 0, 1);
  // A refused command that still went out would stand before the marker and raise the count above
  // one.
  const auto f = FramesUntilMarker();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].code, kMarker);
  uint32_t code = 0;
  EXPECT_FALSE(RobotCommander::CodeOf("", &code));
  EXPECT_EQ(RobotCommander::CommandCount(), 27u);  // lookups never add entries
}

TEST_F(RobotCommanderTest, NothingIsSentWhileClosed) {
  // Commands given while the link is closed must be dropped, not queued: a queued one would turn
  // up ahead of the marker after the next Init.
  RobotCommander::Delete();
  RobotCommander::Delete();  // a second call does nothing
  EXPECT_FALSE(RobotCommander::IsOpen());
  RobotCommander::SendSimpleCommand("STAND_UP_DOWN", 0, true);
  RobotCommander::SendPoseControl("POSE_CONTROL", 0, 0, 0, 0, 0, 0, 1);
  RobotCommander::Init();  // open again: the next frame is the only one
  const auto f = FramesUntilMarker();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].code, kMarker);
}

TEST_F(RobotCommanderTest, HeartbeatEvery300msUntilTheStopFlagDrops) {
  // The flag is shared by the whole process and the heartbeat loop runs only while it is true, so
  // it is set before the thread starts and set again after the join for later tests.
  CleanHandler::run_loop = true;
  const auto started = std::chrono::steady_clock::now();
  std::thread beat(&RobotCommander::SendHeartBeat, nullptr);
  // The first beat goes out at once, so eight beats take about 7 x 0.3 = 2.1 s, well within the
  // limit.
  ASSERT_TRUE(host_.waitFor(RobotCommander::kHeartBeat, 8, 10s));
  CleanHandler::run_loop = false;
  beat.join();
  const auto stopped = std::chrono::steady_clock::now();
  CleanHandler::run_loop = true;
  // More than two periods pass before the frames are read, so a beat sent after the stop would be
  // among them and fail the time check below.
  std::this_thread::sleep_for(700ms);
  const auto beats = host_.frames(RobotCommander::kHeartBeat);
  ASSERT_GE(beats.size(), 8u);
  EXPECT_LT(beats.front().at - started, 200ms);  // the first goes out at once
  for (const auto& b : beats) {
    EXPECT_EQ(b.length, 12u);
    EXPECT_EQ(b.value, 0);
    EXPECT_EQ(b.type, 0);
    EXPECT_LE(b.at, stopped);
  }
  std::vector<double> gaps;
  for (size_t k = 1; k < beats.size(); ++k) gaps.push_back(std::chrono::duration<double>(beats[k].at - beats[k - 1].at).count());
  std::sort(gaps.begin(), gaps.end());
  // The median ignores a few late wake-ups on a busy machine; with eight beats it is the fourth of
  // seven sorted gaps.
  EXPECT_NEAR(gaps[gaps.size() / 2], 0.3, 0.05);
  // Fixed deadlines: the beats do not drift, whatever each wake-up costs.
  const double span = std::chrono::duration<double>(beats.back().at - beats.front().at).count();
  // The mean gap does catch a small delay repeated at every beat, since such delays add up over
  // the span.
  EXPECT_NEAR(span / (beats.size() - 1), 0.3, 0.03);
}

TEST_F(RobotCommanderTest, MalformedMotionAddressEndsStartUp) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // An octet with too many digits, a host name and an empty string: the address must be a numeric
  // one.
  for (const char* ip : {"\"255.255.255.2555\"", "\"robot.local\"", "\"\""}) {
    ConfTree::Write(tree_.override_dir() + "config.toml", std::string("MOTION_IP = ") + ip + "\n");
    // The block runs in a child process, so its Delete and its pointer to a local configuration
    // leave the parent's link and TearDown unaffected. The child has to exit with status 1 and
    // name MOTION_IP on stderr.
    EXPECT_EXIT(
        {
          RobotCommander::Delete();
          TomlWorker config("m41", tree_.program_dir());
          DoingWorker::toml_worker_ = &config;
          RobotCommander::Init();
        },
        ::testing::ExitedWithCode(1), "MOTION_IP")
        << ip;
  }
}

}  // namespace
