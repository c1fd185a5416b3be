// The service-call nodes with the real registry workers: the peer link against loopback fakes of
// the docking node, the app link node and the launcher, the ROS side against a real master and
// fake map services, the LED link on a pty, and the snapshot directory of a private bundle.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <gtest/gtest.h>
#include <ros/ros.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/call_worker.h"
#include "mission_server/bridge/map_worker.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/bridge/serial_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/timer_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/call_event.h"
#include "mission_server/tasks/check_status.h"
#include "shared/bundle_paths.h"
#include "test_doubles/fake_mission_peers.h"
#include "test_doubles/fake_nav_stack.h"

using BT::NodeStatus;
using namespace std::chrono_literals;
using test_doubles::FakeAppLinkNode;
using test_doubles::FakeDockingNode;
using test_doubles::FakeLauncher;
namespace fs = std::filesystem;

namespace {

// The configuration set with the fakes' endpoints and the pty as LED device, then the registry.
struct Registry {
  // Order matters: the override file has to be on disk before the TomlWorker is built, and the
  // workers read their ports and the LED device from that configuration.
  Registry(const std::string& led_device, uint16_t dock, uint16_t vmap, uint16_t launcher) {
    // LOCAL_PORT gets the first of three consecutive free ports; a negative result means that no
    // such run was found.
    const int base = ConfTree::FreeUdpPortTriple();
    if (base < 0) throw std::runtime_error("no three free UDP ports in a row");
    ConfTree::Write(conf.tree.override_dir() + "config.toml",
                    "LOCAL_IP = \"127.0.0.1\"\nLOCAL_PORT = " + std::to_string(base) +
                        "\nCHARGE_IP = \"127.0.0.1\"\nCHARGE_PORT = " + std::to_string(dock) +
                        "\nVMAP_IP = \"127.0.0.1\"\nVMAP_PORT = " + std::to_string(vmap) +
                        "\nLAUNCHER_VOS_IP = \"127.0.0.1\"\nLAUNCHER_VOS_PORT = " + std::to_string(launcher) +
                        "\nLED_SERIAL = \"" + led_device + "\"\n");
    // The old store was built on a raw pointer to the old configuration, so it goes before that
    // configuration is replaced.
    conf.store.reset();
    conf.config = std::make_unique<TomlWorker>("m41", conf.tree.program_dir());
    conf.store = std::make_unique<DataWorker>(conf.config.get());
    DoingWorker::toml_worker_ = conf.config.get();
    DoingWorker::data_worker_ = conf.store.get();
    DoingWorker::logger_ = &logger;
    ros = std::make_unique<ROSWorker>(conf.config.get(), conf.store.get());
    maps = std::make_unique<MapWorker>(conf.config.get(), conf.store.get());
    peers = std::make_unique<CallWorker>(conf.config.get(), conf.store.get());
    led = std::make_unique<SerialWorker>(conf.config.get(), conf.store.get());
    DoingWorker::ros_worker_ = ros.get();
    DoingWorker::map_worker_ = maps.get();
    DoingWorker::call_worker_ = peers.get();
    DoingWorker::serial_worker_ = led.get();
  }
  // Clears the static worker pointers while their targets still exist; the members are destroyed
  // only after this body, in reverse order of declaration.
  ~Registry() {
    DoingWorker::serial_worker_ = nullptr;
    DoingWorker::call_worker_ = nullptr;
    DoingWorker::map_worker_ = nullptr;
    DoingWorker::ros_worker_ = nullptr;
    DoingWorker::logger_ = nullptr;
  }
  // Declared first and so destroyed last: the workers below hold raw pointers to its configuration
  // and store.
  BridgeConf conf;  // replaced above by the set with the fakes
  ZtLogger logger{"BtDoing"};
  std::unique_ptr<ROSWorker> ros;
  std::unique_ptr<MapWorker> maps;
  std::unique_ptr<CallWorker> peers;
  std::unique_ptr<SerialWorker> led;
};

// Gives each test its own fakes, pty and registry, with the service-call nodes registered in a
// factory. Tests steer the nodes through store values and the behaviour of the fakes, then read
// the outcome from the node status, the error codes in the store and the requests the fakes
// recorded.
class CallEventTest : public ::testing::Test {
 protected:
  // The fakes are members declared earlier, so their ports are known when the registry writes its
  // configuration. The LED worker gets the slave's device name, and the test reads what it wrote
  // from the master. Holding slave_ open keeps reads on the master from failing while no worker
  // has the device open.
  CallEventTest() {
    char name[256] = {0};
    openpty(&master_, &slave_, name, nullptr, nullptr);
    registry_ = std::make_unique<Registry>(name, dock_.port(), vmap_.port(), launcher_.port());
    events_ = std::make_unique<CallEvent>(&factory_);
  }
  // Threads go first, as they use the registry and the fakes. Each thread put into threads_ must
  // return once run_loop is false, or the join hangs. The flag is static, so it is set back to
  // true for the next test.
  ~CallEventTest() override {
    CleanHandler::run_loop = false;
    for (std::thread& t : threads_) t.join();
    CleanHandler::run_loop = true;
    checks_.reset();
    events_.reset();
    registry_.reset();
    close(master_);
    close(slave_);
  }
  // Builds a new tree and blackboard for each call. Nothing kept inside a node instance survives
  // from one tick to the next, so a retry count that continues over several calls has to live
  // outside the tree. With a request given, the port is mapped to the blackboard entry of the same
  // name.
  NodeStatus Tick(const std::string& node, std::shared_ptr<Common::ExecData> exec = nullptr) {
    auto board = BT::Blackboard::create();
    if (exec) board->set("exec", exec);
    BT::Tree tree = factory_.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\"><" + node +
            (exec ? " exec=\"{exec}\"" : "") + "/></BehaviorTree></root>",
        board);
    return tree.tickOnce();
  }
  // Trees of the shipped navigation file (the first is run, the others are the subtrees it uses),
  // run to the end with the status checks registered too.
  NodeStatus RunShippedTree(const std::vector<std::string>& ids) {
    // Made on first use and only once, since the factory throws when a node name is registered
    // twice.
    if (!checks_) checks_ = std::make_unique<CheckStatus>(&factory_);
    const std::string text = ConfTree::Read(MS_XML_DIR "/navigation.xml");
    std::string trees;
    for (const std::string& id : ids) {
      // The closing quote is part of the search, so an ID does not match a longer one that begins
      // with the same words. The end tag is searched from there on.
      const size_t begin = text.find("<BehaviorTree ID=\"" + id + "\"");
      const size_t end = text.find("</BehaviorTree>", begin);
      // A finished run answers SUCCESS or FAILURE, so IDLE makes a tree missing from the file show
      // up as a failed expectation.
      if (begin == std::string::npos || end == std::string::npos) return NodeStatus::IDLE;
      trees += text.substr(begin, end + std::strlen("</BehaviorTree>") - begin);
    }
    BT::Tree run = factory_.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"" + ids.front() + "\">" + trees + "</root>",
        BT::Blackboard::create());
    return run.tickWhileRunning(std::chrono::milliseconds(10));
  }
  // Ticks until the node answers other than RUNNING; the RUNNING answers are counted.
  NodeStatus TickToEnd(const std::string& node, int* running) {
    *running = 0;
    // A node that answers RUNNING three times and then FAILURE gives a count of 3 after four
    // ticks. The bound of 50 turns an endless wait into a returned RUNNING, which the tests'
    // expectations reject.
    NodeStatus status;
    while ((status = Tick(node)) == NodeStatus::RUNNING && *running < 50) ++*running;
    return status;
  }
  void Set(const char* group, const char* key, int32_t value) { Store().UpdateData(group, key, value); }
  int I(const char* group, const char* key) { return Store().GetData(group, key).i; }
  DataWorker& Store() { return *registry_->conf.store; }
  // Listens for the whole time even after bytes have arrived. Surplus bytes are therefore caught,
  // and an empty result means that nothing was sent within the wait. Polling in slices of 50 ms
  // lets the loop notice its deadline.
  std::string LedBytes(std::chrono::milliseconds wait) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{master_, POLLIN, 0};
      char buffer[64];
      if (poll(&ready, 1, 50) > 0) {
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
      }
    }
    return bytes;
  }

  // Declared before the registry so that they exist when it is built and are still there when it
  // is destroyed.
  FakeDockingNode dock_;
  FakeAppLinkNode vmap_;
  FakeLauncher launcher_;
  int master_ = -1, slave_ = -1;
  std::unique_ptr<Registry> registry_;
  BT::BehaviorTreeFactory factory_;
  std::unique_ptr<CallEvent> events_;
  std::unique_ptr<CheckStatus> checks_;
  std::vector<std::thread> threads_;
  // The process id keeps simultaneous runs apart. The directory is not created here, which the
  // test with the missing LED device relies on.
  const std::string conf_outside_ = "/tmp/ms-call-event-" + std::to_string(getpid());
};

// Four attempts in all: three end in RUNNING and the fourth in FAILURE, so the docking node sees
// four more requests than before. Value 1 asks for docking and 0 for leaving, each with its own
// error code, written both to Tasking and to the group of the request.
TEST_F(CallEventTest, AnUnansweredDockingRequestFailsWithItsCodeAfterThreeRetries) {
  const struct {
    const char* node;
    int code;
    int value;
  } cases[] = {{"CallGoCharge", 0xA344, 1}, {"CallExitCharge", 0xA342, 0}};
  for (const auto& c : cases) {
    dock_.set_mode(FakeDockingNode::Mode::kSilent);
    // The fake keeps its requests across the cases, so each case counts from where it started.
    const size_t before = dock_.requests(peer_code::CHARGE).size();
    const auto start = std::chrono::steady_clock::now();
    int running = 0;
    EXPECT_EQ(TickToEnd(c.node, &running), NodeStatus::FAILURE) << c.node;
    EXPECT_EQ(running, 3) << c.node;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s) << c.node;
    EXPECT_EQ(I("Tasking", "ErrorStatus"), c.code) << c.node;
    EXPECT_EQ(I(c.value == 1 ? "GoCharge" : "ExitCharge", "ErrorCode"), c.code) << c.node;
    EXPECT_EQ(dock_.requests(peer_code::CHARGE).size(), before + 4) << c.node;
    // The spent budget is whole again: an answering docking node succeeds at once.
    dock_.set_mode(FakeDockingNode::Mode::kAnswer);
    EXPECT_EQ(Tick(c.node), NodeStatus::SUCCESS) << c.node;
    EXPECT_EQ(dock_.requests(peer_code::CHARGE).back().record.value, c.value);
  }
}

TEST_F(CallEventTest, ASilentDockingNodeFailsTheDockingRequestInTimeWhileItIsPolled) {
  // The poller meets silence each second under the docking socket's lock and polls again at once;
  // the request's attempts still get the socket, so the four of them end within seconds.
  dock_.set_mode(FakeDockingNode::Mode::kSilent);
  threads_.emplace_back(&CallWorker::CallChargeState, registry_->peers.get());
  // Two status requests show that the poller is already going round its loop, so the docking
  // attempts measured next really compete with it for the socket.
  ASSERT_TRUE(test_doubles::WaitFor([&] { return dock_.requests(peer_code::CHARGE_STATUS).size() >= 2; }));
  const auto start = std::chrono::steady_clock::now();
  int running = 0;
  EXPECT_EQ(TickToEnd("CallGoCharge", &running), NodeStatus::FAILURE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // four attempts of up to 2 s each
  EXPECT_EQ(running, 3);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA344);
}

TEST_F(CallEventTest, ADockingStatusNeverReceivedIsAwaitedNotReadAsIdle) {
  // No status yet would read as idle: leaving the pile would pass at once and docking would fail as
  // cleared. It is waited for within the silence bound instead, then the node fails with its code;
  // a status that comes in the meantime is judged as usual.
  const struct {
    const char* node;
    int first_status;  // written 1 s into the wait; -1 never
    NodeStatus status;
    int code;
  } cases[] = {
      {"ExitChargeStatus", -1, NodeStatus::FAILURE, 0xA343},
      {"GoChargeStatus", -1, NodeStatus::FAILURE, 0xA345},
      {"GoChargeStatus", 2, NodeStatus::SUCCESS, 0},  // first status written from here on
  };
  // An age of -1 ms means never written. The order of the cases depends on it: only the last one
  // writes a status, after which this starting condition is gone for good.
  ASSERT_EQ(Store().AgeOf("CallState", "ChargeState"), -1ms);
  for (const auto& c : cases) {
    Set("Tasking", "ErrorStatus", 0);
    std::thread first([&] {
      std::this_thread::sleep_for(1s);
      if (c.first_status >= 0) Store().UpdateData("CallState", "ChargeState", static_cast<uint32_t>(c.first_status));
    });
    const auto start = std::chrono::steady_clock::now();
    int running = 0;
    EXPECT_EQ(TickToEnd(c.node, &running), c.status) << c.node << " " << c.first_status;
    // Joined within the pass because the thread refers to the current case. It also keeps a late
    // write from reaching the next one.
    first.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 14s) << c.node;
    // At least one RUNNING shows that the node waited instead of judging the missing status at
    // once.
    if (c.first_status < 0) EXPECT_GE(running, 1) << c.node;
    EXPECT_EQ(I("Tasking", "ErrorStatus"), c.code) << c.node << " " << c.first_status;
  }
}

// Each row is a single tick on a status just written, so the answer comes from the state and not
// from its age. State 0 shows the difference between the nodes: it ends leaving with SUCCESS but
// docking with 0xA345.
TEST_F(CallEventTest, DockingProgressByTheReportedState) {
  const struct {
    const char* node;
    uint32_t state;
    NodeStatus status;
    int code;  // Tasking/ErrorStatus afterwards
  } cases[] = {
      {"GoChargeStatus", 2, NodeStatus::SUCCESS, 0},      {"GoChargeStatus", 1, NodeStatus::RUNNING, 0},
      {"GoChargeStatus", 4, NodeStatus::RUNNING, 0},      {"GoChargeStatus", 0, NodeStatus::FAILURE, 0xA345},
      {"GoChargeStatus", 4096, NodeStatus::FAILURE, 0xA345},
      {"GoChargeStatus", 5, NodeStatus::FAILURE, 0xA345},  // cable detected: docking refused
      {"ExitChargeStatus", 0, NodeStatus::SUCCESS, 0},    {"ExitChargeStatus", 3, NodeStatus::RUNNING, 0},
      {"ExitChargeStatus", 4107, NodeStatus::FAILURE, 0xA343},
  };
  for (const auto& c : cases) {
    // Cleared for each row, as a row expecting 0 would otherwise find the code of an earlier
    // failure.
    Set("Tasking", "ErrorStatus", 0);
    Store().UpdateData("CallState", "ChargeState", c.state);
    EXPECT_EQ(Tick(c.node), c.status) << c.node << " " << c.state;
    EXPECT_EQ(I("Tasking", "ErrorStatus"), c.code) << c.node << " " << c.state;
  }
  // Leaving that does not begin (still charging) fails after three checks.
  Set("Tasking", "ErrorStatus", 0);
  int running = 0;
  Store().UpdateData("CallState", "ChargeState", uint32_t{2});
  // Writes the same state again each second for about eight seconds. Without it the status would
  // grow old, and the node could fail for silence instead of for leaving that never began. The
  // run_loop test lets the thread end early at a stop.
  std::thread refresh([&] {
    for (int k = 0; k < 8 && CleanHandler::run_loop; ++k, std::this_thread::sleep_for(1s))
      Store().UpdateData("CallState", "ChargeState", uint32_t{2});
  });
  EXPECT_EQ(TickToEnd("ExitChargeStatus", &running), NodeStatus::FAILURE);
  refresh.join();
  // The first two checks answer RUNNING and the third fails, so the count is 2 and not 3.
  EXPECT_EQ(running, 2);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA343);
}

TEST_F(CallEventTest, AStoppingServerEndsTheDockingWaits) {
  // Docking and leaving in progress have no bound of their own: the stop must end them.
  const struct {
    const char* node;
    uint32_t state;
  } cases[] = {{"GoChargeStatus", 1}, {"ExitChargeStatus", 3}};
  for (const auto& c : cases) {
    Store().UpdateData("CallState", "ChargeState", c.state);
    Set("Tasking", "ErrorStatus", 0);
    // The flag is down for just this tick. With it up, the same two states answer RUNNING, as the
    // progress test shows, so the FAILURE here and its separate code 0xA3FF come from the stop.
    CleanHandler::run_loop = false;
    const NodeStatus status = Tick(c.node);
    CleanHandler::run_loop = true;
    EXPECT_EQ(status, NodeStatus::FAILURE) << c.node;
    EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA3FF) << c.node;
  }
}

TEST_F(CallEventTest, ASilentDockingNodeEndsTheDockingWait) {
  Store().UpdateData("CallState", "ChargeState", uint32_t{1});  // docking in progress, then silence
  // Lets the status grow old before the first tick. State 1 would otherwise keep the node in
  // RUNNING; here at most one more such answer is allowed before it gives up with the docking
  // code.
  std::this_thread::sleep_for(4s);
  int running = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TickToEnd("GoChargeStatus", &running), NodeStatus::FAILURE);
  EXPECT_LE(running, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA345);
}

TEST_F(CallEventTest, LedColourGoesOutOrIsRefusedOutsideItsRange) {
  ASSERT_TRUE(registry_->led->IsOpen());
  // Raw mode on the device: the pty passes the frame byte for byte.
  const char* const keys[] = {"Red", "Green", "Blue", "PER", "LUM"};
  // The five values are in the order of the keys and appear in that order after the first byte of
  // the frame: 44 is 2C, 255 is FF and 100 is 64. The last byte, 90, equals the low byte of their
  // sum, 400 or 0x190. The length 7 is passed explicitly because the frame contains a zero byte,
  // which would otherwise end the string. The refused rows put 300, -1 and 256 at different keys.
  const struct {
    int v[5];
    NodeStatus status;
    int code;
    std::string bytes;
  } cases[] = {
      {{44, 255, 0, 1, 100}, NodeStatus::SUCCESS, 0, std::string("\xFA\x2C\xFF\x00\x01\x64\x90", 7)},
      {{300, 255, 0, 1, 100}, NodeStatus::FAILURE, 0xABDF, ""},
      {{0, 0, -1, 1, 100}, NodeStatus::FAILURE, 0xABDF, ""},
      {{0, 0, 0, 0, 256}, NodeStatus::FAILURE, 0xABDF, ""},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < 5; ++k) Set("LedControl", keys[k], c.v[k]);
    EXPECT_EQ(Tick("CallLedControl"), c.status) << c.v[0];
    EXPECT_EQ(I("LedControl", "ErrorCode"), c.code) << c.v[0];
    // Also drains the pty, so the bytes of one row cannot be taken for those of the next.
    EXPECT_EQ(LedBytes(300ms), c.bytes) << c.v[0];
  }
}

TEST_F(CallEventTest, LedColourFailsWhenTheDeviceNeverOpened) {
  // Only workers built from now on see this file; the registry's configuration was loaded earlier
  // and keeps the pty.
  ConfTree::Write(registry_->conf.tree.override_dir() + "config.toml", "LED_SERIAL = \"" + conf_outside_ + "/no-led\"\n");
  TomlWorker config("m41", registry_->conf.tree.program_dir());
  SerialWorker closed(&config, &Store());
  ASSERT_FALSE(closed.IsOpen());
  DoingWorker::serial_worker_ = &closed;
  const char* const keys[] = {"Red", "Green", "Blue", "PER", "LUM"};
  const int v[5] = {44, 255, 0, 1, 100};
  for (int k = 0; k < 5; ++k) Set("LedControl", keys[k], v[k]);
  EXPECT_EQ(Tick("CallLedControl"), NodeStatus::FAILURE);
  EXPECT_EQ(I("LedControl", "ErrorCode"), CallEvent::kLedNotSent);
  // Must be put back before the local worker goes out of scope. The same values then succeed, so
  // the failure above was due to the device and not to the colour.
  DoingWorker::serial_worker_ = registry_->led.get();
  EXPECT_EQ(Tick("CallLedControl"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("LedControl", "ErrorCode"), 0);
}

TEST_F(CallEventTest, AppLinkSettingsWaitForTheReportedValue) {
  // Absent app link node: both succeed without sending.
  Set("Tasking", "Terrain", 0);
  EXPECT_EQ(Tick("CallVMapTerrainMode"), NodeStatus::SUCCESS);
  EXPECT_EQ(Tick("CallVMapInputSource"), NodeStatus::SUCCESS);
  EXPECT_TRUE(vmap_.received(peer_code::VMAP_TERRAIN_MODE).empty());

  // Present, reporting terrain mode 20 and velocity source 0 five times a second.
  threads_.emplace_back(&CallWorker::CallVMapState, registry_->peers.get());
  // Reports fixed values whatever the node asks for, so a request for another setting is never
  // confirmed and the node has to use up its attempts.
  threads_.emplace_back([this] {
    while (CleanHandler::run_loop) {
      vmap_.Report(peer_code::VMAP_REPORT_TERRAIN_MODE, 20);
      vmap_.Report(peer_code::VMAP_REPORT_INPUT_SOURCE, 0);
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Waits until a report has travelled through the link into the store; the next steps need both
  // the value and the alive flag.
  while (I("PerceptionState", "VMapTerrainMode") != 20 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registry_->peers->vmap_alive_);
  // Terrain 3 goes with mode 20, which is already reported, so the node succeeds without sending.
  Set("Tasking", "Terrain", 3);
  EXPECT_EQ(Tick("CallVMapTerrainMode"), NodeStatus::SUCCESS);
  EXPECT_TRUE(vmap_.received(peer_code::VMAP_TERRAIN_MODE).empty());

  // Terrain 0 asks for mode 3 while 20 is reported, and the input source asks for 2 while 0 is
  // reported. The nodes send 10 and 5 times; the last attempt answers FAILURE, so the RUNNING
  // count is one lower, 9 and 4.
  const struct {
    const char* node;
    int terrain;
    uint32_t code;
    int sends, value;
  } cases[] = {{"CallVMapTerrainMode", 0, peer_code::VMAP_TERRAIN_MODE, 10, 3},
               {"CallVMapInputSource", 0, peer_code::VMAP_INPUT_SOURCE, 5, 2}};
  for (const auto& c : cases) {
    Set("Tasking", "Terrain", c.terrain);
    Set("Tasking", "ErrorStatus", 0);
    int running = 0;
    EXPECT_EQ(TickToEnd(c.node, &running), NodeStatus::FAILURE) << c.node;
    EXPECT_EQ(running, c.sends - 1) << c.node;
    const auto sent = vmap_.received(c.code);
    // Has to end the test on a mismatch, as back() on an empty list is undefined.
    ASSERT_EQ(static_cast<int>(sent.size()), c.sends) << c.node;
    EXPECT_EQ(sent.back().record.value, c.value) << c.node;
    EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA332) << c.node;
    EXPECT_EQ(I("Forward", "ErrorCode"), 0xA332) << c.node;
  }
  // A terrain type without a setting fails without sending.
  Set("Tasking", "Terrain", 7);
  EXPECT_EQ(Tick("CallVMapTerrainMode"), NodeStatus::FAILURE);
  // Still the ten requests of the case above, so nothing was sent for terrain 7.
  EXPECT_EQ(vmap_.received(peer_code::VMAP_TERRAIN_MODE).size(), 10u);
}

TEST_F(CallEventTest, ShippedGoalTerrainSettingsSwitchTheLidarOdometryWithTheTerrain) {
  // The first name is the tree that is run; the others must be listed because it uses them as
  // subtrees.
  const std::vector<std::string> trees = {"TerrainSettings", "AccumulationTerrain", "AccumulationOdometry"};
  // The app link node gone after it reported accumulation mode: a goal on plain ground is not
  // held up by the stale mode, the odometry is stopped.
  Set("PerceptionState", "VMapTerrainMode", 20);
  Set("Tasking", "Terrain", 0);
  EXPECT_EQ(RunShippedTree(trees), NodeStatus::SUCCESS);
  // Guards the back() that follows.
  ASSERT_FALSE(launcher_.received(peer_code::LAUNCHER_FAST_LIO).empty());
  EXPECT_EQ(launcher_.received(peer_code::LAUNCHER_FAST_LIO).back().record.value, 0);

  // The app link node reports whatever mode it was last asked for, and navigation as velocity source.
  std::atomic<int32_t> mode{3};
  threads_.emplace_back(&CallWorker::CallVMapState, registry_->peers.get());
  threads_.emplace_back([&] {
    while (CleanHandler::run_loop) {
      const auto asked = vmap_.received(peer_code::VMAP_TERRAIN_MODE);
      if (!asked.empty()) mode = asked.back().record.value;
      vmap_.Report(peer_code::VMAP_REPORT_TERRAIN_MODE, mode);
      vmap_.Report(peer_code::VMAP_REPORT_INPUT_SOURCE, 2);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!registry_->peers->vmap_alive_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(registry_->peers->vmap_alive_);
  const struct {
    int terrain;
    int32_t mode;      // the app link node's terrain mode afterwards
    int32_t odometry;  // the lidar odometry command sent last: 1 start, 0 stop
  } cases[] = {{3, 20, 1}, {0, 3, 0}, {2, 5, 0}};
  // Starts with terrain 3, which switches the odometry on, so the next row has to leave mode 20
  // and switch it off again. Each run must send exactly one odometry command, hence the count
  // taken beforehand.
  for (const auto& c : cases) {
    Set("Tasking", "Terrain", c.terrain);
    const size_t before = launcher_.received(peer_code::LAUNCHER_FAST_LIO).size();
    EXPECT_EQ(RunShippedTree(trees), NodeStatus::SUCCESS) << c.terrain;
    EXPECT_EQ(mode.load(), c.mode) << c.terrain;
    const auto sent = launcher_.received(peer_code::LAUNCHER_FAST_LIO);
    ASSERT_EQ(sent.size(), before + 1) << c.terrain;
    EXPECT_EQ(sent.back().record.value, c.odometry) << c.terrain;
  }
}

// State 0x100B leads to a second request, which then finds the pile charging and succeeds. State 0
// ends the run after one request with 0xA345.
TEST_F(CallEventTest, ShippedChargePointDockingRetriesOnlyARecoverableStop) {
  const struct {
    uint32_t first;  // the docking state the first attempt ends in
    NodeStatus status;
    size_t requests;
  } cases[] = {{0x100B, NodeStatus::SUCCESS, 2}, {0, NodeStatus::FAILURE, 1}};
  for (const auto& c : cases) {
    const size_t before = dock_.requests(peer_code::CHARGE).size();
    // Written before the run, so the first attempt finds its final state at once.
    Store().UpdateData("CallState", "ChargeState", c.first);
    std::atomic<bool> done{false};
    // A second request finds the docking node docking and then charging.
    std::thread pile([&] {
      while (!done && dock_.requests(peer_code::CHARGE).size() < before + 2) std::this_thread::sleep_for(20ms);
      if (!done) Store().UpdateData("CallState", "ChargeState", uint32_t{2});
    });
    EXPECT_EQ(RunShippedTree({"DockAtChargePoint"}), c.status) << c.first;
    // Releases the helper thread when no second request ever comes, as with state 0; the join
    // would otherwise never return.
    done = true;
    pile.join();
    EXPECT_EQ(dock_.requests(peer_code::CHARGE).size(), before + c.requests) << c.first;
    if (c.status == NodeStatus::FAILURE) EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA345);
  }
}

// The failing calls must leave FastLioState at the 1 set by the earlier success. An answer of -1
// uses up the retries, with three RUNNING before the failure and its code.
TEST_F(CallEventTest, LidarOdometrySwitchNeedsAnAnswerOfZero) {
  EXPECT_EQ(Tick("CallOpenFastLio"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("PerceptionStateInfo", "FastLioState"), 1);
  launcher_.set_module_answer(-1);  // the launcher could not start the script
  int running = 0;
  EXPECT_EQ(TickToEnd("CallOpenFastLio", &running), NodeStatus::FAILURE);
  EXPECT_EQ(running, 3);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA347);
  EXPECT_EQ(I("PerceptionStateInfo", "FastLioState"), 1);
  // The launcher counts as absent (no heartbeat yet): one stop is sent and the node succeeds.
  const size_t before = launcher_.received(peer_code::LAUNCHER_FAST_LIO).size();
  EXPECT_EQ(Tick("CallCloseFastLio"), NodeStatus::SUCCESS);
  const auto sent = launcher_.received(peer_code::LAUNCHER_FAST_LIO);
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().record.value, 0);
}

TEST_F(CallEventTest, InitialPoseNeedsItsFourNumbers) {
  // Guards the list, since the subscriber's callback may run on another thread than the test.
  std::mutex mutex;
  std::vector<geometry_msgs::PoseWithCovarianceStamped> poses;
  ros::NodeHandle node;
  ros::Subscriber sub = node.subscribe<geometry_msgs::PoseWithCovarianceStamped>(
      "/initialpose", 10, [&](const geometry_msgs::PoseWithCovarianceStamped::ConstPtr& pose) {
        std::lock_guard<std::mutex> lock(mutex);
        poses.push_back(*pose);
      });
  // Gives the publisher up to 5 s to connect; a pose sent before that could be lost.
  for (int k = 0; k < 100 && sub.getNumPublishers() == 0; ++k) std::this_thread::sleep_for(50ms);
  ASSERT_GT(sub.getNumPublishers(), 0u);

  // The values form one item of the request. An empty list adds no item at all, which is a case of
  // its own below.
  auto request = [](std::vector<std::string> values) {
    auto exec = std::make_shared<Common::ExecData>();
    exec->type = "1005";
    exec->command = "1";
    if (!values.empty()) exec->items.push_back(values);
    return exec;
  };
  // No item, too few numbers and a text in place of a number are each refused with the same code.
  for (const auto& values : std::vector<std::vector<std::string>>{{}, {"1.5", "2"}, {"1", "2", "x", "0"}}) {
    EXPECT_EQ(Tick("InitLocation", request(values)), NodeStatus::FAILURE) << values.size();
    EXPECT_EQ(I("InitLocation", "ErrorCode"), 0xABDF);
  }
  Store().UpdateData("InitLocation", "PosX", 1.5f);
  Store().UpdateData("InitLocation", "PosY", -2.0f);
  Set("BasicStateInfo", "Location", 1);
  // The node succeeds although the robot remains lost; that outcome is told only by the code,
  // which is 1 here.
  EXPECT_EQ(Tick("InitLocation", request({"1.5", "-2", "0", "0"})), NodeStatus::SUCCESS);
  EXPECT_EQ(I("InitLocation", "ErrorCode"), 1);  // still lost 3 s later
  // Delivery is asynchronous, so the pose gets a moment to arrive before the list is locked and
  // read.
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lock(mutex);
  // Exactly one pose also shows that the three refused requests published nothing.
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_FLOAT_EQ(poses[0].pose.pose.position.x, 1.5f);
  EXPECT_FLOAT_EQ(poses[0].pose.pose.position.y, -2.0f);
  EXPECT_EQ(poses[0].header.frame_id, "map");
}

// Map 0 succeeds and map 99 fails with 0xA349, both without a service call. The update passes its
// value on to the service, and a failing call gives FAILURE with code 1 where a good one leaves 0.
TEST_F(CallEventTest, MapSwitchAndUpdate) {
  test_doubles::FakeMapServices services;
  Set("Tasking", "MapID", 0);  // the map in force: no service call
  EXPECT_EQ(Tick("CallMapSwitch"), NodeStatus::SUCCESS);
  Set("Tasking", "MapID", 99);  // no such entry
  EXPECT_EQ(Tick("CallMapSwitch"), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA349);
  EXPECT_TRUE(services.map_requests().empty());

  Set("MapUpdate", "Value", 7);
  EXPECT_EQ(Tick("CallMapUpdate"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("MapUpdate", "ErrorCode"), 0);
  services.fail_calls = true;
  EXPECT_EQ(Tick("CallMapUpdate"), NodeStatus::FAILURE);
  EXPECT_EQ(I("MapUpdate", "ErrorCode"), 1);
  ASSERT_FALSE(services.update_requests().empty());
  EXPECT_EQ(services.update_requests().front(), 7);
}

TEST_F(CallEventTest, SnapshotWritesACopyAndRemovesOnlyExpiredCopies) {
  const std::string dir = bundle::kMissionServerDataDir;
  fs::create_directories(dir);
  const time_t now = time(nullptr);
  auto copy = [&](time_t stamp) {
    return dir + "mission_server-" + TimeWorker::stamp2str(stamp, TimeWorker::kSnapshotFormat) + ".json";
  };
  // Copies expire after 604800 s, which is seven days. One stamp lies 30 s beyond the limit and
  // the other 30 s within it, a margin that keeps the run time of the test from changing the
  // result.
  const std::string expired = copy(now - 604800 - 30), kept = copy(now - 604800 + 30);
  const std::string outside = conf_outside_ + "/target.json";
  fs::create_directories(conf_outside_);
  // Besides the two dated copies these are names that must not match: one without a stamp, one
  // whose stamp is no date, one with another prefix, and a file in another directory.
  for (const std::string& path :
       {expired, kept, dir + "mission_server.json", dir + "mission_server-2020XX01_000000.json",
        dir + "other-20200101_000000.json", outside})
    ConfTree::Write(path, "{}");
  // Both stamps are past the limit, by 60 s and 90 s, so only being a link or a directory can save
  // these entries.
  const std::string link = copy(now - 604800 - 60), folder = copy(now - 604800 - 90);
  // A link left by an earlier run would make create_symlink throw.
  fs::remove(link);
  fs::create_symlink(outside, link);
  fs::create_directories(folder);

  Set("BasicStateInfo", "MotionState", 3);
  ASSERT_EQ(Tick("Snapshot"), NodeStatus::SUCCESS);
  EXPECT_FALSE(fs::exists(expired));
  // The target outside is checked as well, since removal must not follow the link to it.
  for (const std::string& path : {kept, dir + "mission_server.json", dir + "mission_server-2020XX01_000000.json",
                                  dir + "other-20200101_000000.json", outside, folder})
    EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(link));
  // The new copy holds the live state as the snapshot shows it.
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.rfind("mission_server-", 0) != 0 || entry.is_symlink() || !entry.is_regular_file()) continue;
    // The prefix "mission_server-" is 15 characters long, and so is a stamp such as
    // 20200101_000000.
    const time_t stamp = TimeWorker::str2stamp(name.substr(15, 15).c_str(), TimeWorker::kSnapshotFormat);
    // The stamp has whole seconds, hence the slack of two. The older copies hold only "{}", so
    // they cannot pass for the new one.
    if (stamp >= now - 2 && ConfTree::Read(entry.path()) == Store().GetSnapshotText()) found = true;
  }
  EXPECT_TRUE(found);
  fs::remove_all(conf_outside_);
}

}  // namespace
