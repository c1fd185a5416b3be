// Building trees from documents: several trees and the main tree, both element forms, SubTree
// remapping, registration forms, blackboards kept between runs, and build errors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "bt_engine/bt_factory.h"

namespace {

using BT::NodeStatus;

// Copies its input to its output.
class Copy : public BT::SyncActionNode {
 public:
  Copy(const std::string& name, const BT::NodeConfig& config) : SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("in"), BT::OutputPort<int>("out")};
  }
  NodeStatus tick() override {
    auto value = getInput<int>("in");
    // A missing or unconvertible input becomes an exception, which executeTick() reports under the
    // node's name.
    if (!value) throw BT::RuntimeError(value.error());
    setOutput("out", *value);
    return NodeStatus::SUCCESS;
  }
};

// Counts its runs in a counter given at registration, and adds a step given there too.
class Counter : public BT::SyncActionNode {
 public:
  // `runs` is borrowed, so the counter must outlive the nodes. It is atomic because trees ticking
  // on different threads add to the same one.
  Counter(const std::string& name, const BT::NodeConfig& config, std::atomic<int>* runs, int step)
      : SyncActionNode(name, config), runs_(runs), step_(step) {}
  static BT::PortsList providedPorts() { return {BT::BidirectionalPort<int>("total")}; }
  NodeStatus tick() override {
    *runs_ += 1;
    // An unset "total" counts as 0, so with a step of 10 the first run writes 10 and the second
    // 20.
    setOutput("total", getInput<int>("total").value_or(0) + step_);
    return NodeStatus::SUCCESS;
  }

 private:
  std::atomic<int>* runs_;
  int step_;
};

// A registrar binding member functions, as the mission server's registrars do.
class Registrar {
 public:
  // The bound functions keep `this`, so the registrar must stay alive and in place while trees
  // built from these registrations are ticked.
  explicit Registrar(BT::BehaviorTreeFactory* factory) {
    factory->registerSimpleCondition("Waiting", std::bind(&Registrar::Waiting, this));
    factory->registerSimpleAction("Mark", std::bind(&Registrar::Mark, this));
  }
  // The first call answers RUNNING and each later one SUCCESS, as `waits` is not reset.
  NodeStatus Waiting() { return ++waits < 2 ? NodeStatus::RUNNING : NodeStatus::SUCCESS; }
  NodeStatus Mark() {
    ++marks;
    return NodeStatus::SUCCESS;
  }
  int waits = 0;
  int marks = 0;
};

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.registerNodeType<Copy>("Copy");
    // The arguments after the name reach the constructor behind name and config, so each Counter
    // of the fixture shares runs_ and adds 10.
    factory_.registerNodeType<Counter>("Counter", &runs_, 10);
  }
  BT::BehaviorTreeFactory factory_;
  std::atomic<int> runs_{0};
};

// One run of "Main" sends a number through three blackboards. Counter writes total, "Inner" copies
// it to copied by way of its own names source and result, and "Shared" reads copied and writes
// shared_out under unchanged names. The Fallback first meets an inverted success, which fails, and
// so goes on to AlwaysSuccess. "Other" is not used by "Main"; it is there to be built by name.
const char* kDocument = R"(
<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence name="main sequence">
      <Action ID="Counter" total="{total}"/>
      <SubTree ID="Inner" source="{total}" result="{copied}" literal="7"/>
      <SubTree ID="Shared" _autoremap="true"/>
      <Control ID="Fallback">
        <Decorator ID="Inverter"><Condition ID="AlwaysSuccess"/></Decorator>
        <AlwaysSuccess/>
      </Control>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Inner">
    <Sequence>
      <Copy in="{source}" out="{result}"/>
      <Copy in="{literal}" out="{inner_only}"/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Shared">
    <Copy in="{copied}" out="{shared_out}"/>
  </BehaviorTree>
  <BehaviorTree ID="Other"><AlwaysFailure/></BehaviorTree>
</root>)";

TEST_F(FactoryTest, MainTreeWithSubTreesRemapsPortsAndKeepsItsBlackboardBetweenRuns) {
  auto blackboard = BT::Blackboard::create();
  BT::Tree tree = factory_.createTreeFromText(kDocument, blackboard);
  EXPECT_EQ(tree.rootBlackboard(), blackboard);
  EXPECT_EQ(tree.rootNode()->name(), "main sequence");

  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), NodeStatus::SUCCESS);
  EXPECT_EQ(blackboard->get<int>("total"), 10);
  EXPECT_EQ(blackboard->get<int>("copied"), 10);      // written inside "Inner" as "result"
  EXPECT_EQ(blackboard->get<int>("shared_out"), 10);  // written inside "Shared" (autoremap)
  // These names belong to the blackboard of "Inner". source and result lead to total and copied,
  // while literal and inner_only have no counterpart in the main tree, so none of the four may
  // appear here.
  for (const char* inner : {"source", "result", "literal", "inner_only"}) {
    EXPECT_FALSE(blackboard->contains(inner)) << inner;
  }

  // The second run uses the same tree: tickWhileRunning() put the nodes back to IDLE but left the
  // entries alone, so Counter finds 10 and writes 20.
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), NodeStatus::SUCCESS);
  EXPECT_EQ(blackboard->get<int>("total"), 20);  // the value of the first run was kept
  EXPECT_EQ(runs_.load(), 2);

  // The same text again on the same factory: a second tree with a blackboard of its own.
  BT::Tree second = factory_.createTreeFromText(kDocument);
  // The second tree starts without a total and gets 10, while the first tree's 20 stays as it was.
  EXPECT_EQ(second.tickWhileRunning(std::chrono::milliseconds(1)), NodeStatus::SUCCESS);
  EXPECT_EQ(second.rootBlackboard()->get<int>("total"), 10);
  EXPECT_EQ(blackboard->get<int>("total"), 20);

  // Any registered tree can be built by name, until the trees are cleared.
  BT::Tree other = factory_.createTree("Other");
  // AlwaysFailure answers at the first tick, so the default pause is not used.
  EXPECT_EQ(other.tickWhileRunning(), NodeStatus::FAILURE);
  factory_.clearRegisteredBehaviorTrees();
  EXPECT_TRUE(factory_.registeredBehaviorTrees().empty());
  EXPECT_THROW(factory_.createTree("Other"), BT::BuildError);
  // Clearing removes the definitions the factory builds from, not the nodes the tree already owns.
  // This is the third run of that tree.
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), NodeStatus::SUCCESS);  // built trees live on
}

TEST_F(FactoryTest, BoundMemberFunctionsAsSimpleConditionsAndActions) {
  Registrar registrar(&factory_);
  BT::Tree tree = factory_.createTreeFromText(
      "<root BTCPP_format=\"4\"><BehaviorTree ID=\"Main\"><Sequence><Waiting/><Mark/></Sequence>"
      "</BehaviorTree></root>");  // the only tree is the main tree
  // At the first tick Waiting answers RUNNING and the Sequence stops there, so Mark is not
  // reached. At the second tick Waiting succeeds and Mark runs, which gives two waits and one
  // mark.
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), NodeStatus::SUCCESS);
  EXPECT_EQ(registrar.waits, 2);
  EXPECT_EQ(registrar.marks, 1);
}

// The loop count exists only once Copy has stored 3 under attempts, so the test also shows that
// the port is read when the loop starts and not when the tree is built. Each of the three rounds
// adds 10 and then fails. The spent loop answers FAILURE, which ForceSuccess turns into the
// SUCCESS of the whole tree.
TEST_F(FactoryTest, LoopCountsFromTheBlackboard) {
  BT::Tree tree = factory_.createTreeFromText(R"(
    <root BTCPP_format="4" main_tree_to_execute="Main"><BehaviorTree ID="Main"><Sequence>
      <Copy in="3" out="{attempts}"/>
      <ForceSuccess>
        <RetryUntilSuccessful num_attempts="{attempts}"><Sequence>
          <Counter total="{total}"/><AlwaysFailure/>
        </Sequence></RetryUntilSuccessful>
      </ForceSuccess>
    </Sequence></BehaviorTree></root>)");
  EXPECT_EQ(tree.tickWhileRunning(std::chrono::milliseconds(1)), NodeStatus::SUCCESS);
  EXPECT_EQ(runs_.load(), 3);
  EXPECT_EQ(tree.rootBlackboard()->get<int>("total"), 30);
}

// The trees share the factory, the two atomic counters and the "Step" function, but each has its
// own blackboard. That is why left and total need no lock in this test.
TEST_F(FactoryTest, TreesOfOneFactoryTickOnTenThreadsAtOnce) {
  std::atomic<int> ticks{0};
  factory_.registerSimpleCondition("Step", [&ticks](BT::TreeNode& node) {
    ++ticks;
    // From 5, the calls see 5, 4, 3 and 2 and answer RUNNING, then see 1 and answer SUCCESS: five
    // ticks a run. The entry must be set beforehand, as get() throws when it is missing.
    int left = node.config().blackboard->get<int>("left");
    node.config().blackboard->set("left", left - 1);
    return left > 1 ? NodeStatus::RUNNING : NodeStatus::SUCCESS;
  });
  const std::string text =
      "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\">"
      "<Sequence><Step/><Counter total=\"{total}\"/></Sequence></BehaviorTree></root>";
  // The vector is filled before the first thread starts, because each thread holds a reference to
  // its element and a growing vector would move the trees.
  std::vector<BT::Tree> trees;
  for (int i = 0; i < 10; ++i) trees.push_back(factory_.createTreeFromText(text));
  std::vector<std::thread> threads;
  for (auto& tree : trees) {
    threads.emplace_back([&tree] {
      for (int run = 0; run < 20; ++run) {
        // The run before ended with left at 0, from which Step would succeed at its first tick, so
        // the start value is set again for each run.
        tree.rootBlackboard()->set("left", 5);
        tree.tickWhileRunning(std::chrono::milliseconds(0));
      }
    });
  }
  // The joins come before the checks, so the plain blackboard values are read only after the last
  // write. Ten trees with 20 runs of five ticks make 1000 ticks, and 20 runs adding 10 leave 200
  // in each tree.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ticks.load(), 10 * 20 * 5);
  for (auto& tree : trees) EXPECT_EQ(tree.rootBlackboard()->get<int>("total"), 20 * 10);
}

TEST_F(FactoryTest, RegistrationErrors) {
  // SetUp() has already registered "Copy", and a second registration is refused rather than
  // replacing the first. The built-in names below are refused in the same way.
  EXPECT_THROW(factory_.registerNodeType<Copy>("Copy"), BT::LogicError);
  EXPECT_THROW(factory_.registerSimpleAction("Sequence", [] { return NodeStatus::SUCCESS; }),
               BT::LogicError);
  EXPECT_THROW(factory_.registerSimpleAction("SubTree", [] { return NodeStatus::SUCCESS; }),
               BT::LogicError);
}

TEST_F(FactoryTest, DocumentsThatCannotBeBuiltThrowWithAReason) {
  // Wraps the trees in a root that names "Main" as the main tree. Cases about the root element
  // itself spell out their whole text.
  auto wrap = [](const std::string& trees) {
    return "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\">" + trees + "</root>";
  };
  struct Case {
    std::string text;
    const char* reason;
  };
  // `reason` is a fragment that the error text must contain. The loop case goes round in two
  // steps, "Main" to "Loop" and back, so a check for a tree naming itself directly would miss it.
  // The last case leaves num_cycles out altogether, which fails the build; a count bound to an
  // empty blackboard entry fails only when ticked.
  const std::vector<Case> cases = {
      {"<root><BehaviorTree ID=\"Main\"><AlwaysSuccess/></root>", "not valid XML"},
      {"", "not valid XML"},
      {"<tree/>", "not <root>"},
      {"<root BTCPP_format=\"3\"><BehaviorTree ID=\"Main\"><AlwaysSuccess/></BehaviorTree></root>",
       "BTCPP_format"},
      {wrap("<BehaviorTree ID=\"Main\"><Sequence><NoSuchNode/></Sequence></BehaviorTree>"),
       "unknown node type \"NoSuchNode\""},
      {wrap("<BehaviorTree ID=\"Main\"><Action ID=\"Nope\"/></BehaviorTree>"),
       "unknown node type \"Nope\""},
      {wrap("<BehaviorTree ID=\"Main\"><Copy in=\"1\" typo=\"{x}\"/></BehaviorTree>"),
       "no port \"typo\""},
      {wrap("<BehaviorTree ID=\"Other\"><AlwaysSuccess/></BehaviorTree>"),
       "main tree \"Main\" is not defined"},
      {"<root><BehaviorTree ID=\"A\"><AlwaysSuccess/></BehaviorTree>"
       "<BehaviorTree ID=\"B\"><AlwaysSuccess/></BehaviorTree></root>",
       "names none of them"},
      {"<root/>", "defines no <BehaviorTree>"},
      {wrap("<BehaviorTree ID=\"Main\"><SubTree ID=\"Missing\"/></BehaviorTree>"),
       "undefined tree \"Missing\""},
      {wrap("<BehaviorTree ID=\"Main\"><SubTree ID=\"Loop\"/></BehaviorTree>"
            "<BehaviorTree ID=\"Loop\"><Sequence><SubTree ID=\"Main\"/></Sequence></BehaviorTree>"),
       "includes itself"},
      {wrap("<BehaviorTree ID=\"Main\"><Inverter><AlwaysSuccess/><AlwaysSuccess/></Inverter>"
            "</BehaviorTree>"),
       "exactly one child"},
      {wrap("<BehaviorTree ID=\"Main\"><Sequence/></BehaviorTree>"), "has no children"},
      {wrap("<BehaviorTree ID=\"Main\"><AlwaysSuccess><AlwaysSuccess/></AlwaysSuccess>"
            "</BehaviorTree>"),
       "must not have children"},
      {wrap("<BehaviorTree ID=\"Main\"><AlwaysSuccess/><AlwaysSuccess/></BehaviorTree>"),
       "exactly one root node"},
      {wrap("<BehaviorTree ID=\"Main\"><AlwaysSuccess/></BehaviorTree>"
            "<BehaviorTree ID=\"Main\"><AlwaysSuccess/></BehaviorTree>"),
       "defined twice"},
      {wrap("<BehaviorTree ID=\"Main\"><Copy in=\"1\" out=\"\"/></BehaviorTree>"),
       "names no blackboard entry"},
      {wrap("<BehaviorTree ID=\"Main\"><Repeat><AlwaysSuccess/></Repeat></BehaviorTree>"),
       "needs its port \"num_cycles\""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Without this, a "Main" registered by an earlier case could stand in for the missing one in
    // the case that defines only "Other".
    factory_.clearRegisteredBehaviorTrees();
    try {
      factory_.createTreeFromText(cases[i].text);
      ADD_FAILURE() << "case " << i << " built: " << cases[i].text;
    } catch (const std::runtime_error& e) {
      // The catch takes the base class, so an error of the wrong type is reported with its case
      // number and the loop goes on.
      EXPECT_NE(dynamic_cast<const BT::BuildError*>(&e), nullptr) << "case " << i;
      EXPECT_NE(std::string(e.what()).find(cases[i].reason), std::string::npos)
          << "case " << i << ": " << e.what();
    }
  }
}

}  // namespace
