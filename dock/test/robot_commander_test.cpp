// The motion-host client against a fake locomotion controller on loopback and a real ROS master.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <std_msgs/Empty.h>

#include "dock_node/param_reader.h"
#include "dock_node/robot_commander.h"
#include "shared/peer_records.h"
#include "test_doubles/fake_motion_host.h"
#include "test_params.h"

using namespace std::chrono_literals;
using test_doubles::FakeMotionHost;

namespace {

// Converts any steady_clock interval to fractional seconds, so the timing checks below can compare
// against plain doubles.
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each test gets its own fake host and a started commander that already receives both state
// streams.
class RobotCommanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parameters must be set before the constructor runs: it reads them and throws when one is
    // missing. The port ties the commander to this test's host.
    dock_test::SetDockParams(host.port());
    commander.reset(new RobotCommander());
    commander->Start();
    // Both state topics are connected once the first streamed values arrive.
    host.setBasicState(7);
    // 7 serves as a marker: no test below drives either state to it, so reading it back shows that
    // the value came from the host.
    host.setGaitState(7);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((commander->mBasicState != 7 || commander->mGaitState != 7) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(commander->mBasicState, 7);
    ASSERT_EQ(commander->mGaitState, 7);
  }
  // Returns only once the commander has read the new state back, because its commands decide from
  // that state whether to send anything.
  void Robot(int32_t basic) {
    host.setBasicState(basic);
    while (commander->mBasicState != basic) std::this_thread::sleep_for(10ms);
  }

  // Declared before the commander, so it is destroyed after it and the commander never outlives
  // its host.
  FakeMotionHost host;
  std::unique_ptr<RobotCommander> commander;
};

TEST_F(RobotCommanderTest, HeartbeatEveryHalfSecondWhileCallbacksAreSlow) {
  // A slow callback on the node's callback queue must not stretch the heartbeat.
  ros::NodeHandle nh;
  boost::function<void(const std_msgs::EmptyConstPtr&)> work = [](const std_msgs::EmptyConstPtr&) {
    std::this_thread::sleep_for(1500ms);
  };
  ros::Subscriber slow = nh.subscribe<std_msgs::Empty>("/slow_work", 10, work);
  ros::Publisher pub = nh.advertise<std_msgs::Empty>("/slow_work", 10);
  for (int k = 0; k < 30 && pub.getNumSubscribers() == 0; ++k) std::this_thread::sleep_for(100ms);
  // The four callbacks run one after another and take 4 x 1.5 s = 6 s, longer than the 4 s that
  // nine beats span, so the queue stays busy during the measurement.
  for (int k = 0; k < 4; ++k) pub.publish(std_msgs::Empty());

  host.clear();
  ASSERT_TRUE(host.waitFor(RobotCommander::HEART_BEAT, 9, 10s));
  const auto beats = host.frames(RobotCommander::HEART_BEAT);
  for (const auto& b : beats) {
    EXPECT_EQ(b.length, 12u);
    EXPECT_EQ(b.value, 0);
    EXPECT_EQ(b.type, 0);
    EXPECT_EQ(b.fromPort, beats.front().fromPort);
  }
  // Nine beats enclose eight intervals, hence the division by size - 1.
  const double mean = Seconds(beats.back().at - beats.front().at) / (beats.size() - 1);
  EXPECT_NEAR(mean, 0.5, 0.1);
  // The mean alone would hide a single stall: seven gaps of 0.5 s and one of 1.2 s average 0.59 s,
  // still within the tolerance.
  for (size_t k = 1; k < beats.size(); ++k) EXPECT_LT(Seconds(beats[k].at - beats[k - 1].at), 1.0);
}

TEST_F(RobotCommanderTest, PostureCommandsSendOnceAndWaitForTheState) {
  Robot(0);
  host.clear();
  commander->StandUp();
  // No polling is needed here, as the posture calls return after the state has changed.
  EXPECT_EQ(commander->mBasicState, 2);
  EXPECT_EQ(host.count(motion_code::STAND_UP_DOWN), 1u);
  commander->StandUp();  // already standing: nothing sent
  EXPECT_EQ(host.count(motion_code::STAND_UP_DOWN), 1u);

  commander->StartMotion();
  EXPECT_EQ(commander->mBasicState, 4);
  // Lying down from walking first stops the walk.
  host.clear();
  commander->SitDown();
  EXPECT_EQ(commander->mBasicState, 0);
  const auto frames = host.frames();
  std::vector<uint32_t> codes;
  // Heartbeats are sent independently and can fall between the commands, so they are left out
  // before the order is compared.
  for (const auto& f : frames)
    if (f.code != RobotCommander::HEART_BEAT) codes.push_back(f.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{motion_code::MOTION_START_STOP, motion_code::STAND_UP_DOWN}));

  Robot(2);
  host.clear();
  commander->EStop();
  EXPECT_EQ(commander->mBasicState, 6);
  host.waitFor(RobotCommander::E_STOP, 1, 2s);
  // An assertion rather than an expectation, since the next line indexes the first frame.
  ASSERT_EQ(host.count(RobotCommander::E_STOP), 1u);
  EXPECT_EQ(host.frames(RobotCommander::E_STOP)[0].value, 253);
  commander->EStandUp();
  // Leaving the soft stop ends in state 0, lying, and not in the standing state 2.
  EXPECT_EQ(commander->mBasicState, 0);
  host.clear();
  commander->EStandUp();  // not in soft stop: nothing sent
  EXPECT_EQ(host.count(motion_code::STAND_UP_DOWN), 0u);
}

TEST_F(RobotCommanderTest, SilentHostGetsTheCommandThreeTimes) {
  Robot(0);
  host.setAnswering(false);
  host.clear();
  const auto start = std::chrono::steady_clock::now();
  commander->StandUp();
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(host.count(motion_code::STAND_UP_DOWN), 3u);
  // Three tries take about 15 s together, roughly 5 s each; the bound sits slightly lower to allow
  // for timer tolerance. The call then returns although the state never changed.
  EXPECT_GE(took, 14.9);
  EXPECT_LT(took, 25.0);
}

TEST_F(RobotCommanderTest, ForceModeAlwaysPausesAndGaitsWaitForTheGait) {
  // State 3 already is force mode, so no command goes out, yet the call still pauses for about 3
  // s.
  Robot(3);
  host.clear();
  const auto start = std::chrono::steady_clock::now();
  commander->ForceMode();
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - start), 2.9);
  EXPECT_EQ(host.count(motion_code::START_FORCE_MODE), 0u);

  commander->SwitchGait(SLOPE_GAIT);
  EXPECT_EQ(commander->mGaitState, 2);
  commander->SwitchGait(STAIR_GAIT);
  EXPECT_EQ(commander->mGaitState, 1);
  // Gait value 6 ends in the ordinary gait: state 0 and one GAIT_ORDINARY frame.
  commander->SwitchGait(static_cast<RobotGaitState>(6));
  EXPECT_EQ(commander->mGaitState, 0);
  EXPECT_EQ(host.count(motion_code::GAIT_SLOPE), 1u);
  EXPECT_EQ(host.count(motion_code::GAIT_STAIR), 1u);
  EXPECT_EQ(host.count(motion_code::GAIT_ORDINARY), 1u);
  commander->TrotGait();  // already trotting
  EXPECT_EQ(host.count(motion_code::GAIT_ORDINARY), 1u);
}

TEST_F(RobotCommanderTest, PoseAndBodyFrames) {
  host.clear();
  commander->AdjustPoseWithoutOrder(0.3f, -0.3f, -0.1f, 1.5f, 0, -2.25f, 1);
  commander->AdjustPoseWithoutOrder(0.11f, -0.05f, 0, 0, 0, 0, 2);
  // Values that are not numbers never become a frame.
  commander->AdjustPoseWithoutOrder(std::nanf(""), 0, 0, 0, 0, 0, 1);
  commander->AdjustPoseWithoutOrder(0, 0, std::numeric_limits<float>::infinity(), 0, 0, 0, 1);
  auto pose = host.frames(motion_code::POSE_CONTROL);
  ASSERT_EQ(pose.size(), 2u);
  // 12 header bytes, the length of a bare heartbeat, plus seven 4-byte integers make 40; the value
  // field carries the 28 payload bytes.
  EXPECT_EQ(pose[0].length, 40u);
  EXPECT_EQ(pose[0].value, 28);
  EXPECT_EQ(pose[0].type, 1);
  // roll, pitch, yaw, x, y, z, rate
  EXPECT_EQ(pose[0].ints, (std::vector<int32_t>{1500, 0, -2250, 110, -110, -100, 1}));
  EXPECT_EQ(pose[1].ints, (std::vector<int32_t>{0, 0, 0, 110, -50, 0, 2}));

  host.clear();
  commander->AdjustPose(0.05f, 0, -0.1f, 0, 0, 0, 1);
  pose = host.frames(motion_code::POSE_CONTROL);
  ASSERT_EQ(pose.size(), 2u);
  EXPECT_EQ(pose[0].ints[5], 0);  // the first frame holds the height
  EXPECT_EQ(pose[0].ints[3], 50);
  // Only the second frame lowers the body, so the horizontal shift is commanded before the
  // descent.
  EXPECT_EQ(pose[1].ints[5], -100);

  host.clear();
  commander->GoToTarget(-0.5f, 0.1f, 0.2f, 0, TROT_GAIT);
  host.waitFor(motion_code::BODY_CONTROL, 1, 2s);
  const auto body = host.frames(motion_code::BODY_CONTROL);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].length, 28u);
  // Three floats and one integer make the 16 payload bytes, and 12 more for the header give 28.
  EXPECT_EQ(body[0].value, 16);
  EXPECT_EQ(body[0].ints, std::vector<int32_t>{0});
  EXPECT_EQ(body[0].floats, (std::vector<float>{-0.5f, 0.1f, 0.2f}));

  host.clear();
  commander->Open24VPowerSwitch();
  commander->WideWalk();
  commander->NarrowWalk();
  // The walk frames are sent last, so waiting for both also gives the earlier power frames time to
  // arrive.
  ASSERT_TRUE(host.waitFor(RobotCommander::WIDE_WALK, 2, 2s));
  EXPECT_EQ(host.count(RobotCommander::POWER_24V), 3u);
  const auto walk = host.frames(RobotCommander::WIDE_WALK);
  ASSERT_EQ(walk.size(), 2u);
  // Wide and narrow walk share one command code and differ only in the value, 1 or 0.
  EXPECT_EQ(walk[0].value, 1);
  EXPECT_EQ(walk[1].value, 0);
}

TEST(RobotCommanderParams, MissingParameterEndsStartUp) {
  dock_test::SetDockParams(1);
  // The deletion has to follow SetDockParams, which sets this parameter. Port 1 is only a filler,
  // as construction fails before any host is needed.
  ros::NodeHandle("~").deleteParam("control_port");
  EXPECT_THROW(RobotCommander(), StartupError);
}

}  // namespace
