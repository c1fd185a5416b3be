// The installed mission server in a private bundle, driven by operator frames, against the
// locomotion simulator under a real master: operator frame, tree, motion frame, mirrored state,
// reply.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "mission_server_process.h"
#include "operator_client.h"
#include "test_doubles/locomotion_sim.h"

using namespace std::chrono_literals;
using namespace ms_process;
using test_doubles::LocomotionSim;
using test_doubles::MotionFrame;

namespace {

constexpr uint32_t kStandUpDown = 0x31010202;
constexpr uint32_t kPose = 0x31010B07;

class MotionProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>("m41", std::map<std::string, uint16_t>{{"MOTION_PORT", sim_.port()}});
    ASSERT_TRUE(server_->WaitListening());
  }
  void TearDown() override { EXPECT_EQ(server_->Stop(), 0); }

  // One request and its reply's XML.
  std::string Ask(OperatorClient& client, int type, int command, const std::string& items = "") {
    const uint16_t id = ++id_;
    EXPECT_TRUE(client.Send(OperatorClient::Xml(type, command, items), id));
    uint16_t got = 0;
    std::string reply = client.Reply(&got);
    EXPECT_EQ(got, id);
    return reply;
  }
  // The robot's state has reached the server's mirror (seen through a state report).
  bool Reported(OperatorClient& client, int32_t motion) {
    return Eventually([&] { return OperatorClient::Field(Ask(client, 1001, 2), "MotionState") == std::to_string(motion); });
  }

  // The simulator's streams reach the server's mirror (its battery level is not the default 0).
  bool Ready(OperatorClient& client) {
    const bool seen = Eventually([&] { return OperatorClient::Field(Ask(client, 1001, 2), "Electricity") == "80"; });
    std::this_thread::sleep_for(300ms);
    return seen;
  }

  LocomotionSim sim_;
  std::unique_ptr<Server> server_;
  uint16_t id_ = 0;
};

TEST_F(MotionProgramTest, StandUpVelocityAndPoseThroughTheOperatorLink) {
  OperatorClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(Ready(client));

  // The robot never answers: the stand-up is sent ten times about 0.5 s apart and fails (0xA321).
  sim_.setResponding(false);
  std::string reply = Ask(client, 2, 11);
  EXPECT_EQ(OperatorClient::Field(reply, "ErrorCode"), std::to_string(0xA321)) << reply;
  const auto frames = sim_.frames(kStandUpDown);
  ASSERT_EQ(frames.size(), 10u);
  std::vector<double> gaps;
  for (size_t k = 1; k < frames.size(); ++k) gaps.push_back(std::chrono::duration<double>(frames[k].at - frames[k - 1].at).count());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 0.5, 0.1);
  EXPECT_GE(gaps.front(), 0.45);

  // Answering: stand up and force mode bring it to standing, ErrorCode 0.
  sim_.setResponding(true);
  reply = Ask(client, 2, 11);
  EXPECT_EQ(OperatorClient::Field(reply, "ErrorCode"), "0") << reply;
  EXPECT_EQ(sim_.motionState(), 3);
  ASSERT_TRUE(Reported(client, 3));

  // Backward 0.3: linear x -0.3 as float32; a negative speed takes the default 0.5; "nan" is
  // refused with ErrorCode 1 and publishes nothing.
  ASSERT_TRUE(Eventually([&] {
    Ask(client, 2, 7);  // MotionControlOver: zero velocity, until the subscription is connected
    return !sim_.velocities().empty();
  }));
  std::this_thread::sleep_for(200ms);
  sim_.clear();
  reply = Ask(client, 2, 2, "<Items><Speed>0.3</Speed></Items>");
  EXPECT_EQ(OperatorClient::Field(reply, "ErrorCode"), "0") << reply;
  reply = Ask(client, 2, 2, "<Items><Speed>-4</Speed></Items>");
  reply = Ask(client, 2, 1, "<Items><Speed>nan</Speed></Items>");
  EXPECT_EQ(OperatorClient::Field(reply, "ErrorCode"), "1") << reply;
  ASSERT_TRUE(sim_.waitForVelocities(2, 5s));
  std::this_thread::sleep_for(300ms);
  const auto velocities = sim_.velocities();
  ASSERT_EQ(velocities.size(), 2u);
  EXPECT_EQ(velocities[0].x, static_cast<double>(-0.3f));
  EXPECT_EQ(velocities[1].x, -0.5);

  // A pose: the 40-byte frame with the values x1000 and the rate.
  reply = Ask(client, 2, 18,
              "<Items><PoseRoll>0.05</PoseRoll><PosePitch>0</PosePitch><PoseYaw>-0.1</PoseYaw><Rate>2</Rate></Items>");
  ASSERT_TRUE(sim_.waitFor(kPose, 1, 5s)) << reply;
  const MotionFrame pose = sim_.frames(kPose).front();
  EXPECT_EQ(pose.length, 40u);
  EXPECT_EQ(pose.ints, std::vector<int32_t>({50, 0, -100, 0, 0, 0, 2}));
}

// Two operators standing the robot up at once while it never answers: each run sends its own
// ten commands and fails with its own code.
TEST_F(MotionProgramTest, TwoConnectionsEachGetTheirOwnBudget) {
  OperatorClient a(server_->port());
  OperatorClient b(server_->port());
  ASSERT_TRUE(Ready(a));
  sim_.setResponding(false);
  sim_.clear();
  ASSERT_TRUE(a.Send(OperatorClient::Xml(2, 11), 101));
  ASSERT_TRUE(b.Send(OperatorClient::Xml(2, 11), 102));
  const std::string reply_a = a.Reply();
  const std::string reply_b = b.Reply();
  EXPECT_EQ(OperatorClient::Field(reply_a, "ErrorCode"), std::to_string(0xA321)) << reply_a;
  EXPECT_EQ(OperatorClient::Field(reply_b, "ErrorCode"), std::to_string(0xA321)) << reply_b;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim_.count(kStandUpDown), 20u);
}

}  // namespace
