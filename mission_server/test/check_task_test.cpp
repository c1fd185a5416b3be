// The task-kind selectors and point-attribute actions on a real configuration set and store.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "bridge_fixture.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/check_task.h"

namespace {

// Matches can report just the names listed here; a new selector that also answers to an existing
// kind goes unnoticed until it is added.
const char* const kSelectors[] = {
    "TaskIsProtocolError", "TaskIsControl", "TaskIsMoveOver", "TaskIsStop", "TaskIsFinish", "TaskIsSwitchGait",
    "TaskIsSoftEmergencyStop", "TaskIsNav", "TaskIsData", "TaskIsStopNav", "TaskIsCoordinatePixel",
    "TaskIsMapUpdate", "TaskIsLedControl", "TaskIsPoseControl", "TaskIsCheckTask", "TaskIsInitLocation",
    "TaskIsMultipleNav", "TaskIsSoftEmergencyStopRecovery", "TaskIsStandUp", "TaskIsStartStepping",
    "TaskIsSwitchBodyHeight", "TaskIsGoCharge", "TaskIsExitCharge", "TaskIsMove", "TaskIsMotion",
    "TaskIsControlCharge", "TaskIsControlEmergency"};

class CheckTaskTest : public ::testing::Test {
 protected:
  // The registry's pointers without the ROS side: the selectors use only these three.
  CheckTaskTest() : logger("BtDoing"), check(&factory) {
    // The node object was built in the initialiser list, before these pointers were set, so it can
    // use them only from a tick onwards.
    DoingWorker::toml_worker_ = conf.config.get();
    DoingWorker::data_worker_ = conf.store.get();
    DoingWorker::logger_ = &logger;
  }
  ~CheckTaskTest() override {
    // The configuration and store are destroyed right after this body, so the static pointers must
    // not keep their addresses.
    DoingWorker::toml_worker_ = nullptr;
    DoingWorker::data_worker_ = nullptr;
    DoingWorker::logger_ = nullptr;
  }
  BT::NodeStatus Tick(const std::string& node, const std::string& type, const std::string& command,
                      std::deque<std::vector<std::string>> items = {}) {
    auto exec = std::make_shared<Common::ExecData>();
    exec->type = type;
    exec->command = command;
    exec->items = std::move(items);
    auto board = BT::Blackboard::create();
    board->set("exec", exec);
    // These two selectors write the number of items to a "size" port. The others do not declare
    // it, and the factory rejects an undeclared port.
    const bool sized = node == "TaskIsNav" || node == "TaskIsMultipleNav";
    BT::Tree tree = factory.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\"><" + node +
            " exec=\"{exec}\"" + (sized ? " size=\"{size}\"" : "") + "/></BehaviorTree></root>",
        board);
    BT::NodeStatus status = tree.tickOnce();
    // Reading throws when the node wrote nothing, so this also proves that "size" is set on a
    // failing tick.
    if (sized) size = board->get<int>("size");
    return status;
  }
  // The selectors that succeed for a request.
  std::set<std::string> Matches(const std::string& type, const std::string& command,
                                std::deque<std::vector<std::string>> items = {{"1"}}) {
    std::set<std::string> found;
    // Every selector is ticked on its own tree with the same request. The default single item is
    // there because some of them, such as TaskIsSwitchGait, fail without a value.
    for (const char* node : kSelectors)
      if (Tick(node, type, command, items) == BT::NodeStatus::SUCCESS) found.insert(node);
    return found;
  }
  int I(const char* g, const char* k) { return conf.store->GetData(g, k).i; }

  BridgeConf conf;
  ZtLogger logger;
  BT::BehaviorTreeFactory factory;
  CheckTask check;
  // Keeps -1 until one of the two sized selectors has been ticked.
  int size = -1;
};

TEST_F(CheckTaskTest, EachKindSelectsItsNodes) {
  using S = std::set<std::string>;
  // TaskIsData answers to each request in this table, even an unmapped one. The type is compared
  // as text, so "02" does not count as "2" and matches nothing else.
  const std::map<std::pair<std::string, std::string>, S> cases = {
      {{"0", "0"}, {"TaskIsProtocolError", "TaskIsData"}},
      {{"2", "9"}, {"TaskIsControl", "TaskIsStop", "TaskIsMotion", "TaskIsData"}},
      {{"2", "1"}, {"TaskIsControl", "TaskIsMove", "TaskIsData"}},
      {{"2", "17"}, {"TaskIsControl", "TaskIsSoftEmergencyStopRecovery", "TaskIsControlEmergency", "TaskIsData"}},
      {{"2", "15"}, {"TaskIsControl", "TaskIsGoCharge", "TaskIsControlCharge", "TaskIsData"}},
      {{"2", "14"}, {"TaskIsControl", "TaskIsSwitchGait", "TaskIsMotion", "TaskIsData"}},
      {{"2", "18"}, {"TaskIsControl", "TaskIsPoseControl", "TaskIsData"}},
      {{"1003", "1"}, {"TaskIsNav", "TaskIsData"}},
      {{"1003", "2"}, {"TaskIsMultipleNav", "TaskIsData"}},
      {{"1004", "1"}, {"TaskIsStopNav", "TaskIsData"}},
      {{"1004", "2"}, {"TaskIsCheckTask", "TaskIsData"}},
      {{"1005", "1"}, {"TaskIsInitLocation", "TaskIsData"}},
      {{"1002", "1"}, {"TaskIsLedControl", "TaskIsData"}},
      // Not in MAPPING, and a Type text that only reads as 2.
      {{"1003", "99"}, {"TaskIsData"}},
      {{"02", "9"}, {"TaskIsData"}}};
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.first + "-" + request.second);
    // Comparing whole sets also catches a selector that matches when it should not.
    EXPECT_EQ(Matches(request.first, request.second), expected);
  }
}

TEST_F(CheckTaskTest, SelectorsPrepareTheStore) {
  // Remote control clears the motion error codes.
  conf.store->UpdateData("Stop", "ErrorCode", int32_t{7});
  EXPECT_EQ(Tick("TaskIsControl", "2", "9"), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(I("Stop", "ErrorCode"), 0);

  conf.store->UpdateData("ControlInfo", "Controling", int32_t{1});
  EXPECT_EQ(Tick("TaskIsSwitchGait", "2", "14", {{"4"}}), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(I("ControlInfo", "Controling"), 0);
  // The text "4" of the first item is stored as the integer 4.
  EXPECT_EQ(I("ControlInfo", "Gait"), 4);
  // Without a value: FAILURE and nothing written.
  conf.store->UpdateData("ControlInfo", "Controling", int32_t{1});
  EXPECT_EQ(Tick("TaskIsSwitchGait", "2", "14"), BT::NodeStatus::FAILURE);
  // The line before has no item at all, while this one has an item without values; both count as a
  // missing value.
  EXPECT_EQ(Tick("TaskIsSwitchBodyHeight", "2", "13", {{}}), BT::NodeStatus::FAILURE);
  EXPECT_EQ(I("ControlInfo", "Controling"), 1);
  EXPECT_EQ(I("ControlInfo", "Gait"), 4);

  // Parameters of the first item into the kind's group, "0" where missing.
  EXPECT_EQ(Tick("TaskIsLedControl", "1002", "1", {{"10", "20", "30", "40", "50"}}), BT::NodeStatus::SUCCESS);
  // Values go to the parameters in their configured order, so the fifth one, 50, ends up in LUM.
  EXPECT_EQ(I("LedControl", "LUM"), 50);
  EXPECT_EQ(Tick("TaskIsLedControl", "1002", "1"), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(I("LedControl", "Red"), 0);
  // The filled-in "0" is converted to the type of the key and not stored as text.
  EXPECT_EQ(conf.store->GetData("LedControl", "LUM").tag, DataValue::kInteger);
  EXPECT_EQ(I("LedControl", "LUM"), 0);
  // Only the first item is used. Its list ends after the pitch value 0.2, so Rate becomes 0 and
  // not a 9 from the second item.
  EXPECT_EQ(Tick("TaskIsPoseControl", "2", "18", {{"0.1", "0.2"}, {"9", "9", "9", "9"}}), BT::NodeStatus::SUCCESS);
  EXPECT_FLOAT_EQ(conf.store->GetData("PoseControl", "PosePitch").f, 0.2f);
  EXPECT_EQ(I("PoseControl", "Rate"), 0);

  // Navigation: "size" on every tick, Global/Socket on a match.
  EXPECT_EQ(Tick("TaskIsNav", "1003", "99", {{"1"}, {"2"}}), BT::NodeStatus::FAILURE);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(Tick("TaskIsNav", "1003", "1", {{"1"}, {"2"}, {"3"}}), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(I("Global", "Socket"), 2);
}

TEST_F(CheckTaskTest, PointAttributes) {
  BT::Tree tree;
  auto run = [&](const char* node) {
    return factory.createTreeFromText("<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\"><" +
                                      std::string(node) + "/></BehaviorTree></root>")
        .tickOnce();
  };
  // The index of each name is the PointInfo value expected to select it.
  const char* const nodes[] = {"DoneTaskIsTransPoint", "DoneTaskIsTaskPoint", "DoneTaskIsChargeReadyPoint",
                               "DoneTaskIsChargePoint", "DoneTaskIsStairsReadyPoint"};
  // Never written: a transition point.
  for (int n = 0; n < 5; ++n) EXPECT_EQ(run(nodes[n]), n == 0 ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE);
  conf.store->UpdateData("Tasking", "PointInfo", int32_t{3});
  for (int n = 0; n < 5; ++n) EXPECT_EQ(run(nodes[n]), n == 3 ? BT::NodeStatus::SUCCESS : BT::NodeStatus::FAILURE);
  // The test does not write Tasking itself; the 5 comes from the point actions that ran above.
  EXPECT_EQ(I("TaskInfo", "Tasking"), 5);
}

}  // namespace
