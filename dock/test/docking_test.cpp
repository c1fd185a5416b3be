// Docking, charging and leaving with both pile variants, against a real ROS master, the fake
// motion host, a fake post locator, a fake networked pile on loopback and the current publishers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <geometry_msgs/Twist.h>
#include <sensor_msgs/PointCloud2.h>

#include "dock_fakes.h"
#include "dock_link.h"
#include "dock_node/charging_piles.h"
#include "test_doubles/fake_motion_host.h"
#include "test_doubles/scan_generators.h"
#include "test_params.h"
#include "test_pile.h"

using namespace std::chrono_literals;
using namespace dock_test;

namespace {

class DockingTest : public ::testing::Test {
 protected:
  void Make(const std::string& type, const std::string& reportMethod = "auto_reset", int postureTimes = 2,
            float x = 1.0f, float y = 0.3f) {
    SetDockParams(host.port());
    ros::NodeHandle p("~");
    p.setParam("charge_pile_ip", std::string("127.0.0.1"));
    p.setParam("charge_pile_port", static_cast<int>(fakePile.port()));
    p.setParam("local_charge_pile_port", FreeUdpPort());
    p.setParam("report_error_code_method", reportMethod);
    p.setParam("adjust_posture_times", postureTimes);
    p.setParam("no_Current_detected_countermeasures", countermeasure);
    locator.Set(x, y, 0.1f);  // by default far from the posts: the self test leaves the node idle
    std::this_thread::sleep_for(300ms);
    pile = MakeChargingPile(type);
    pile->SetTimings(FastTimings());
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
  void SetUp() override {
    for (const char* topic : {"/cmd_vel", "/cmd_vel_corrected"})
      velSubs.push_back(nh.subscribe<geometry_msgs::Twist>(
          topic, 100, boost::function<void(const geometry_msgs::TwistConstPtr&)>([this](const geometry_msgs::TwistConstPtr& t) {
            std::lock_guard<std::mutex> lock(twistMutex);
            twists.push_back(*t);
          })));
  }
  std::vector<geometry_msgs::Twist> Twists() {
    std::lock_guard<std::mutex> lock(twistMutex);
    return twists;
  }
  // Stops the node as main does on SIGINT/SIGTERM: within 2 s, with a zero velocity last and no
  // motion command after the stop.
  void ExpectStopsAtOnce() {
    const auto stopAt = std::chrono::steady_clock::now();
    pile.reset();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    EXPECT_LT(took, 2.0);
    std::this_thread::sleep_for(500ms);
    for (const auto& f : host.frames())
      if (f.at > stopAt + 50ms) EXPECT_EQ(f.code, RobotCommander::HEART_BEAT) << std::hex << f.code;
    const auto t = Twists();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().linear.x, 0.0);
    EXPECT_EQ(t.back().linear.y, 0.0);
    EXPECT_EQ(t.back().angular.z, 0.0);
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
  // Docks, then leaves with an obstacle 0.3 m behind the robot, which has not moved yet.
  void LeaveTowardsAnObstacle() {
    Make("none", "report");
    Start();
    DockToCharging();
    clouds = std::make_unique<RearObstacle>();
    EXPECT_EQ(link->Ask(peer_code::CHARGE, 0), 2);
    ASSERT_TRUE(WaitStatus(*pile, dock_status::DO_OVER_CHARGE_TASK, 10s));
    locator.Set(0.3f, 0.001f, 0.001f);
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
  std::string countermeasure = "stand_down";
  std::unique_ptr<RearObstacle> clouds;
  ros::NodeHandle nh;
  std::vector<ros::Subscriber> velSubs;
  std::mutex twistMutex;
  std::vector<geometry_msgs::Twist> twists;
};

TEST_F(DockingTest, StopDuringTheApproach) {
  Make("none");
  Start();
  locator.Set(0.5f, 0.05f, 0.05f);
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
  bool moving = false;
  for (int k = 0; k < 300 && !moving; ++k) {
    std::this_thread::sleep_for(100ms);
    const auto t = Twists();
    moving = !t.empty() && t.back().linear.x != 0.0;
  }
  ASSERT_TRUE(moving);
  ExpectStopsAtOnce();
}

TEST_F(DockingTest, StopWhileWaitingForTheRobot) {
  Make("none");
  Start();
  locator.Set(0.5f, 0.05f, 0.05f);
  host.setAnswering(false);  // the stand-up is never confirmed: 15 s of waits and retries
  host.clear();
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
  ASSERT_TRUE(host.waitFor(motion_code::STAND_UP_DOWN, 1, 10s));
  std::this_thread::sleep_for(500ms);
  ExpectStopsAtOnce();
}

TEST_F(DockingTest, StopWhileThePileDoesNotAnswer) {
  fakePile.mMode = FakePile::Mode::kSilent;  // each electrode command waits 3 s for its answer
  Make("Net");
  Start();
  locator.Set(0.5f, 0.05f, 0.05f);
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
  for (int k = 0; k < 300 && fakePile.mLowers == 0; ++k) std::this_thread::sleep_for(50ms);
  ASSERT_GE(fakePile.mLowers, 1);
  std::this_thread::sleep_for(500ms);
  ExpectStopsAtOnce();
  EXPECT_EQ(fakePile.mLowers, 1);
}

TEST_F(DockingTest, StopWhileLeavingBehindAnObstacle) {
  LeaveTowardsAnObstacle();
  for (int k = 0; k < 200 && !pile->RearCheck().mIsObstacle; ++k) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pile->RearCheck().mIsObstacle);
  std::this_thread::sleep_for(1500ms);  // inside the 10 s wait for the obstacle to go
  ExpectStopsAtOnce();
}

// The node restarts while the robot lies on the pile: the self test finds where it is.
TEST_F(DockingTest, SelfTestAfterARestartOnThePile) {
  struct Case {
    float x, y;
    bool current;
    int status, error;
  };
  for (const Case c : {Case{0.01f, 0.01f, true, dock_status::CHARGING, 0},
                       Case{-0.03f, 0.2f, false, dock_status::PILE_ERROR, 0},
                       Case{0.05f, 0.1f, false, dock_status::ERROR, dock_error::NOCHARGEPLUG}}) {
    charge.mCharging = c.current;
    Make("none", "report", 2, c.x, c.y);
    const int closes = locator.mCloses;
    pile->StartThreads();
    EXPECT_TRUE(WaitStatus(*pile, c.status, 20s)) << c.x;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pile->Status(), c.status) << c.x;
    EXPECT_EQ(pile->DoChargeTaskRet(), c.error) << c.x;
    EXPECT_EQ(pile->PendingCommand(), 1) << c.x;  // begin_charge: the current is watched from now on
    EXPECT_EQ(locator.mCloses - closes, 1) << c.x;  // switched off once before it was switched on
    int reported = -1;
    EXPECT_TRUE(pile->ReportedStatus(reported));
    EXPECT_EQ(reported, c.error ? c.error : c.status);
    pile.reset();
  }
}

// No current after sitting down, with a countermeasure other than "stand_down": the robot steps
// back off the pile, lies down and reports 4106.
TEST_F(DockingTest, NoCurrentStepsBackAndReports4106) {
  countermeasure = "step_back";
  Make("none", "report", 1);
  Start();
  locator.Set(0.01f, 0.01f, 0.01f);
  EXPECT_EQ(link->Ask(peer_code::CHARGE, 1), 0);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::ERROR, 60s));
  locator.Set(-0.8f, 0.001f, 0.001f);  // the departure walks the robot back 0.8 m
  for (int k = 0; k < 600 && pile->ExitPileStatus() != 1; ++k) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pile->ExitPileStatus(), 1);
  EXPECT_EQ(pile->DoChargeTaskRet(), dock_error::NOCHARGEPLUG_STEP_BACK);
  for (int k = 0; k < 300 && host.basicState() != RobotCommander::kLyingDown; ++k) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.basicState(), RobotCommander::kLyingDown);
  EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 4106);
  EXPECT_TRUE(listener.WaitFor(4106, 0xA50A, 5s));
  EXPECT_GE(host.count(RobotCommander::WIDE_WALK), 1u);  // narrow walk after the departure
}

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
  EXPECT_EQ(fakePile.mRaises, 4);  // RisingElectrode with 3 tries four times (answer wait shortened)
  EXPECT_EQ(fakePile.mLowers, 2);
  EXPECT_EQ(link->Ask(peer_code::CHARGE_STATUS, 0), 4103);
  EXPECT_TRUE(listener.WaitFor(4103, 0xA507, 5s));
}

TEST_F(DockingTest, ObstacleBehindFailsTheDeparture) {
  LeaveTowardsAnObstacle();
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
  pile->SetTimings(ChargeManager::Timings());  // the shipped 3 s wait for an answer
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
