// The navigation nodes on a real configuration set, store and ROS bridge (no navigation servers)
// with the fake motion host receiving the stair frames.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/nav_exec.h"
#include "test_doubles/fake_motion_host.h"

using namespace std::chrono_literals;
using BT::NodeStatus;

namespace {

// Drives the navigation nodes by writing task values to a real store, then checks the returned
// status, the values left in the store and the stair frames that reached the fake host. Nodes that
// need the request's goals are ticked through a one-node tree; others are mostly called directly
// on the NavExec object. Tasking/ErrorStatus holds the state of the current goal, and the closing
// nodes turn it into the TaskInfo result. Steps within a test share the store, so later checks
// often rest on values set earlier.
constexpr uint32_t kStairsMode = 603;

class NavExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // extra_config is appended here, so a derived fixture has to fill it before calling this
    // SetUp.
    ConfTree::Write(conf.tree.override_dir() + "config.toml",
                    "MOTION_IP = \"127.0.0.1\"\nMOTION_PORT = " + std::to_string(host.port()) + "\n" + extra_config);
    conf.config = std::make_unique<TomlWorker>("m41", conf.tree.program_dir());
    conf.store = std::make_unique<DataWorker>(conf.config.get());
    DoingWorker::toml_worker_ = conf.config.get();
    DoingWorker::data_worker_ = conf.store.get();
    DoingWorker::logger_ = &logger;
    ros_worker = std::make_unique<ROSWorker>(conf.config.get(), conf.store.get());
    DoingWorker::ros_worker_ = ros_worker.get();
    RobotCommander::Init();
    nav = std::make_unique<NavExec>(&factory);
    // The start budget is read through the class, not an instance, so a partly spent one would
    // otherwise carry over into the next test.
    NavExec::ResetRelocationBudgets();
  }
  void TearDown() override {
    // The commander goes first, while the ROS worker and the store are still there. Each
    // DoingWorker pointer is cleared before its object is destroyed, so none is left dangling.
    RobotCommander::Delete();
    nav.reset();
    DoingWorker::ros_worker_ = nullptr;
    ros_worker.reset();
    DoingWorker::toml_worker_ = nullptr;
    DoingWorker::data_worker_ = nullptr;
    DoingWorker::logger_ = nullptr;
  }
  int I(const char* g, const char* k) { return conf.store->GetData(g, k).i; }
  void Set(const char* g, const char* k, int v) { conf.store->UpdateData(g, k, int32_t(v)); }
  void SetF(const char* g, const char* k, float v) { conf.store->UpdateData(g, k, v); }
  // Stair frame values that arrived (waits for n of them, or briefly for none).
  std::vector<int32_t> StairFrames(size_t n) {
    host.waitFor(kStairsMode, n, n == 0 ? 300ms : 5s);
    std::vector<int32_t> values;
    // Returns every stair frame since the last host.clear(), so a surplus frame fails the
    // comparison as surely as a missing one.
    for (const auto& f : host.frames(kStairsMode)) values.push_back(f.value);
    return values;
  }
  NodeStatus Node(const std::string& xml, std::shared_ptr<Common::ExecData> exec = nullptr) {
    auto board = BT::Blackboard::create();
    // The board holds the same shared object as the caller, so goals a node takes off the list are
    // gone from the test's exec too.
    if (exec) board->set("exec", exec);
    BT::Tree tree = factory.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"M\"><BehaviorTree ID=\"M\">" + xml + "</BehaviorTree></root>",
        board);
    // A single tick, so a node that is still working comes back as RUNNING instead of being waited
    // for.
    return tree.tickOnce();
  }

  std::string extra_config;
  test_doubles::FakeMotionHost host{false};
  BridgeConf conf;
  ZtLogger logger{"BtDoing"};
  std::unique_ptr<ROSWorker> ros_worker;
  BT::BehaviorTreeFactory factory;
  std::unique_ptr<NavExec> nav;
};

// One row of the table: values written to the store, then the values expected after JudgeTask.
// Rows are filled by position, so the field order must match the initializers.
struct JudgeCase {
  const char* name;
  int gait, terrain, manner, obs_mode, obstacles;
  float goal_z, robot_z;
  // expected
  int nav_mode, manner_after, obs_mode_after, gait_after, terrain_after;
  std::vector<int32_t> stairs;
};

TEST_F(NavExecTest, JudgeTaskAdaptsTheGoal) {
  // Comparisons with NaN are false, so the height difference counts as neither up nor down and the
  // manner decides: manner 0 gives the frames 1, 1, 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The height difference is goal_z minus robot_z, set against a threshold of 0.8. In the first
  // row 1.0 - 0.0 is above it, so the goal counts as up and manner 1 becomes 0. In the third row
  // -0.8 is not below -0.8, so manner 1 stands and the frames are 2, 2, 2.
  const JudgeCase cases[] = {
      {"stairs up", 4, 0, 1, 0, 0, 1.0f, 0.0f, 0, 0, 2, 4, 0, {1, 1, 1}},
      {"stairs down", 4, 0, 0, 0, 0, -1.0f, 0.0f, 0, 1, 2, 4, 0, {2, 2, 2}},
      {"exactly minus the threshold goes by manner", 6, 0, 1, 0, 0, -0.8f, 0.0f, 0, 1, 2, 6, 3, {2, 2, 2}},
      {"height not a number goes by manner", 7, 0, 0, 0, 0, nan, 0.0f, 0, 0, 2, 7, 3, {1, 1, 1}},
      {"stairs, other manner: only Obscacles", 4, 0, 5, 0, 1, 0.0f, 0.0f, 1, 5, 2, 4, 0, {}},
      {"flat ground keeps the operator's values", 0, 0, 0, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0, 0, {}},
      {"shortcut 12", 0, 0, 0, 12, 0, 0.0f, 0.0f, 0, 0, 1, 0, 0, {}},
      {"shortcut 10", 0, 0, 0, 10, 0, 0.0f, 0.0f, 0, 0, 0, 0, 0, {}},
      // Mixed terrain walks in gait 7 and takes its stair settings at once.
      {"terrain 3 with gait 0", 0, 3, 0, 0, 0, 0.0f, 0.0f, 0, 0, 2, 7, 3, {1, 1, 1}},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's frames, which would otherwise be counted for this row.
    host.clear();
    // Starts at 1, so rows that expect 0 prove that the node changed the mode.
    Set("Tasking", "NavMode", 1);
    Set("Tasking", "Gait", c.gait);
    Set("Tasking", "Terrain", c.terrain);
    Set("Tasking", "Manner", c.manner);
    Set("Tasking", "ObsMode", c.obs_mode);
    Set("Tasking", "Obscacles", c.obstacles);
    SetF("Tasking", "PosZ", c.goal_z);
    SetF("BasicStateInfo", "PosZ", c.robot_z);
    EXPECT_EQ(nav->JudgeTask(), NodeStatus::SUCCESS);
    EXPECT_EQ(I("TaskInfo", "Tasking"), 2);
    EXPECT_EQ(I("Tasking", "NavMode"), c.nav_mode);
    EXPECT_EQ(I("Tasking", "Manner"), c.manner_after);
    EXPECT_EQ(I("Tasking", "ObsMode"), c.obs_mode_after);
    EXPECT_EQ(I("Tasking", "Gait"), c.gait_after);
    EXPECT_EQ(I("Tasking", "Terrain"), c.terrain_after);
    EXPECT_EQ(StairFrames(c.stairs.size()), c.stairs);
  }
}

TEST_F(NavExecTest, GoalLoadingAndSending) {
  // A goal must bring one string for each TaskInfo parameter, so the sizes follow the
  // configuration instead of a fixed number.
  const size_t names = conf.config->GetRecvParameters("TaskInfo").size();
  auto exec = std::make_shared<Common::ExecData>();
  std::vector<std::string> first(names, "0"), second(names, "0"), shorter(names - 1, "5");
  first[0] = "11";
  first[1] = "1.5";
  second[0] = "12";
  // Goals are taken from the front: 11 loads, the short one is refused, then 12 loads.
  exec->items = {first, shorter, second};
  EXPECT_EQ(Node("<TaskValue exec=\"{exec}\" value=\"{v}\"/>", exec), NodeStatus::SUCCESS);
  // Reading the value does not use up a goal; UpdataNavTask does that.
  EXPECT_EQ(exec->items.size(), 3u);
  EXPECT_EQ(Node("<UpdataNavTask exec=\"{exec}\"/>", exec), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Tasking", "Value"), 11);
  EXPECT_FLOAT_EQ(conf.store->GetData("Tasking", "PosX").f, 1.5f);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0x2300);
  // A goal with a value missing is refused whole and taken off the request.
  EXPECT_EQ(Node("<UpdataNavTask exec=\"{exec}\"/>", exec), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xABDF);
  EXPECT_EQ(I("Tasking", "Value"), 11);
  EXPECT_EQ(Node("<UpdataNavTask exec=\"{exec}\"/>", exec), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Tasking", "Value"), 12);
  EXPECT_EQ(Node("<UpdataNavTask exec=\"{exec}\"/>", exec), NodeStatus::SUCCESS);  // none left
  EXPECT_EQ(I("Tasking", "Value"), 12);
  EXPECT_EQ(Node("<TaskNavOver/>"), NodeStatus::SUCCESS);
  // The refused middle goal still decides the final result, although goal 12 was loaded after it.
  EXPECT_EQ(I("TaskInfo", "ErrorCode"), 1);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xABDF);

  // No navigation link, or a mode without a server: the node fails with a code.
  Set("Tasking", "NavMode", 1);
  EXPECT_EQ(nav->SendGoal(), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA312);
  Set("Tasking", "NavMode", 3);
  EXPECT_EQ(nav->SendGoal(), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xABDF);
}

TEST_F(NavExecTest, StopBeforeTheGoalIsLoadedCancelsTheTask) {
  // A StopNav while the task is leaving the pile or between goals: the next goal is not loaded
  // (its reset of the error status would wipe out the cancellation) and the task ends cancelled.
  auto exec = std::make_shared<Common::ExecData>();
  std::vector<std::string> goal(conf.config->GetRecvParameters("TaskInfo").size(), "0");
  goal[0] = "31";
  exec->items = {goal};
  // SetNavCanceled does nothing when Tasking is 0, so the task has to be marked as running first.
  Set("TaskInfo", "Tasking", 1);
  EXPECT_EQ(Node("<SetNavCanceled/>"), NodeStatus::SUCCESS);
  Set("Tasking", "ErrorStatus", 0x2300);  // as if the stop came before the previous goal's reset
  EXPECT_EQ(Node("<UpdataNavTask exec=\"{exec}\"/>", exec), NodeStatus::FAILURE);
  // The goal stays on the request because the stop is noticed before anything is taken off.
  EXPECT_EQ(exec->items.size(), 1u);
  EXPECT_NE(I("Tasking", "Value"), 31);
  // The cancelled code is back although 0x2300 had overwritten it, so the stop is remembered apart
  // from ErrorStatus.
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0x2302);
  EXPECT_EQ(Node("<HandleNavingCanceled/>"), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "ErrorCode"), 2);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 0);
  EXPECT_EQ(I("StopNav", "StopState"), 0);
}

TEST_F(NavExecTest, ChargePointStoredOnlyForChargePointsAndAFailedWriteFails) {
  // The offsets below are added to the shipped value, so a store that wrongly happens or is
  // skipped always shows.
  const float shipped = conf.config->GetData("ChargePoint", "PosX").f;
  Set("Tasking", "PointInfo", 2);
  SetF("Tasking", "PosX", shipped + 1.0f);
  EXPECT_EQ(nav->SetChargePoint(), NodeStatus::SUCCESS);
  EXPECT_FLOAT_EQ(conf.config->GetData("ChargePoint", "PosX").f, shipped);
  Set("Tasking", "PointInfo", 3);
  SetF("Tasking", "PosX", shipped + 2.5f);
  EXPECT_EQ(nav->SetChargePoint(), NodeStatus::SUCCESS);
  EXPECT_FLOAT_EQ(conf.config->GetData("ChargePoint", "PosX").f, shipped + 2.5f);
  // data.toml cannot be replaced (a directory stands in its place).
  const std::string data = conf.tree.override_dir() + "data.toml";
  ASSERT_EQ(::remove(data.c_str()), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  // The entry inside keeps the directory from being removed as an empty one, so the file cannot
  // take its place.
  ASSERT_EQ(::mkdir((data + "/keep").c_str(), 0755), 0);
  SetF("Tasking", "PosX", 4.0f);
  EXPECT_EQ(nav->SetChargePoint(), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), NavExec::kChargePointNotStored);
}

TEST_F(NavExecTest, TaskStateAndExceptions) {
  // With no task running, a cancel succeeds but leaves both the stop state and the error status
  // alone.
  Set("TaskInfo", "Tasking", 0);
  Set("Tasking", "ErrorStatus", 0x2300);
  EXPECT_EQ(nav->SetNavCanceled(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("StopNav", "StopState"), 0);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0x2300);

  // An error status of 0 leaves nothing to handle, so the node fails. With 0xA313 it copies the
  // code to TaskInfo, sets ErrorCode 1 and puts Tasking back to 0.
  Set("Tasking", "ErrorStatus", 0);
  EXPECT_EQ(nav->HandleNavingException(), NodeStatus::FAILURE);
  Set("TaskInfo", "Tasking", 3);
  Set("Tasking", "ErrorStatus", 0xA313);
  EXPECT_EQ(nav->HandleNavingException(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "ErrorCode"), 1);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0xA313);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 0);

  Set("TaskInfo", "ErrorStatus", 0);
  Set("TaskInfo", "ErrorCode", 0);
  EXPECT_EQ(nav->HandleCheckingException(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "ErrorCode"), 1);

  // Both conditions count: ChargeState 0 fails, ChargeState 2 with TaskInfo status 0x2300
  // succeeds, and the same ChargeState with 0xA302 fails again.
  Set("Tasking", "ErrorStatus", 0xA341);
  Set("CallState", "ChargeState", 0);
  EXPECT_EQ(nav->CanIgnoreAction(), NodeStatus::FAILURE);
  Set("CallState", "ChargeState", 2);
  Set("TaskInfo", "ErrorStatus", 0x2300);
  EXPECT_EQ(nav->CanIgnoreAction(), NodeStatus::SUCCESS);
  Set("TaskInfo", "ErrorStatus", 0xA302);
  EXPECT_EQ(nav->CanIgnoreAction(), NodeStatus::FAILURE);

  // State 255 means the stop cannot be skipped, and the node moves the task to state 4. State 1 is
  // skipped and left as it is.
  Set("TaskInfo", "Tasking", 255);
  EXPECT_EQ(nav->CanIngoreStop(), NodeStatus::FAILURE);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 4);
  Set("TaskInfo", "Tasking", 1);
  EXPECT_EQ(nav->CanIngoreStop(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 1);

  Set("TaskInfo", "Tasking", 3);
  Set("Tasking", "ErrorStatus", 0x2300);
  EXPECT_EQ(nav->SetNavCanceled(), NodeStatus::SUCCESS);
  // Stays RUNNING while Tasking is not 0; HandleNavingCanceled resets it, and the last call below
  // then succeeds.
  EXPECT_EQ(nav->WaitForIdle(), NodeStatus::RUNNING);
  EXPECT_EQ(nav->HandleNavingCanceled(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("TaskInfo", "ErrorCode"), 2);
  EXPECT_EQ(I("TaskInfo", "ErrorStatus"), 0x2302);
  EXPECT_EQ(I("TaskInfo", "Tasking"), 0);
  EXPECT_EQ(I("StopNav", "StopState"), 0);
  EXPECT_EQ(nav->WaitForIdle(), NodeStatus::SUCCESS);
}

TEST_F(NavExecTest, RelocationSwitchesAndResults) {
  // A module that never reports: three start commands, then failure with 0xA313.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nav->StartRelocation(), NodeStatus::RUNNING);
  EXPECT_EQ(NavExec::start_budget(), 0);
  EXPECT_EQ(nav->StartRelocation(), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA313);
  EXPECT_EQ(NavExec::start_budget(), 3);
  // It reports running after the first command: the next fresh report succeeds.
  EXPECT_EQ(nav->StartRelocation(), NodeStatus::RUNNING);
  Set("Relocation", "Status", 3);
  // CallbackStatus 1 marks a fresh report. Success clears it, so an old report cannot answer a
  // later command.
  Set("Relocation", "CallbackStatus", 1);
  EXPECT_EQ(nav->StartRelocation(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Relocation", "CallbackStatus"), 0);
  EXPECT_EQ(NavExec::start_budget(), 3);
  // Stop: last report "running" sends the stop; a fresh "not running" ends it.
  EXPECT_EQ(nav->StopRelocation(), NodeStatus::RUNNING);
  Set("Relocation", "Status", 0);
  Set("Relocation", "CallbackStatus", 1);
  EXPECT_EQ(nav->StopRelocation(), NodeStatus::SUCCESS);
  EXPECT_EQ(nav->StopRelocation(), NodeStatus::SUCCESS);  // nothing running was reported

  // Gait 0 is replaced by 2 and the mode becomes 1, while a stair gait such as 4 is kept.
  Set("Relocation", "Status", 5);
  Set("Tasking", "Gait", 0);
  Set("Tasking", "NavMode", 0);
  EXPECT_EQ(nav->NeedGoingRelocation(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Tasking", "Gait"), 2);
  EXPECT_EQ(I("Tasking", "NavMode"), 1);
  Set("Tasking", "Gait", 4);
  Set("Tasking", "NavMode", 0);
  EXPECT_EQ(nav->NeedGoingRelocation(), NodeStatus::SUCCESS);
  EXPECT_EQ(I("Tasking", "Gait"), 4);
  // Status 2 counts as over but not as a success, so the first node succeeds and the check after
  // it fails with 0xA313.
  Set("Relocation", "Status", 2);
  EXPECT_EQ(nav->IsRelocationOver(), NodeStatus::SUCCESS);
  EXPECT_EQ(nav->CheckRelocationStatus(), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA313);
  // Returns FAILURE even though it has done its work, and its 0xA399 replaces the earlier code.
  EXPECT_EQ(nav->SetRelocationErrorStatus(), NodeStatus::FAILURE);
  EXPECT_EQ(I("Tasking", "ErrorStatus"), 0xA399);
}

class NavSettingsTest : public NavExecTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which writes it to config.toml. THRESHOLD_Z is a TOML integer
    // here, not a float.
    extra_config = "THRESHOLD_Z = 1\nNAV_MODE = 2\n";
    NavExecTest::SetUp();
  }
};

TEST_F(NavSettingsTest, IntegerThresholdRefusedAndShortcutBeatsForcedMode) {
  // The integer 1 is not converted to 1.0; the threshold stays at 0.8.
  EXPECT_FLOAT_EQ(nav->stair_threshold(), 0.8f);
  EXPECT_EQ(nav->forced_nav_mode(), 2);
  Set("Tasking", "Gait", 0);
  // ObsMode 12 asks for mode 0. Were the forced mode 2 applied last, NavMode would end as 2.
  Set("Tasking", "ObsMode", 12);
  Set("Tasking", "NavMode", 0);
  nav->JudgeTask();
  EXPECT_EQ(I("Tasking", "NavMode"), 0);
}

}  // namespace
