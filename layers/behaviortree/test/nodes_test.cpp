// Control and decorator nodes on scripted leaves, tickWhileRunning, RUNNING from synchronous
// actions, and nodes that throw.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bt_engine/bt_factory.h"

namespace {

using BT::NodeStatus;
constexpr NodeStatus S = NodeStatus::SUCCESS;
constexpr NodeStatus F = NodeStatus::FAILURE;
constexpr NodeStatus R = NodeStatus::RUNNING;

// Answers of the scripted leaves and what they saw.
struct Script {
  std::map<std::string, std::deque<NodeStatus>> answers;  // the last answer repeats
  std::vector<std::string> log;
};

// A leaf that answers from its script and logs its ticks and halts.
class Scripted : public BT::ConditionNode {
 public:
  // The script is borrowed and must outlive the tree. `key` selects the leaf's answers and is also
  // its entry in the log.
  Scripted(const std::string& name, const BT::NodeConfig& config, Script* script, std::string key)
      : ConditionNode(name, config), script_(script), key_(std::move(key)) {}

 protected:
  NodeStatus tick() override {
    script_->log.push_back(key_);
    // A key without answers makes at() throw, which surfaces as a NodeExecutionError. A key that
    // is listed needs at least one answer, since front() must not be called on an empty deque.
    auto& answers = script_->answers.at(key_);
    const NodeStatus answer = answers.front();
    // The last answer stays in place: {R, S} gives R, S, S and so on.
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  // haltNode() calls this only on a leaf that is still RUNNING, so "A:halt" in a log proves that a
  // running leaf was stopped, and its absence that the leaf had finished.
  void halt() override { script_->log.push_back(key_ + ":halt"); }

 private:
  Script* script_;
  std::string key_;
};

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Element name, script key and log entry are the same letter, so a case's body and its log can
    // be read side by side.
    for (const char* key : {"A", "B", "C"}) {
      factory_.registerNodeType<Scripted>(key, &script_, std::string(key));
    }
  }
  // `body` must be a single element, as a tree has exactly one root node.
  BT::Tree build(const std::string& body) {
    return factory_.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"T\"><BehaviorTree ID=\"T\">" + body +
        "</BehaviorTree></root>");
  }
  BT::BehaviorTreeFactory factory_;
  Script script_;
};

// Puts a space between entries but none around '|': A, B, |, B becomes "A B|B". The test for empty
// text comes first because back() needs at least one character.
std::string joined(const std::vector<std::string>& log) {
  std::string text;
  for (const auto& entry : log) text += (text.empty() || entry == "|" || text.back() == '|' ? "" : " ") + entry;
  return text;
}

TEST_F(NodesTest, ControlAndDecoratorSemantics) {
  struct Case {
    const char* body;
    std::map<std::string, std::deque<NodeStatus>> answers;
    // Its length also sets how many times the tree is ticked.
    std::vector<NodeStatus> roots;  // the root's answer at each tickOnce
    const char* log;                // ticks and halts, '|' between ticks
  };
  // The logs tell apart nodes whose answers agree. After a RUNNING B, Sequence resumes at B ("A
  // B|B C") while ReactiveSequence asks A again ("A B|A B") and halts B if A now fails. Parallel
  // does not tick finished children again: with A failed, B running and C succeeded, the next tick
  // runs B alone, and its success is the second of the two needed. In a Retry, RUNNING spends no
  // try: with two tries, {R, F, S} pauses once, fails once and still succeeds.
  const std::vector<Case> cases = {
      {"<Sequence><A/><B/><C/></Sequence>", {{"A", {S}}, {"B", {F}}, {"C", {S}}}, {F}, "A B"},
      {"<Sequence><A/><B/><C/></Sequence>", {{"A", {S}}, {"B", {R, S}}, {"C", {S}}}, {R, S},
       "A B|B C"},
      {"<Fallback><A/><B/><C/></Fallback>", {{"A", {F}}, {"B", {S}}, {"C", {S}}}, {S}, "A B"},
      {"<Fallback><A/><B/></Fallback>", {{"A", {F}}, {"B", {R, F}}}, {R, F}, "A B|B"},
      {"<ReactiveSequence><A/><B/></ReactiveSequence>", {{"A", {S}}, {"B", {R, S}}}, {R, S},
       "A B|A B"},
      {"<ReactiveSequence><A/><B/></ReactiveSequence>", {{"A", {S, F}}, {"B", {R}}}, {R, F},
       "A B|A B:halt"},
      {"<ReactiveFallback><A/><B/></ReactiveFallback>", {{"A", {F, S}}, {"B", {R}}}, {R, S},
       "A B|A B:halt"},
      {"<Parallel><A/><B/></Parallel>", {{"A", {S}}, {"B", {R, S}}}, {R, S}, "A B|B"},
      {"<Parallel success_count=\"1\"><A/><B/></Parallel>", {{"A", {R}}, {"B", {S}}}, {S},
       "A B A:halt"},
      {"<Parallel><A/><B/></Parallel>", {{"A", {R}}, {"B", {F}}}, {F}, "A B A:halt"},
      {"<Parallel success_count=\"2\" failure_count=\"2\"><A/><B/><C/></Parallel>",
       {{"A", {F}}, {"B", {R, S}}, {"C", {S}}}, {R, S}, "A B C|B"},
      {"<Parallel success_count=\"-1\" failure_count=\"3\"><A/><B/><C/></Parallel>",
       {{"A", {F}}, {"B", {S}}, {"C", {S}}}, {F}, "A"},  // all can no longer succeed
      {"<Inverter><A/></Inverter>", {{"A", {S}}}, {F}, "A"},
      {"<Inverter><A/></Inverter>", {{"A", {R, F}}}, {R, S}, "A|A"},
      {"<ForceSuccess><A/></ForceSuccess>", {{"A", {R, F}}}, {R, S}, "A|A"},
      {"<ForceFailure><A/></ForceFailure>", {{"A", {S}}}, {F}, "A"},
      {"<RetryUntilSuccessful num_attempts=\"3\"><A/></RetryUntilSuccessful>",
       {{"A", {F, F, S}}}, {S}, "A A A"},
      {"<RetryUntilSuccessful num_attempts=\"2\"><A/></RetryUntilSuccessful>", {{"A", {F}}}, {F},
       "A A"},
      {"<RetryUntilSuccessful num_attempts=\"2\"><A/></RetryUntilSuccessful>",
       {{"A", {R, F, S}}}, {R, S}, "A|A A"},
      {"<Repeat num_cycles=\"3\"><A/></Repeat>", {{"A", {S}}}, {S}, "A A A"},
      {"<Repeat num_cycles=\"3\"><A/></Repeat>", {{"A", {S, F}}}, {F}, "A A"},
      {"<KeepRunningUntilFailure><A/></KeepRunningUntilFailure>", {{"A", {S, R, F}}}, {R, R, F},
       "A|A|A"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The leaves point at script_, so it is refilled in place. Answers used up by the last case
    // are restored here, and the log starts empty.
    script_.answers = cases[i].answers;
    script_.log.clear();
    BT::Tree tree = build(cases[i].body);
    std::vector<NodeStatus> roots;
    for (size_t tick = 0; tick < cases[i].roots.size(); ++tick) {
      if (tick > 0) script_.log.push_back("|");
      // tickOnce() leaves the tree as it stands after the tick. tickWhileRunning() would hide the
      // separate RUNNING answers.
      roots.push_back(tree.tickOnce());
    }
    EXPECT_EQ(roots, cases[i].roots) << "case " << i << ": " << cases[i].body;
    // Checked while the tree is alive, because its destructor halts it and could add entries.
    EXPECT_EQ(joined(script_.log), cases[i].log) << "case " << i << ": " << cases[i].body;
  }
}

TEST_F(NodesTest, TickWhileRunningTicksUntilDoneAndLeavesTheTreeReusable) {
  script_.answers = {{"A", {R, R, S}}, {"B", {S}}};
  BT::Tree tree = build("<Sequence><A/><B/></Sequence>");
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), S);
  // Three ticks reach A and only the third goes on to B. The closing haltTree() leaves no ":halt",
  // since both leaves have finished by then.
  EXPECT_EQ(joined(script_.log), "A A A B");
  EXPECT_EQ(tree.rootNode()->status(), NodeStatus::IDLE);

  script_.log.clear();
  script_.answers = {{"A", {S}}, {"B", {F}}};
  // The same tree starts again from A and shows that a FAILURE ends the loop as well.
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), F);
  EXPECT_EQ(joined(script_.log), "A B");
}

TEST_F(NodesTest, WakeUpSignalCutsThePauseShort) {
  int ticks = 0;
  factory_.registerSimpleCondition("Waker", [&ticks](BT::TreeNode& node) {
    if (++ticks == 3) return S;
    // The signal is sent during the tick, before the pause begins on the same thread. It works
    // because WakeUpSignal remembers it until the next wait. Ticks 1 and 2 each do this; without
    // it the two pauses would take 60 seconds and miss the limit of 20.
    node.emitWakeUpSignal();
    return R;
  });
  BT::Tree tree = build("<Waker/>");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::seconds(30)), S);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(ticks, 3);
}

// A class node that breaks the synchronous contract.
class RunningAction : public BT::SyncActionNode {
 public:
  using SyncActionNode::SyncActionNode;
  NodeStatus tick() override { return R; }
};

TEST_F(NodesTest, RunningFromSynchronousActionsIsALogicErrorNamingTheNode) {
  factory_.registerNodeType<RunningAction>("RunningAction");
  factory_.registerSimpleAction("RunningSimple", [] { return R; });
  factory_.registerSimpleCondition("RunningCondition", [] { return R; });
  // The class form and the function form must both be caught, and the name attribute, not the type
  // name, must be reported.
  for (const char* body : {"<RunningAction name=\"ra\"/>", "<RunningSimple name=\"ra\"/>"}) {
    BT::Tree tree = build(body);
    try {
      tree.tickOnce();
      ADD_FAILURE() << body << " did not throw";
    } catch (const BT::NodeExecutionError& e) {
      EXPECT_EQ(e.nodeName(), "ra");
      EXPECT_NE(std::string(e.what()).find("RUNNING"), std::string::npos) << e.what();
      // The LogicError is thrown inside executeTick()'s own try block, so it arrives wrapped and
      // is reached through original().
      EXPECT_THROW(std::rethrow_exception(e.original()), BT::LogicError);
    }
  }
  // Conditions may answer RUNNING, so the same function registered as a condition passes.
  BT::Tree condition = build("<RunningCondition/>");
  EXPECT_EQ(condition.tickOnce(), R);
}

TEST_F(NodesTest, ThrowingNodeHaltsTheTreeAndSurfacesAsNodeExecutionError) {
  int throws = 0;
  factory_.registerSimpleAction("Thrower", [&throws]() -> NodeStatus {
    // std::out_of_range is not a std::runtime_error. The catch below meets it only because
    // executeTick() wraps it in a NodeExecutionError.
    if (++throws == 1) throw std::out_of_range("no such key");
    return S;
  });
  script_.answers = {{"A", {R, S}}};
  // A comes first so that it is already RUNNING when Thrower throws. The Parallel has not stored a
  // status by then, so A is halted only because haltNode() halts control nodes whatever their
  // status.
  BT::Tree tree = build("<Parallel><A/><Thrower/></Parallel>");
  try {
    tree.tickWhileRunning(std::chrono::milliseconds(1));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {  // what the caller catches and logs
    const std::string what = e.what();
    EXPECT_NE(what.find("\"Thrower\""), std::string::npos) << what;
    EXPECT_NE(what.find("no such key"), std::string::npos) << what;
    auto* error = dynamic_cast<const BT::NodeExecutionError*>(&e);
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error->original()), std::out_of_range);
  }
  EXPECT_EQ(joined(script_.log), "A A:halt");  // the running sibling was halted
  EXPECT_EQ(tree.rootNode()->status(), NodeStatus::IDLE);

  script_.log.clear();
  // A's second answer is S and Thrower no longer throws, so the run ends in one tick with no trace
  // of the failed one.
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), S);  // the tree runs again
  EXPECT_EQ(joined(script_.log), "A");
}

TEST_F(NodesTest, UnsetLoopCountIsAnExecutionError) {
  script_.answers = {{"A", {S}}};
  BT::Tree tree = build("<Repeat num_cycles=\"{cycles}\"><A/></Repeat>");
  // The port is bound, so the tree builds; the entry behind it is missing, so the first tick
  // throws. The final log holds only the two rounds of the second tick, which shows that A was not
  // ticked without a count.
  EXPECT_THROW(tree.tickOnce(), BT::NodeExecutionError);
  tree.rootBlackboard()->set("cycles", 2);
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(joined(script_.log), "A A");
}

}  // namespace
