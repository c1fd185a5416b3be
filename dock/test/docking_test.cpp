// Docking, charging and leaving with both pile variants, against a real ROS master, the fake
// motion host, a fake post locator, a fake networked pile on loopback and the current publishers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <sensor_msgs/PointCloud2.h>

#include "dock_fakes.h"
#include "dock_link.h"
#include "dock_node/charging_piles.h"
#include "test_doubles/fake_motion_host.h"
#include "test_doubles/scan_generators.h"
#include "test_params.h"

using namespace std::chrono_literals;
using namespace dock_test;

namespace {

class DockingTest : public ::testing::Test {
 protected:
  void Make(const std::string& type, const std::string& reportMethod = "auto_reset", int postureTimes = 2) {
    SetDockParams(host.port());
    ros::NodeHandle p("~");
    p.setParam("charge_pile_ip", std::string("127.0.0.1"));
    p.setParam("charge_pile_port", static_cast<int>(fakePile.port()));
    p.setParam("local_charge_pile_port", FreeUdpPort());
    p.setParam("report_error_code_method", reportMethod);
    p.setParam("adjust_posture_times", postureTimes);
    locator.Set(1.0f, 0.3f, 0.1f);  // far from the posts: the self test leaves the node idle
    std::this_thread::sleep_for(300ms);
    pile = MakeChargingPile(type);
  }
  void Start() {
    pile->StartThreads();
    ASSERT_GE(pile->BrokerSocket(), 0);
    link.reset(new LinkClient(BoundPort(pile->BrokerSocket())));
    ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 20s));
    for (int k = 0; k < 200 && locator.mOpens == 0; ++k) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1500ms);
  }
  // Current flows once the robot has sat down on the pile (soft stop, then lying).
  void CurrentAfterSitDown() {
    watcher = std::thread([this] {
      if (host.waitFor(RobotCommander::E_STOP, 1, 120s)) charge.mCharging = true;
    });
  }
  void TearDown() override {
    if (watcher.joinable()) watcher.join();
    pile.reset();
  }
  // Docks from a pose near the posts to charging.
  void DockToCharging() {
    locator.Set(0.01f, 0.01f, 0.01f);
    CurrentAfterSitDown();
    EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
    ASSERT_TRUE(WaitStatus(*pile, dock_status::CHARGING, 150s));
    EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 2);
    EXPECT_TRUE(listener.WaitFor(2, 0x2502, 5s));
    EXPECT_EQ(host.basicState(), RobotCommander::kLyingDown);
  }
  void Leave() {
    EXPECT_EQ(link->Ask(peer_code::CHARGE, 0), 2);
    ASSERT_TRUE(WaitStatus(*pile, dock_status::DO_OVER_CHARGE_TASK, 10s));
    charge.mCharging = false;
    locator.Set(-0.8f, 0.001f, 0.001f);  // the robot has walked back 0.8 m
  }

  test_doubles::FakeMotionHost host;
  FakeLocator locator;
  ChargePublisher charge;
  FakePile fakePile;
  StatusListener listener;
  std::unique_ptr<ChargeManager> pile;
  std::unique_ptr<LinkClient> link;
  std::thread watcher;
};

TEST_F(DockingTest, NetworkedPileDocksChargesAndLeaves) {
  Make("Net");
  Start();
  DockToCharging();
  EXPECT_GE(fakePile.mRaises, 1);
  EXPECT_GE(fakePile.mLowers, 1);
  const int lowers = fakePile.mLowers;
  Leave();
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 120s));
  EXPECT_GT(fakePile.mLowers, lowers);  // the stick came down before leaving
  EXPECT_TRUE(listener.WaitFor(0, 0x2500, 5s));
}

TEST_F(DockingTest, PileWithoutLinkDocksChargesAndLeaves) {
  Make("none");
  Start();
  DockToCharging();
  EXPECT_EQ(fakePile.mRaises + fakePile.mLowers, 0);
  Leave();
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 120s));
  EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 0);
}

TEST_F(DockingTest, SilentPileAndNoCurrentEndInNoChargePlug) {
  fakePile.mMode = FakePile::Mode::kSilent;
  Make("Net", "report", 1);
  Start();
  locator.Set(0.01f, 0.01f, 0.01f);
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::ERROR, 150s));
  EXPECT_EQ(pile->DoChargeTaskRet(), dock_error::NOCHARGEPLUG);
  EXPECT_EQ(fakePile.mRaises, 4);  // RisingElectrode with 3 tries four times
  EXPECT_EQ(fakePile.mLowers, 2);
  EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 4103);
  EXPECT_TRUE(listener.WaitFor(4103, 0xA507, 5s));
}

TEST_F(DockingTest, ObstacleBehindFailsTheDeparture) {
  Make("none", "report");
  Start();
  DockToCharging();
  auto clouds = std::make_unique<RearObstacle>();
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 0), 2);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::DO_OVER_CHARGE_TASK, 10s));
  locator.Set(0.3f, 0.001f, 0.001f);
  const bool failed = WaitStatus(*pile, dock_status::ERROR, 120s);
  clouds.reset();
  ASSERT_TRUE(failed);
  EXPECT_EQ(pile->ExitPileStatus(), dock_error::EXIT_PILE_FAILED);
  EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 4107);
  EXPECT_TRUE(listener.WaitFor(4107, 0xA50B, 5s));
}

// The pile link by itself: answers, silence, late and wrong answers, the ping check.
TEST_F(DockingTest, ElectrodeAnswersAndPing) {
  Make("Net");
  auto& net = dynamic_cast<NetChargingPile&>(*pile);
  EXPECT_TRUE(net.RisingElectrode(0));
  EXPECT_TRUE(net.FallingElectrode(1));
  fakePile.mMode = FakePile::Mode::kWrongCode;
  EXPECT_FALSE(net.RisingElectrode(0));
  fakePile.mMode = FakePile::Mode::kSilent;
  EXPECT_FALSE(net.FallingElectrode(1));
  fakePile.mMode = FakePile::Mode::kLate;
  EXPECT_FALSE(net.RisingElectrode(0));
  std::this_thread::sleep_for(1s);  // the late answer arrives, and ends the next wait as stray
  fakePile.mMode = FakePile::Mode::kAnswer;

  // An answer from another address does not count.
  const uint16_t pilePort = BoundPort(net.PileSocket());
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pilePort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::string answer = FakePile::Record(0xCC);
  while (net.ReceiveElctrodeReply(0, 200000, 0xCC)) {  // drain what the late answer left
  }
  sendto(other, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  EXPECT_FALSE(net.ReceiveElctrodeReply(1, 0, 0xCC));
  close(other);
  EXPECT_TRUE(net.RisingElectrode(0));

  std::string good = "127.0.0.1";
  EXPECT_TRUE(net.isConnected(good));
  std::string injected = "127.0.0.1; touch /tmp/dock-ping-injected";
  EXPECT_FALSE(net.isConnected(injected));
  struct stat st;
  EXPECT_NE(stat("/tmp/dock-ping-injected", &st), 0);
  std::string empty;
  EXPECT_FALSE(net.isConnected(empty));
}

}  // namespace

namespace {

// A stand-in for ping, first on PATH: records its arguments and reports no reply.
class SilentPing {
 public:
  SilentPing() {
    char dir[] = "/tmp/dock-ping-XXXXXX";
    mDir = mkdtemp(dir);
    mArgs = mDir + "/args";
    const std::string script = mDir + "/ping";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << mArgs
                          << "\necho '1 packets transmitted, 0 received, 100% packet loss'\nexit 1\n";
    chmod(script.c_str(), 0755);
    mOldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (mDir + ":" + mOldPath).c_str(), 1);
  }
  ~SilentPing() { setenv("PATH", mOldPath.c_str(), 1); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(mArgs);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string mDir, mArgs, mOldPath;
};

TEST_F(DockingTest, UnreachablePileStopsTheDocking) {
  SilentPing ping;
  Make("Net", "report");
  Start();
  locator.Set(0.01f, 0.01f, 0.01f);
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::ERROR, 60s));
  EXPECT_EQ(pile->DoChargeTaskRet(), dock_error::STACKDISCONNECT);
  EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 4104);
  EXPECT_TRUE(listener.WaitFor(4104, 0xA508, 5s));
  const auto calls = ping.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c, "-c 1 -W 1 127.0.0.1");
  EXPECT_EQ(fakePile.mRaises, 0);  // stopped before the sit-down
}

}  // namespace
