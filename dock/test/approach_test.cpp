// The approach controller against a fake post locator, the fake motion host and obstacle clouds,
// over a real ROS master.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/Twist.h>

#include "test_doubles/fake_motion_host.h"
#include "test_doubles/scan_generators.h"
#include "dock_fakes.h"
#include "dock_node/charging_piles.h"
#include "shared/peer_records.h"
#include "test_params.h"
#include "test_pile.h"

using namespace std::chrono_literals;

namespace {

using dock_test::FakeLocator;

class ApproachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dock_test::SetDockParams(host.port());
    pile.reset(new TestPile());
    velSub = nh.subscribe<geometry_msgs::Twist>("/cmd_vel", 100, boost::function<void(const geometry_msgs::TwistConstPtr&)>(
                                                    [this](const geometry_msgs::TwistConstPtr& t) {
                                                      std::lock_guard<std::mutex> lock(mutex);
                                                      twists.push_back(*t);
                                                      twistTimes.push_back(std::chrono::steady_clock::now());
                                                    }));
    for (int k = 0; k < 50 && velSub.getNumPublishers() == 0; ++k) std::this_thread::sleep_for(100ms);
    // The manager sees the locator's stream before a run starts.
    for (int k = 0; k < 50 && SteadyMs() - static_cast<int64_t>(pile->TagStampMs()) > 300; ++k)
      std::this_thread::sleep_for(100ms);
  }
  void TearDown() override {
    pile.reset();
  }
  int Run(float tx, bool approach) { return pile->Run(tx, approach); }
  std::vector<geometry_msgs::Twist> Twists() {
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(mutex);
    return twists;
  }
  void WaitForPose(float x) {
    for (int k = 0; k < 50 && std::fabs(pile->PoseX() - x) > 1e-4f; ++k) std::this_thread::sleep_for(50ms);
  }

  test_doubles::FakeMotionHost host;
  FakeLocator locator;
  std::unique_ptr<TestPile> pile;
  ros::NodeHandle nh;
  ros::Subscriber velSub;
  std::mutex mutex;
  std::vector<geometry_msgs::Twist> twists;
  std::vector<std::chrono::steady_clock::time_point> twistTimes;
};

bool IsZero(const geometry_msgs::Twist& t) { return t.linear.x == 0.0 && t.linear.y == 0.0 && t.angular.z == 0.0; }
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(ApproachTest, AtTheTargetReturnsAtOnceWithoutPublishing) {
  locator.Set(0.01f, -0.01f, 0.01f);
  WaitForPose(0.01f);
  EXPECT_EQ(Run(0, true), 1);
  EXPECT_TRUE(Twists().empty());
  EXPECT_FALSE(pile->VelControlRunning());
}

TEST_F(ApproachTest, DrivesTowardsThePileUntilReached) {
  locator.Set(0.5f, 0, 0);
  WaitForPose(0.5f);
  std::thread arrive([this] {
    std::this_thread::sleep_for(1500ms);
    locator.Set(0.005f, 0, 0);
  });
  EXPECT_EQ(Run(0, true), 1);
  arrive.join();
  const auto t = Twists();
  ASSERT_FALSE(t.empty());
  EXPECT_FLOAT_EQ(t.front().linear.x, -0.25f);  // 2.5 * -0.5, limited to 0.25
  EXPECT_FLOAT_EQ(t.front().linear.y, 0.0f);
  EXPECT_FLOAT_EQ(t.front().angular.z, 0.0f);
  EXPECT_EQ(host.basicState(), 3);  // walking stopped on arrival
}

TEST_F(ApproachTest, ResetEndsTheRunWithAZeroVelocity) {
  locator.Set(0.5f, 0.05f, 0);
  WaitForPose(0.5f);
  std::thread reset([this] {
    std::this_thread::sleep_for(1500ms);
    pile->TakeCommand(2);
    pile->ResetMotionAtOnce();
  });
  EXPECT_EQ(Run(0, true), 0);
  reset.join();
  const auto t = Twists();
  ASSERT_GE(t.size(), 2u);
  EXPECT_NE(t.front().linear.x, 0.0);
  EXPECT_EQ(t.back().linear.x, 0.0);
  EXPECT_EQ(t.back().linear.y, 0.0);
}

TEST_F(ApproachTest, LostLocatorEndsAfterThreeRestartsStoppingFirst) {
  pile->SetTimings(dock_test::FastTimings());
  locator.Set(0.5f, 0, 0);
  WaitForPose(0.5f);
  locator.mStreaming = false;
  EXPECT_EQ(Run(0, true), 4098);
  EXPECT_EQ(locator.mOpens, 3);
  const auto t = Twists();
  ASSERT_FALSE(t.empty());
  // Every wait for the locator began with a zero velocity, the last one included.
  EXPECT_EQ(t.back().linear.x, 0.0);
  int zeros = 0;
  for (const auto& v : t) zeros += v.linear.x == 0.0 && v.linear.y == 0.0 && v.angular.z == 0.0;
  EXPECT_GE(zeros, 3);
}

TEST_F(ApproachTest, ObstacleBehindBlocksTheDeparture) {
  locator.Set(0, 0, 0);
  WaitForPose(0);
  auto clouds = std::make_unique<dock_test::RearObstacle>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(-0.5f, false), 4107);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  clouds.reset();
  EXPECT_GE(took, 9.5);
  EXPECT_FALSE(pile->RearCheck().mEnable);
  EXPECT_NEAR(pile->RearCheck().mObstacleDistance, 0.3f, 1e-3);
  // Once the first cloud behind was seen (the check is on from the run's start), only zero
  // velocities went out.
  const auto t = Twists();
  ASSERT_GE(t.size(), 5u);
  int moving = 0;
  for (const auto& v : t) moving += v.linear.x != 0.0;
  EXPECT_LE(moving, 2);
  EXPECT_EQ(t.back().linear.x, 0.0);
}

// The overall limit (shortened here) ends a run that does not arrive, whether the pose changes
// on every pass or repeats exactly.
TEST_F(ApproachTest, TimeLimitEndsTheRunWithGoToStackFailed) {
  ChargeManager::Timings timings = dock_test::FastTimings();
  timings.approachLimitMs = 1500;
  pile->SetTimings(timings);
  for (bool jitter : {true, false}) {
    locator.mJitter = jitter;
    locator.Set(0.5f, 0.2f, 0);
    WaitForPose(0.5f);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(0, true), 4100) << jitter;
    const double took = Seconds(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took, 1.4) << jitter;
    EXPECT_LT(took, 8.0) << jitter;
    const auto t = Twists();
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(IsZero(t.back())) << jitter;
    EXPECT_EQ(host.basicState(), 3) << jitter;  // walking stopped
    EXPECT_FALSE(pile->VelControlRunning());
  }
}

// A gait change waits up to 3 s for the robot; meanwhile it must stand, not keep the last speed.
TEST_F(ApproachTest, GaitChangeWaitsWithAZeroVelocity) {
  locator.Set(1.0f, 0.05f, 0);  // far from the posts: the gait of the docking's start (trot)
  WaitForPose(1.0f);
  host.setAnswering(false);
  host.setBasicState(4);
  std::this_thread::sleep_for(300ms);
  int result = -1;
  std::thread run([&] { result = Run(0, true); });
  for (int k = 0; k < 50 && Twists().empty(); ++k) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(Twists().empty());
  ASSERT_FALSE(IsZero(Twists().back()));
  host.clear();
  host.setGaitState(1);  // the robot leaves the trot gait: the next pass asks for it again
  const bool asked = host.waitFor(motion_code::GAIT_ORDINARY, 1, 5s);
  std::this_thread::sleep_for(1500ms);  // inside the 3 s wait for the gait
  host.setAnswering(true);
  pile->TakeCommand(2);
  pile->ResetMotionAtOnce();
  run.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(result, 0);
  const auto askedAt = host.frames(motion_code::GAIT_ORDINARY).front().at;
  std::lock_guard<std::mutex> lock(mutex);
  size_t last = twistTimes.size();
  for (size_t k = 0; k < twistTimes.size(); ++k)
    if (twistTimes[k] < askedAt + 1s) last = k;
  ASSERT_LT(last, twists.size());
  EXPECT_TRUE(IsZero(twists[last]));
}

// A reset that comes while the motion start still waits for the robot ends the run at once.
TEST_F(ApproachTest, ResetDuringTheMotionStartIsNotLost) {
  ChargeManager::Timings timings = dock_test::FastTimings();
  timings.approachLimitMs = 8000;  // without the reset the run would end here, not at once
  pile->SetTimings(timings);
  locator.Set(0.5f, 0, 0);
  WaitForPose(0.5f);
  host.setAnswering(false);  // lying; the start command is never confirmed
  std::thread reset([this] {
    host.waitFor(motion_code::MOTION_START_STOP, 1, 5s);
    std::this_thread::sleep_for(500ms);
    pile->TakeCommand(2);
    pile->ResetMotionAtOnce();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(0, true), 0);
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  reset.join();
  EXPECT_LT(took, 3.0);
  EXPECT_FALSE(pile->VelControlRunning());
  for (const auto& t : Twists()) EXPECT_TRUE(IsZero(t));
}

// The networked pile's sideways guard: too close to the posts to correct a sideways offset.
TEST_F(ApproachTest, SidewaysGuardOfThePileWithoutLink) {
  pile->SetTimings(dock_test::FastTimings());
  struct Case {
    float x, y;
    bool refused;
  };
  for (const Case c : {Case{0.6f, 0.2f, true}, Case{0.6f, -0.2f, true}, Case{0.7f, 0.2f, false}, Case{0.6f, 0.15f, false}}) {
    locator.Set(c.x, c.y, 0.05f);
    host.setBasicState(0);
    pile->ClearCMD();  // no reset pending from the case before
    host.clear();
    std::atomic<int> result{-1};
    std::thread dock([&] { result = pile->Dock(); });
    // Refused: the sequence ends before the approach starts the walk.
    for (int k = 0; k < 200 && result == -1 && host.count(motion_code::MOTION_START_STOP) == 0; ++k)
      std::this_thread::sleep_for(100ms);
    const bool approached = host.count(motion_code::MOTION_START_STOP) > 0;
    pile->TakeCommand(2);
    pile->ResetMotionAtOnce();
    dock.join();
    EXPECT_EQ(approached, !c.refused) << c.x << " " << c.y;
    EXPECT_EQ(result, c.refused ? 4100 : 0) << c.x << " " << c.y;
  }
}

// A departure that fails for any reason leaves the rear check off.
TEST_F(ApproachTest, FailedDepartureSwitchesTheRearCheckOff) {
  ChargeManager::Timings timings = dock_test::FastTimings();
  timings.approachLimitMs = 1000;
  pile->SetTimings(timings);
  locator.Set(0, 0.001f, 0);  // the robot does not move: the run times out
  WaitForPose(0);
  EXPECT_EQ(pile->Depart(-0.5f), 4107);
  EXPECT_FALSE(pile->RearCheck().mEnable);
}

TEST(DepartureTarget, AutoAndFixedWays) {
  float last = 0;
  EXPECT_FLOAT_EQ(DepartureTarget("auto", 0, -0.5f, 0, 0, last), -0.8f);
  EXPECT_FLOAT_EQ(DepartureTarget("auto", 0, 1.2f, 0, 0, last), -1.2f);
  EXPECT_FLOAT_EQ(DepartureTarget("auto", 0, 0.69f, 0, 0, last), -0.8f);
  EXPECT_EQ(last, 0.0f);  // the automatic way keeps no previous target
  // 1.0 + 0.5 * (7 / 100 + 20 / 1000) = 1.045; the same spot again goes 5 mm less far.
  EXPECT_FLOAT_EQ(DepartureTarget("fixed", 1.0f, 0.3f, 20, 37, last), -1.045f);
  EXPECT_FLOAT_EQ(last, -1.045f);
  EXPECT_FLOAT_EQ(DepartureTarget("fixed", -1.0f, 0.3f, 20, 37, last), -1.04f);
  EXPECT_FLOAT_EQ(DepartureTarget("fixed", 1.0f, 0.3f, 20, 37, last), -1.045f);
  EXPECT_FLOAT_EQ(DepartureTarget("fixed", 0.5f, 0, 50, 9, last), -(0.5f + 0.5f * (0.09f + 0.05f)));
}

TEST(LogTexts, SitDownPoseAndFailedAnswers) {
  EXPECT_EQ(SitDownPoseText(0.01f, 0, 0), "Sit down receive tag pose x: [-10], y: [0], yaw: [0]");
  // A pose that is not a number is logged as it is, never converted to an integer.
  const std::string broken = SitDownPoseText(std::nanf(""), 0, 0);
  EXPECT_NE(broken.find("nan], y:"), std::string::npos) << broken;
  EXPECT_NE(SitDownPoseText(0, 0, std::numeric_limits<float>::infinity()).find("inf"), std::string::npos);
  int32_t milli = 0;
  EXPECT_TRUE(MilliOf(0.11f, &milli));
  EXPECT_EQ(milli, 110);
  EXPECT_FALSE(MilliOf(3e6f, &milli));
  EXPECT_FALSE(MilliOf(std::nanf(""), &milli));
  EXPECT_EQ(AnswerFailureText(0, "Broker"), "Dock node send data [idle] to Broker host error");
  EXPECT_EQ(AnswerFailureText(1, "Handle"), "[Dock node send data [do_charge_task] to Handle host error");
  EXPECT_EQ(AnswerFailureText(4107, "Handle"), "Dock node send data [mExitPileStatus] to Handle host error");
}

TEST(PoseWindow, VarianceTest) {
  test_doubles::FakeMotionHost host;
  dock_test::SetDockParams(host.port());
  TestPile pile;
  std::vector<float> steady(10, 0.3f), jumpy{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, broken(10, std::nanf(""));
  EXPECT_TRUE(pile.TagPoseSourceVaild(steady, 0.04f, "position_x"));
  EXPECT_EQ(steady.size(), 10u);
  EXPECT_FALSE(pile.TagPoseSourceVaild(jumpy, 0.04f, "position_x"));
  EXPECT_TRUE(jumpy.empty());
  // Samples that are not numbers give a variance that is not a number: not valid.
  EXPECT_FALSE(pile.TagPoseSourceVaild(broken, 0.04f, "position_y"));
  std::vector<float> empty;
  EXPECT_TRUE(pile.TagPoseSourceVaild(empty, 0.04f, "position_yaw"));
}

TEST(Pid, IncrementalFormAndDraws) {
  VelocityController pid(2.5f, 0, 0);
  EXPECT_FLOAT_EQ(pid.PidControl(0.4f), 1.0f);
  EXPECT_FLOAT_EQ(pid.PidControl(0.2f), 0.5f);
  pid.ParameterReset();
  EXPECT_FLOAT_EQ(pid.PidControl(-0.1f), -0.25f);
  VelocityController full(1, 0.5f, 0.25f);
  // u1 = 1*1 + 0.5*1 + 0.25*1 = 1.75; u2 = 1.75 + 1*(2-1) + 0.5*2 + 0.25*(2-2+0) = 3.75
  EXPECT_FLOAT_EQ(full.PidControl(1), 1.75f);
  EXPECT_FLOAT_EQ(full.PidControl(2), 3.75f);
  for (int k = 0; k < 2000; ++k) {
    const int r = RandomNumberGenerator::generateRandomNumber();
    ASSERT_GE(r, 1);
    ASSERT_LE(r, 50);
  }
}

}  // namespace
