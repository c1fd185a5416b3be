// The task guards on a real configuration set and store, with the real ROS bridge against fake
// navigation servers, and a stub navigation-process probe: the test runs in a mount namespace of
// its own in which a script is bind-mounted over /usr/bin/pgrep.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/operator/handle_worker.h"
#include "mission_server/operator/xml_worker.h"
#include "mission_server/tasks/call_event.h"
#include "mission_server/tasks/check_status.h"
#include "mission_server/tasks/check_task.h"
#include "mission_server/tasks/nav_exec.h"
#include "mission_server/tasks/reconfigure_nodes.h"
#include "mission_server/tasks/hints.h"
#include "mission_server/tasks/motion_control.h"
#include "mission_server/tasks/task_nodes.h"
#include "test_doubles/fake_nav_stack.h"

using BT::NodeStatus;
using namespace std::chrono_literals;

namespace {

// Set up before main, so every thread of the program (and every child) sees the stub.
struct StubPgrep {
  // Stays empty when the directory could not be made; the destructor relies on that to know there
  // is nothing to remove.
  std::string dir;
  // A constructor that runs before main cannot use gtest assertions, so the failing step is kept
  // as text. Tests that depend on the probe assert that it is empty; the others still run where
  // namespaces are not permitted.
  std::string error;
  StubPgrep() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ms-pgrep.XXXXXX";
    if (mkdtemp(pattern) == nullptr) { error = "mkdtemp"; return; }
    dir = pattern;
    const std::string stub = dir + "/pgrep";
    // The script logs its arguments, then picks its exit status from files in the directory: 3
    // when "fail" exists, 1 when "out" is missing or empty, otherwise 0 after printing "out". The
    // "fail" test comes first, so it wins even while "out" still holds an id.
    ConfTree::Write(stub, "#!/bin/sh\necho \"$@\" >> " + dir + "/calls\n[ -e " + dir + "/fail ] && exit 3\n[ -s " + dir +
                              "/out ] || exit 1\ncat " + dir + "/out\n");
    // The bind mount exposes this same inode with its mode, so without the execute bit the
    // replaced pgrep could not be started.
    chmod(stub.c_str(), 0755);
    // Needs the privilege to create a mount namespace. Threads and children started later inherit
    // the namespace of the calling thread, which is why this has to happen before any of them
    // exist.
    if (unshare(CLONE_NEWNS) != 0) { error = std::string("unshare: ") + strerror(errno); return; }
    // Private first: the bind mount must not reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) { error = "mount private"; return; }
    if (mount(stub.c_str(), "/usr/bin/pgrep", nullptr, MS_BIND, nullptr) != 0) error = "bind mount";
  }
  ~StubPgrep() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The script reads the file on each run, so new text counts from the next probe. CheckStatus
  // caches an answer for about a second, hence the 1100 ms sleeps that follow a change in the
  // tests.
  void Print(const std::string& text) { ConfTree::Write(dir + "/out", text); }
  // One line is logged per run, so newlines count the probes. The log is not emptied between
  // tests: compare two readings instead of expecting an absolute number. Before the first run
  // there is no file and the count is 0.
  int Calls() {
    std::string calls = std::filesystem::exists(dir + "/calls") ? ConfTree::Read(dir + "/calls") : "";
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }
} pgrep;

// Looked up by exact name in the registration test; a node added to the guards is not covered
// there until its name is added here.
const char* const kNodes[] = {
    "IsProtocolValid", "CheckHardwareStatus", "CheckSoftwareStatus", "CheckControlStatus", "CheckNavExecStatus",
    "CheckControlReadyStatus", "UpdateControl", "IsLocationKeepLoss", "CheckTaskStatus", "NavTaskNotDone",
    "CheckUnrecoverableStatus", "CheckContinuousWarningStatus", "CheckLocationStatus", "TaskDoneStatus",
    "TaskIsNaving", "TaskIsPause", "SetPauseStatus", "ClearPauseStatus", "TaskTerrainIsMixed",
    "TerrainModeIsAccumulation"};

// Gives each test its own configuration, store, bridge and node factory. The nodes reach the first
// three through static pointers in DoingWorker, so two fixtures must not be alive in one process
// at the same time.
class CheckStatusTest : public ::testing::Test {
 protected:
  CheckStatusTest() : logger("BtDoing") {
    DoingWorker::toml_worker_ = conf.config.get();
    DoingWorker::data_worker_ = conf.store.get();
    DoingWorker::logger_ = &logger;
    // The worker is built but not initialised here. A test that wants a live navigation link
    // starts its fake servers first and then calls Init itself.
    ros_worker = std::make_unique<ROSWorker>(conf.config.get(), conf.store.get());
    DoingWorker::ros_worker_ = ros_worker.get();
    check = std::make_unique<CheckStatus>(&factory);
    selectors = std::make_unique<CheckTask>(&factory);
    navigation = std::make_unique<NavExec>(&factory);
    reconfiguration = std::make_unique<Reconfigure>(&factory);
    // The same node class under a second name with validation switched on, so one test can compare
    // it with the default registration.
    factory.registerNodeType<IsProtocolValid>("IsProtocolValidOn", true);
    // The age limit is static and outlives a fixture. Some tests leave it at 40 or 50 ms, which
    // would make the state written by the next test look stale.
    CheckStatus::SetMaxStateAge(5000ms);
  }
  ~CheckStatusTest() override {
    // One test clears this process-wide flag to imitate shutdown; left false, it would make the
    // watch fail in later tests.
    CleanHandler::run_loop = true;
    // The bridge holds raw pointers to the configuration and the store, so it is destroyed here
    // while both still exist. The static pointers are cleared afterwards so that none dangles
    // between tests.
    ros_worker.reset();
    DoingWorker::ros_worker_ = nullptr;
    DoingWorker::toml_worker_ = nullptr;
    DoingWorker::data_worker_ = nullptr;
    DoingWorker::logger_ = nullptr;
  }

  // Builds a tree of one node, ticks it once and returns the answer. Each call creates a new node
  // instance, so anything that carries over between two calls lives outside the node, for example
  // in the store.
  NodeStatus Tick(const std::string& node, std::shared_ptr<Common::ExecData> exec = nullptr) {
    auto board = BT::Blackboard::create();
    if (exec) board->set("exec", exec);
    // The port is written into the XML only when a request is given, since the factory throws on a
    // port that the node does not declare.
    const std::string ports = exec ? " exec=\"{exec}\"" : "";
    BT::Tree tree = factory.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\"><" + node + ports +
            "/></BehaviorTree></root>",
        board);
    return tree.tickOnce();
  }
  // A request without the last argument has no parameter lists at all, which differs from having
  // one empty list.
  static std::shared_ptr<Common::ExecData> Request(const std::string& type, const std::string& command,
                                                   std::deque<std::vector<std::string>> items = {}) {
    auto exec = std::make_shared<Common::ExecData>();
    exec->type = type;
    exec->command = command;
    exec->items = std::move(items);
    return exec;
  }
  // Writing also renews the age of the entry, even when the value is unchanged. The staleness
  // cases depend on this.
  void Set(const char* group, const char* key, int32_t value) { conf.store->UpdateData(group, key, value); }
  int I(const char* group, const char* key) { return conf.Int(group, key); }
  // A robot reporting that it stands, with a full battery and cool motors.
  void HealthyRobot() {
    Set("BasicStateInfo", "MotionState", 3);
    Set("BasicStateInfo", "Electricity", 80);
    Set("BasicStateInfo", "MotorState", 0);
    // With no charging current the docking state is not needed, so OnDockState is left out here. A
    // case that sets ChargeState to 1 has to supply it.
    Set("BasicStateInfo", "ChargeState", 0);
  }

  // Members are destroyed in reverse order, so the configuration and store declared first outlive
  // the bridge and the node objects that use them.
  BridgeConf conf;
  ZtLogger logger;
  std::unique_ptr<ROSWorker> ros_worker;
  BT::BehaviorTreeFactory factory;
  std::unique_ptr<CheckStatus> check;
  // The selectors are needed beside the guards because the lost-connection test ticks TaskIsNav.
  std::unique_ptr<CheckTask> selectors;
  std::unique_ptr<NavExec> navigation;
  std::unique_ptr<Reconfigure> reconfiguration;
};

TEST(HintsTest, CodesPrintWithTheirTextsAndUnknownOnesWithTheFallback) {
  EXPECT_EQ(kChargerHints.PickHintString(1), "1(GO_CHARGING): 去充电中 (GO_CHARGING)");
  EXPECT_EQ(kChargerHints.PickHintString(4), "4(Pile Error): 充电桩断电 (CHARGING_NO_CURRENT)");
  // Codes are printed in decimal whatever notation they are defined in: 0x1007 is 4096 + 7 = 4103.
  EXPECT_EQ(kChargerHints.PickHintString(0x1007), "4103(CHARGING_ERROR_NO_CURRENT): 充电无电流,趴在桩上 (CHARGING_ERROR_NO_CURRENT)");
  EXPECT_EQ(kChargerHints.PickHintString(7), "7(Undefined): 未定义量 (Undefined variable)");
  const Hints::HintType& missing = kChargerHints.PickHint(7);
  EXPECT_EQ(&missing, &kChargerHints.PickHint(-3));  // the one fallback entry, nothing added
  EXPECT_STREQ(kChargerHints.PickHint(3).name, "EXIT_CHRGING");
}

TEST_F(CheckStatusTest, EveryNodeIsRegisteredAndTheShippedTreesBuild) {
  for (const char* node : kNodes) EXPECT_TRUE(factory.hasNodeType(node)) << node;
  MotionControl motion(&factory);  // the shipped trees use the motion nodes too
  // The trees are parsed here and not ticked, so a placeholder action and null queues are enough:
  // the parser needs the names to be registered, not the nodes to work.
  factory.registerSimpleAction("TaskExport", [] { return NodeStatus::SUCCESS; });
  factory.registerNodeType<TaskEntry>("TaskEntry", static_cast<ReadAndWriteQueue*>(nullptr));
  factory.registerNodeType<ResponseBuilder>("ResponseBuilder", static_cast<ReadAndWriteQueue*>(nullptr));
  CallEvent service_calls(&factory);
  std::string text;
  // Asserted, because with no text read the next check would pass on an empty root element.
  ASSERT_TRUE(HandleWorker::ReadXmlFiles(MS_XML_DIR, text));
  // The joined text gets its one root element here. Parsing throws when a tree names a node that
  // is not registered, so a forgotten registration shows up in this line.
  EXPECT_NO_THROW(factory.registerBehaviorTreeFromText("<root BTCPP_format=\"4\">" + text + "</root>"));
}

TEST_F(CheckStatusTest, HardwareCheckRefusesAnUnhealthyOrSilentRobotWithItsCode) {
  struct Case {
    const char* what;
    const char* key;
    int32_t value;  // written over a healthy robot; -1: the key is made stale instead
    int code;       // 0: passes
  };
  const Case cases[] = {
      {"standing", "MotionState", 3, 0},
      {"RL mode", "MotionState", 16, 0},
      {"soft emergency stop", "MotionState", 6, 0xA301},
      {"fallen", "MotionState", 7, 0xA301},
      {"battery at the limit", "Electricity", 20, 0},
      {"battery below the limit", "Electricity", 19, 0xA302},
      {"hot motor", "MotorState", 1, 0xA303},
      {"charging on the pile", "OnDockState", 1, 0},
      {"charging off the pile", "OnDockState", 0, 0xA304},
      {"locomotion state no longer reported", "MotionState", -1, 0xA301},
      {"battery no longer reported", "Electricity", -1, 0xA302},
      {"motor state no longer reported", "MotorState", -1, 0xA303},
      {"docking node silent while current flows", "OnDockState", -1, 0xA304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A stale case leaves the limit at 50 ms; it is raised again before the next case writes its
    // state.
    CheckStatus::SetMaxStateAge(5000ms);
    // The docking state matters only while current flows, so these cases also set ChargeState to
    // 1.
    const bool docking = std::string(c.key) == "OnDockState";
    HealthyRobot();
    if (docking) Set("BasicStateInfo", "ChargeState", 1);
    // A stale docking key is written as 1, the value that passes in "charging on the pile", and a
    // stale motor key as 0, its healthy value. In both cases age alone can turn the answer into a
    // refusal.
    Set("BasicStateInfo", c.key, c.value < 0 ? (docking ? 1 : 0) : c.value);
    if (c.value < 0) {
      // Only this key grows older than the limit; the others are written again.
      std::this_thread::sleep_for(80ms);
      for (const char* other : {"MotionState", "Electricity", "MotorState", "ChargeState"})
        if (std::string(other) != c.key) Set("BasicStateInfo", other, I("BasicStateInfo", other));
      // Lowered after the rewrite: the chosen key is now at least 80 ms old and beyond the limit,
      // while the others are fresh and have 50 ms left for the tick.
      CheckStatus::SetMaxStateAge(50ms);
    }
    // 99 is a value the check does not produce, so a later 0 or error code proves that this tick
    // wrote it.
    Set("Stop", "ErrorCode", 99);
    Set("TaskInfo", "ErrorStatus", 99);
    const NodeStatus status = Tick("CheckHardwareStatus");
    if (c.code == 0) {
      EXPECT_EQ(status, NodeStatus::SUCCESS);
      // A pass resets the goal status to 0x2300 and clears the motion groups, which is visible as
      // Stop going from 99 to 0.
      EXPECT_EQ(I("Tasking", "ErrorStatus"), 0x2300);
      EXPECT_EQ(I("Stop", "ErrorCode"), 0);
    } else {
      EXPECT_EQ(status, NodeStatus::FAILURE);
      EXPECT_EQ(I("TaskInfo", "ErrorStatus"), c.code);
      // A hardware refusal is copied to the motion groups as well as the task. Stop and GoCharge
      // are sampled here.
      EXPECT_EQ(I("Stop", "ErrorCode"), c.code);
      EXPECT_EQ(I("GoCharge", "ErrorCode"), c.code);
    }
  }
}

TEST_F(CheckStatusTest, NeverReportedRobotStateIsNotHealthy) {
  EXPECT_EQ(Tick("CheckHardwareStatus"), NodeStatus::FAILURE);
  // The battery has not been reported either, yet the locomotion code is the one that ends up in
  // the store.
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA301);
}

TEST_F(CheckStatusTest, SoftwareCheckTracksTheNavigationProcessAndRestartsItsLink) {
  // Without the stub in place the machine's own pgrep would answer and the ids below would mean
  // nothing.
  ASSERT_EQ(pgrep.error, "");
  test_doubles::FakeMoveBase move_base{"move_base"};
  test_doubles::FakeDirectLine direct_line{"move_base_direct_line"};
  test_doubles::FakeReconfigureServices reconfigure;
  ros_worker->Init();
  // NavState 0 means the link is up; the later steps read a dropped link as 1.
  ASSERT_EQ(I("PerceptionStateInfo", "NavState"), 0);

  // Two ids: the last one is tracked. A second check within the cache time runs no probe.
  pgrep.Print("12\n34\n");
  std::this_thread::sleep_for(1100ms);  // past an answer cached by an earlier test
  const int calls = pgrep.Calls();
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::SUCCESS);
  // Two checks and one more probe: the second tick used the cached answer.
  EXPECT_EQ(pgrep.Calls(), calls + 1);
  EXPECT_EQ(I("ModulePID", "NavPID"), 34);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0x2300);
  // The log opens with the arguments of the first probe, and "move_base" is nine characters long,
  // so the process name comes first with no option before it.
  EXPECT_EQ(ConfTree::Read(pgrep.dir + "/calls").substr(0, 9), "move_base");

  // A new id: the link is dropped and built again (the servers answer), and the check passes.
  pgrep.Print("56\n");
  std::this_thread::sleep_for(1100ms);
  // The stored 34 differs from the printed 56, which the check takes as a restart. The fake
  // servers are still alive, so the rebuilt link is ready in time.
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("ModulePID", "NavPID"), 56);
  EXPECT_EQ(I("PerceptionStateInfo", "NavState"), 0);

  // Navigation not ready, terrain map without an input: the control groups keep their code.
  Set("Stop", "ErrorCode", 99);
  Set("PerceptionStateInfo", "NavState", 1);
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA312);
  Set("PerceptionStateInfo", "NavState", 0);
  Set("PerceptionStateInfo", "VMapLosePoint", 1);
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA314);
  // Neither refusal above touched the 99 set beforehand, unlike a hardware refusal or a missing
  // process.
  EXPECT_EQ(I("Stop", "ErrorCode"), 99);
  Set("PerceptionStateInfo", "VMapLosePoint", 0);

  // The probe itself failing (pgrep's status 3): refused with the code, the link kept.
  ConfTree::Write(pgrep.dir + "/fail", "");
  std::this_thread::sleep_for(1100ms);
  // Put back to the normal value so that the code read below must come from this tick.
  Set("TaskInfo", "ErrorStatus", 0x2300);
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA311);
  EXPECT_EQ(I("PerceptionStateInfo", "NavState"), 0);
  std::filesystem::remove(pgrep.dir + "/fail");

  // No process: the link is dropped, the code goes to the task and the control groups.
  pgrep.Print("");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA311);
  EXPECT_EQ(I("Stop", "ErrorCode"), 0xA311);
  EXPECT_EQ(I("PerceptionStateInfo", "NavState"), 1);
  // The last tracked id is kept when the process disappears.
  EXPECT_EQ(I("ModulePID", "NavPID"), 56);
}

TEST_F(CheckStatusTest, ARestartedNavigationStackThatDoesNotAnswerRefusesWithinTheLimit) {
  ASSERT_EQ(pgrep.error, "");
  // The limit is static, so it is shortened for this test and put back at the end.
  CheckStatus::SetReconnectLimit(1000ms);
  // A stored id other than the one printed below makes the first check see a restart, without any
  // earlier link.
  Set("ModulePID", "NavPID", 56);
  pgrep.Print("78\n");
  std::this_thread::sleep_for(1100ms);  // past an answer cached by an earlier test
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::FAILURE);  // no server answers yet
  // The wait is limited to 1 s; the bound of 5 s leaves room for a loaded machine while still
  // catching a check that blocks until the servers appear.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA312);
  // The new id is stored although the link did not come up, so the check at the end sees the same
  // id and no further restart.
  EXPECT_EQ(I("ModulePID", "NavPID"), 78);

  // The link is rebuilt in the background once the stack answers.
  test_doubles::FakeMoveBase move_base{"move_base"};
  test_doubles::FakeDirectLine direct_line{"move_base_direct_line"};
  test_doubles::FakeReconfigureServices reconfigure;
  // Polls for at most 300 x 50 ms = 15 s and leaves the loop as soon as the link is up.
  for (int i = 0; i < 300 && I("PerceptionStateInfo", "NavState") != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(I("PerceptionStateInfo", "NavState"), 0);
  EXPECT_EQ(Tick("CheckSoftwareStatus"), NodeStatus::SUCCESS);
  CheckStatus::SetReconnectLimit(5000ms);
}

TEST_F(CheckStatusTest, AcceptingATaskHandsControlToTheClaimantOnce) {
  // 0 means that no task runs, the state in which acceptance is possible.
  Set("TaskInfo", "Tasking", 0);
  Set("Global", "TobeEmployerFd", 7);
  EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::SUCCESS);
  // One acceptance does three things: it marks the task as running, moves the claim 7 to
  // EmployerFd and empties the claim slot.
  EXPECT_EQ(I("TaskInfo", "Tasking"), 1);
  EXPECT_EQ(I("Global", "EmployerFd"), 7);
  EXPECT_EQ(I("Global", "TobeEmployerFd"), 0);
  // A task of another connection while this one runs: refused, control stays.
  Set("Global", "TobeEmployerFd", 9);
  EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA341);
  EXPECT_EQ(I("Global", "EmployerFd"), 7);
  // The refused claim stays in its slot, and this 9 is what takes control further down once a task
  // is accepted.
  EXPECT_EQ(I("Global", "TobeEmployerFd"), 9);
  // The checks of that refused request leave the running task's goal status alone.
  HealthyRobot();
  // With no task running the same check writes 0x2300 here. Since Tasking is still 1, the 0x2302
  // must survive.
  Set("Tasking", "ErrorStatus", 0x2302);
  EXPECT_EQ(Tick("CheckHardwareStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0x2302);
  // Remote control is refused while the task runs.
  Set("Stop", "ErrorCode", 0);
  EXPECT_EQ(Tick("CheckControlStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("Stop", "ErrorCode"), 0x5001);

  // Docking or leaving the pile refuses the task; a docking status no longer answered ages out.
  Set("TaskInfo", "Tasking", 0);
  for (int32_t docking : {1, 3}) {
    Set("CallState", "ChargeState", docking);
    EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::FAILURE);
    EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA34E);
    // The refusal comes before the task is marked as running, so an idle robot stays idle.
    EXPECT_EQ(I("TaskInfo", "Tasking"), 0);
  }
  // The last docking value, 3, would still refuse the task. After 80 ms it is older than the 40 ms
  // limit and no longer counts. It is not written again, so it stays stale for the loop below too.
  CheckStatus::SetMaxStateAge(40ms);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Global", "EmployerFd"), 9);
  // No candidate, or one whose connection is gone: control stays where it is.
  for (int32_t none : {0, -1}) {
    Set("TaskInfo", "Tasking", 0);
    Set("Global", "TobeEmployerFd", none);
    EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::SUCCESS);
    EXPECT_EQ(I("Global", "EmployerFd"), 9);
  }
}

TEST_F(CheckStatusTest, OfChecksRunningAtOnceExactlyOneAcceptsItsTask) {
  Set("TaskInfo", "Tasking", 0);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // 8 threads x 50 rounds make 400 attempts on one idle slot. Testing and marking Tasking have to
  // be one atomic step: if they were separate, two threads could both find 0 and both accept.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The method is called directly, without building trees in the shared factory from several
      // threads.
      for (int round = 0; round < 50; ++round)
        if (check->CheckNavExecStatus() == NodeStatus::SUCCESS) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
}

TEST_F(CheckStatusTest, TheLostMarkStaysUntilTheRunningTasksWatchHasSeenIt) {
  // 2 is the normal mark and 1 the lost one. The watch has to see the 1 exactly once, so other
  // writers may not replace it.
  Set("Global", "Socket", 2);
  Set("TaskInfo", "Tasking", 3);
  EXPECT_EQ(Tick("CheckUnrecoverableStatus"), NodeStatus::SUCCESS);
  Set("Global", "Socket", 1);  // the controlling connection failed
  // A new navigation request (its selector and the refused acceptance) and a new connection
  // (which writes the normal mark the same way) leave the mark alone.
  EXPECT_EQ(Tick("TaskIsNav", Request("1003", "1", {{"1"}})), NodeStatus::SUCCESS);
  EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::FAILURE);
  // Writes 2 only if the value is still 0. The stored value is 1, so nothing changes.
  conf.store->CompareAndUpdate("Global", "Socket", 0, 2);
  EXPECT_EQ(I("Global", "Socket"), 1);
  // The watch stops the task once and takes the mark.
  EXPECT_EQ(Tick("CheckUnrecoverableStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA34A);
  // The failing tick puts the normal mark back itself, which is why the next tick passes.
  EXPECT_EQ(I("Global", "Socket"), 2);
  EXPECT_EQ(Tick("CheckUnrecoverableStatus"), NodeStatus::SUCCESS);

  // A mark left while no task ran does not stop the next task.
  Set("TaskInfo", "Tasking", 0);
  Set("Global", "Socket", 1);
  // Accepting the new task comes between the old mark and the first watch tick, and after it the
  // leftover 1 no longer has an effect.
  EXPECT_EQ(Tick("CheckNavExecStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(Tick("CheckUnrecoverableStatus"), NodeStatus::SUCCESS);
}

TEST_F(CheckStatusTest, UnrecoverableFaultsStopTheRunningTask) {
  struct Case {
    const char* what;
    const char* group;
    const char* key;
    int32_t value;
    NodeStatus status;
    int code;  // Tasking/ErrorStatus afterwards
  };
  const Case cases[] = {
      {"soft emergency stop", "BasicStateInfo", "MotionState", 6, NodeStatus::FAILURE, 0xA301},
      {"fallen", "BasicStateInfo", "MotionState", 7, NodeStatus::FAILURE, 0xA301},
      {"hot motor", "BasicStateInfo", "MotorState", 1, NodeStatus::FAILURE, 0xA303},
      {"global planning failed", "TaskInfo", "Planning", 2, NodeStatus::FAILURE, 0xA34C},
      {"local planning failed", "TaskInfo", "Planning", 1, NodeStatus::SUCCESS, 0x2300},
      {"standing", "BasicStateInfo", "MotionState", 3, NodeStatus::SUCCESS, 0x2300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The state is reset for each case, so that a fault of the case before cannot decide this one.
    Set("BasicStateInfo", "MotionState", 3);
    Set("BasicStateInfo", "MotorState", 0);
    Set("TaskInfo", "Planning", 0);
    Set("Tasking", "ErrorStatus", 0x2300);
    Set(c.group, c.key, c.value);
    EXPECT_EQ(Tick("CheckUnrecoverableStatus"), c.status);
    EXPECT_EQ(I("Tasking", "ErrorStatus"), c.code);
    // The planning result is consumed by the tick whether it stops the task (2) or not (1), so one
    // result is not judged twice.
    EXPECT_EQ(I("TaskInfo", "Planning"), 0);
  }
  Set("BasicStateInfo", "MotionState", 3);
  // The robot is healthy at this point, so the failure and its code come from the shutdown flag
  // alone. The fixture's destructor sets the flag again.
  CleanHandler::run_loop = false;
  EXPECT_EQ(Tick("CheckUnrecoverableStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA3FF);
}

TEST_F(CheckStatusTest, PersistingWarningsFailOnTheirTickOfTheSharedCount) {
  // Runs up to n ticks and stops at the first that does not succeed. SUCCESS therefore means that
  // all n passed, and FAILURE that one of them failed.
  auto ticks = [&](int n) {
    NodeStatus last = NodeStatus::SUCCESS;
    for (int i = 0; i < n && last == NodeStatus::SUCCESS; ++i) last = check->CheckContinuousWarningStatus();
    return last;
  };
  EXPECT_EQ(ticks(1), NodeStatus::SUCCESS);  // a clear tick starts the count
  Set("PerceptionStateInfo", "ObsState", 1);
  EXPECT_EQ(ticks(2999), NodeStatus::SUCCESS);
  // 2999 warning ticks pass and the next one, the 3000th, fails.
  EXPECT_EQ(ticks(1), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA34B);
  // One clear tick in between starts again.
  EXPECT_EQ(ticks(2000), NodeStatus::SUCCESS);
  Set("PerceptionStateInfo", "ObsState", 0);
  EXPECT_EQ(ticks(1), NodeStatus::SUCCESS);
  Set("PerceptionStateInfo", "ObsState", 1);
  EXPECT_EQ(ticks(2999), NodeStatus::SUCCESS);
  // Blocked, then lost: the case of the failing tick decides the code.
  Set("PerceptionStateInfo", "ObsState", 0);
  Set("BasicStateInfo", "Location", 1);
  // The count stands at 2999 from the blocked ticks. Losing the location adds the 3000th, so the
  // tick fails at once although this warning is new.
  EXPECT_EQ(ticks(1), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA313);
  // Velocity not refreshed: also reported by the task-status reply.
  Set("BasicStateInfo", "Location", 0);
  Set("PerceptionStateInfo", "Planning", 1);
  // The failure just before restarted the count, so this warning needs the full 3000 ticks again.
  EXPECT_EQ(ticks(3000), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA34D);
  Set("TaskInfo", "Tasking", 3);
  EXPECT_EQ(Tick("CheckTaskStatus"), NodeStatus::SUCCESS);
  // With the 0xA34D above still in Tasking/ErrorStatus, the reply shows -1 in both fields even
  // though Tasking is 3.
  EXPECT_EQ(I("CheckTask", "ErrorCode"), -1);
  EXPECT_EQ(I("CheckTask", "Status"), -1);
  Set("PerceptionStateInfo", "Planning", 0);
  EXPECT_EQ(ticks(1), NodeStatus::SUCCESS);
}

TEST_F(CheckStatusTest, CountersSharedByConcurrentWatchesFailExactlyOnce) {
  EXPECT_EQ(check->CheckContinuousWarningStatus(), NodeStatus::SUCCESS);  // count restarts
  // Set before the threads start, so that no tick of theirs is a clear one that would restart the
  // count.
  Set("PerceptionStateInfo", "ObsState", 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 1500; ++n)
        if (check->CheckContinuousWarningStatus() == NodeStatus::FAILURE) ++failures;
    });
  for (auto& t : threads) t.join();
  // 4 threads x 1500 ticks reach the limit at 3000 and again at 6000. A lost increment would give
  // fewer failures, and a count restarted too late would give more.
  EXPECT_EQ(failures, 2);  // 6000 warning ticks in all
}

TEST_F(CheckStatusTest, TaskProgressLocationAndStateNodes) {
  // NavTaskNotDone: done goal fails at once; otherwise the refresh marker is armed.
  Set("TaskInfo", "Tasking", 4);
  EXPECT_EQ(Tick("NavTaskNotDone"), NodeStatus::FAILURE);
  Set("TaskInfo", "Tasking", 3);
  Set("PerceptionStateInfo", "Planning", 0);
  // The marker is read after twenty calls, so the test does not fix at which of them it is armed.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(check->NavTaskNotDone(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("PerceptionStateInfo", "Planning"), 1);

  // Location: lost and relocating pause, recovery goes on.
  const std::pair<int, int> location_steps[] = {{1, 0}, {0, 0}, {0, 2}, {1, 0}, {0, 0}};
  const NodeStatus location_answers[] = {NodeStatus::FAILURE, NodeStatus::SUCCESS, NodeStatus::FAILURE,
                                         NodeStatus::FAILURE, NodeStatus::SUCCESS};
  for (size_t i = 0; i < 5; ++i) {
    Set("BasicStateInfo", "Location", location_steps[i].first);
    Set("Relocation", "Status", location_steps[i].second);
    EXPECT_EQ(Tick("CheckLocationStatus"), location_answers[i]) << i;
  }
  // This node reads its own mark in the Location group, so the steps above leave it unset.
  EXPECT_EQ(Tick("IsLocationKeepLoss"), NodeStatus::FAILURE);
  Set("Location", "KeepLoss", 1);
  EXPECT_EQ(Tick("IsLocationKeepLoss"), NodeStatus::SUCCESS);

  // Task state tests and setters.
  EXPECT_EQ(Tick("TaskIsNaving"), NodeStatus::SUCCESS);
  // The pause replaces the state 3 by 255, so the two state tests exclude each other; clearing the
  // pause brings 3 back.
  EXPECT_EQ(Tick("SetPauseStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 255);
  EXPECT_EQ(Tick("TaskIsPause"), NodeStatus::SUCCESS);
  EXPECT_EQ(Tick("TaskIsNaving"), NodeStatus::FAILURE);
  EXPECT_EQ(Tick("ClearPauseStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 3);
  EXPECT_EQ(Tick("TaskTerrainIsMixed"), NodeStatus::FAILURE);
  Set("Tasking", "Terrain", 3);
  EXPECT_EQ(Tick("TaskTerrainIsMixed"), NodeStatus::SUCCESS);
  EXPECT_EQ(Tick("TerrainModeIsAccumulation"), NodeStatus::FAILURE);
  // The group is PerceptionState, not the PerceptionStateInfo used by the other checks.
  Set("PerceptionState", "VMapTerrainMode", 20);
  EXPECT_EQ(Tick("TerrainModeIsAccumulation"), NodeStatus::SUCCESS);

  // Task-status reply and the end of a task.
  Set("Tasking", "Value", 42);
  Set("CheckTask", "ErrorStatus", 0);
  EXPECT_EQ(Tick("CheckTaskStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("CheckTask", "Value"), 42);
  // A running task without a fault answers 1, where the velocity warning in the test above gave
  // -1.
  EXPECT_EQ(I("CheckTask", "Status"), 1);
  Set("TaskInfo", "Tasking", 0);
  EXPECT_EQ(Tick("CheckTaskStatus"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("CheckTask", "ErrorCode"), 0);
  // The end of a task is judged by its goal status: an error code fails and 0x2300 passes.
  Set("Tasking", "ErrorStatus", 0xA34B);
  EXPECT_EQ(Tick("TaskDoneStatus"), NodeStatus::FAILURE);
  Set("Tasking", "ErrorStatus", 0x2300);
  EXPECT_EQ(Tick("TaskDoneStatus"), NodeStatus::SUCCESS);

  // Remote-control marker: the first request after clearing fails once and arms it.
  EXPECT_EQ(Tick("UpdateControl"), NodeStatus::SUCCESS);
  // UpdateControl cleared the marker, so the first request fails but arms it and the second
  // passes.
  EXPECT_EQ(Tick("CheckControlReadyStatus"), NodeStatus::FAILURE);
  EXPECT_EQ(Tick("CheckControlReadyStatus"), NodeStatus::SUCCESS);
  // Passes because Tasking was set to 0 above; while a task runs, this check refuses with 0x5001.
  EXPECT_EQ(Tick("CheckControlStatus"), NodeStatus::SUCCESS);
}

TEST_F(CheckStatusTest, ProtocolValidationRejectsMissingOrMiscountedParameterLists) {
  // Fifteen values match the number of parameters configured for a goal. They are counted, so
  // their content does not matter here.
  const std::vector<std::string> goal(15, "1");
  struct Case {
    const char* what;
    std::shared_ptr<Common::ExecData> request;
    NodeStatus status;
    const char* group;  // where ErrorStatus 43999 lands on a rejection
  };
  // The case with a full list followed by a list of one value shows that later lists are counted
  // too. A kind without configured parameter names passes without any list.
  const Case cases[] = {
      {"goal with all parameters", Request("1003", "1", {goal, goal}), NodeStatus::SUCCESS, nullptr},
      {"goal without a list", Request("1003", "1"), NodeStatus::FAILURE, "TaskInfo"},
      {"goal list too short", Request("1003", "1", {goal, {"1"}}), NodeStatus::FAILURE, "TaskInfo"},
      {"route without a list: its reply shows TaskInfo", Request("1003", "2"), NodeStatus::FAILURE, "TaskInfo"},
      {"remote control with its speed", Request("2", "1", {{"0.3"}}), NodeStatus::SUCCESS, nullptr},
      {"remote control with two values", Request("2", "1", {{"0.3", "1"}}), NodeStatus::FAILURE, "Forward"},
      {"remote control without parameter names", Request("2", "9"), NodeStatus::SUCCESS, nullptr},
      {"state report", Request("1001", "2"), NodeStatus::SUCCESS, nullptr},
      {"map update without its list", Request("1005", "2"), NodeStatus::FAILURE, "MapUpdate"},
      {"LED without its list", Request("1002", "1"), NodeStatus::FAILURE, "LedControl"},
      {"unknown kind", Request("1003", "99"), NodeStatus::FAILURE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mapped name is also the store group of the kind. It is empty for an unmapped request,
    // which then has no group to inspect.
    const std::string kind = conf.config->GetMapping(c.request->type, c.request->command);
    if (!kind.empty()) Set(kind.c_str(), "ErrorStatus", 0);
    if (c.group != nullptr) Set(c.group, "ErrorStatus", 0);
    // With validation off even the malformed requests pass, and nothing is written to the error
    // fields that were just cleared.
    EXPECT_EQ(Tick("IsProtocolValid", c.request), NodeStatus::SUCCESS);  // validation off (shipped)
    EXPECT_EQ(Tick("IsProtocolValidOn", c.request), c.status);
    // A rejection is reported in the group whose reply the client reads, which can differ from the
    // mapped kind: a route reports in TaskInfo. An accepted request must leave its own group at 0.
    if (c.group != nullptr) {
      EXPECT_EQ(I(c.group, "ErrorStatus"), 43999);
      EXPECT_EQ(I(c.group, "ErrorCode"), 1);
    } else if (!kind.empty()) {
      EXPECT_EQ(I(kind.c_str(), "ErrorStatus"), 0);
    }
  }
}

TEST(ControlClaimTest, OnlyARealNavigationTypeWithOneListClaims) {
  const auto payload = [](const std::string& type, const std::string& items) {
    return "<?xml version='1.0'?><PatrolDevice><Type>" + type + "</Type><Command>1</Command>" + items +
           "</PatrolDevice>";
  };
  EXPECT_TRUE(XMLWorker::ClaimsControl(payload("1003", "<Items><Value>1</Value></Items>")));
  // A goal without any list still claims control; checking its parameters is a separate step.
  EXPECT_TRUE(XMLWorker::ClaimsControl(payload("1003", "")));
  // An empty list is not counted, so one filled list remains.
  EXPECT_TRUE(XMLWorker::ClaimsControl(payload("1003", "<Items/><Items><Value>1</Value></Items>")));
  // Two filled lists do not count as a single goal, so there is no claim.
  EXPECT_FALSE(XMLWorker::ClaimsControl(payload("1003", "<Items><Value>1</Value></Items><Items><Value>2</Value></Items>")));
  // The text inside a value or a comment of another kind is no claim.
  EXPECT_FALSE(XMLWorker::ClaimsControl(payload("1001", "<Items><Value>&lt;Type&gt;1003&lt;/Type&gt;</Value></Items>")));
  EXPECT_FALSE(XMLWorker::ClaimsControl(payload("1001", "<!--<Type>1003</Type>-->")));
  EXPECT_FALSE(XMLWorker::ClaimsControl("<Other><Type>1003</Type></Other>"));
  // The closing tag is missing, so the document does not parse and makes no claim.
  EXPECT_FALSE(XMLWorker::ClaimsControl("<PatrolDevice><Type>1003</Type>"));
}

}  // namespace
