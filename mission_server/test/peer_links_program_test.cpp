// The installed mission server in a private bundle against loopback fakes of the motion host, the
// docking node, the app link node and the launcher: what the service threads send and store, for
// the robot types that run them and for those that do not, and that SIGTERM ends the heartbeat.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "mission_server_process.h"
#include "shared/peer_records.h"
#include "test_doubles/fake_mission_peers.h"
#include "test_doubles/fake_motion_host.h"

using namespace std::chrono_literals;
using test_doubles::FakeAppLinkNode;
using test_doubles::FakeDockingNode;
using test_doubles::FakeLauncher;
using test_doubles::FakeMotionHost;

namespace {

constexpr uint32_t kHeartBeat = 0x31040001;
using namespace ms_process;

class PeerLinksProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, uint16_t> Ports() const {
    return {{"MOTION_PORT", host_.port()}, {"CHARGE_PORT", dock_.port()}, {"VMAP_PORT", vmap_.port()},
            {"LAUNCHER_VOS_PORT", launcher_.port()}};
  }

  FakeMotionHost host_{false};
  FakeDockingNode dock_;
  FakeAppLinkNode vmap_;
  FakeLauncher launcher_;
};

TEST_F(PeerLinksProgramTest, ServiceThreadsTalkToEveryPeerAndStopOnSigterm) {
  dock_.set_status(2);
  Server server("m41", Ports());
  ASSERT_TRUE(server.WaitListening());

  // The docking status lands in the live state (seen in the snapshot file).
  ASSERT_TRUE(Eventually([&] { return SnapshotInt("CallState", "ChargeState") == 2; }));
  EXPECT_EQ(SnapshotInt("BasicStateInfo", "OnDockState"), 1);
  EXPECT_EQ(dock_.requests(peer_code::CHARGE_STATUS)[0].from_port, 43900);
  ASSERT_TRUE(Eventually([&] { return !launcher_.received(peer_code::LAUNCHER_HEARTBEAT).empty(); }));
  EXPECT_EQ(launcher_.received(peer_code::LAUNCHER_HEARTBEAT)[0].from_port, 43902);

  // The app link node is probed; once it has answered, its reports land in PerceptionState.
  ASSERT_TRUE(Eventually([&] { return !vmap_.received(peer_code::VMAP_PROBE).empty(); }));
  EXPECT_EQ(vmap_.received(peer_code::VMAP_PROBE)[0].from_port, 43901);
  ASSERT_TRUE(Eventually([&] {
    vmap_.Report(peer_code::VMAP_REPORT_INPUT_SOURCE, 2);
    return SnapshotInt("PerceptionState", "VMapInputSource") == 2;
  }));

  ASSERT_TRUE(host_.waitFor(kHeartBeat, 10, 20s));
  const int status = server.Stop();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(status, 0);
  std::this_thread::sleep_for(1s);
  const auto beats = host_.frames(kHeartBeat);
  std::vector<double> gaps;
  for (size_t k = 1; k < beats.size(); ++k) gaps.push_back(std::chrono::duration<double>(beats[k].at - beats[k - 1].at).count());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 0.3, 0.05);
  for (const auto& beat : beats) {
    EXPECT_EQ(beat.length, 12u);
    EXPECT_EQ(beat.value, 0);
    EXPECT_EQ(beat.type, 0);
    EXPECT_LT(beat.at, ended);  // nothing after SIGTERM has ended the program
  }
}

TEST_F(PeerLinksProgramTest, RobotTypesFourAndFiveRunNoServiceThreads) {
  for (const char* model : {"m27qv", "m41v"}) {
    host_.clear();
    dock_.peer().clear();
    Server server(model, Ports());
    ASSERT_TRUE(server.WaitListening()) << model;
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(host_.count(kHeartBeat), 0u) << model;
    EXPECT_TRUE(dock_.requests().empty()) << model;
    EXPECT_TRUE(vmap_.received().empty()) << model;
    EXPECT_TRUE(launcher_.received().empty()) << model;
    EXPECT_EQ(server.Stop(), 0) << model;
  }
}

}  // namespace
