// The approach controller against a fake post locator, the fake motion host and obstacle clouds,
// over a real ROS master.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/Twist.h>

#include "test_doubles/fake_motion_host.h"
#include "test_doubles/scan_generators.h"
#include "dock_fakes.h"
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
};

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
