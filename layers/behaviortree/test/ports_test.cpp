// Ports and blackboard: literal conversion, {key} remapping, defaults, missing inputs, numbers
// of other types, shared pointers and custom types.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bt_engine/bt_factory.h"

namespace {

struct Point {
  int x = 0;
  int y = 0;
};

}  // namespace

namespace BT {
// Must come before the first use of convertFromString<Point>, and in namespace BT, for
// getInput<Point>() to find it. The text is split at the first comma: "3,-4" gives x = 3 and y =
// -4, while "3" throws.
template <>
Point convertFromString<Point>(StringView text) {
  const auto comma = text.find(',');
  if (comma == StringView::npos) throw RuntimeError("a point is written x,y");
  return Point{convertFromString<int>(text.substr(0, comma)),
               convertFromString<int>(text.substr(comma + 1))};
}
}  // namespace BT

namespace {

// Turns each result into text so that one table can hold all the types. Only BT::RuntimeError
// becomes "error"; another exception would end the test. PrintToString() puts quotes around
// strings, hence the quotes in the last expected value.
template <typename T>
std::string describeConversion(const std::string& text) {
  try {
    return ::testing::PrintToString(BT::convertFromString<T>(text));
  } catch (const BT::RuntimeError&) {
    return "error";
  }
}

TEST(PortsTest, LiteralTextsConvertToTheirTypesOrFail) {
  struct Case {
    std::string converted;
    std::string expected;
  };
  // Several rows sit at the edge of a range: 2147483648 is one above the largest 32-bit int, and
  // 65536 one above the largest 16-bit unsigned value. Hexadecimal is read too: 0x2300 is 2 * 4096
  // + 3 * 256 = 8960. Spaces around a number are dropped, but those in a string are kept.
  const Case cases[] = {
      {describeConversion<int>("42"), "42"},
      {describeConversion<int>(" -7 "), "-7"},
      {describeConversion<int>("0x2300"), "8960"},
      {describeConversion<int>("2147483648"), "error"},
      {describeConversion<int>("12abc"), "error"},
      {describeConversion<int>(""), "error"},
      {describeConversion<unsigned>("4294967295"), "4294967295"},
      {describeConversion<unsigned>("-1"), "error"},
      {describeConversion<unsigned short>("65535"), "65535"},
      {describeConversion<unsigned short>("65536"), "error"},
      {describeConversion<double>("2.5"), "2.5"},
      {describeConversion<double>("-1e3"), "-1000"},
      {describeConversion<double>("1.5m"), "error"},
      {describeConversion<float>("0.25"), "0.25"},
      {describeConversion<bool>("true"), "true"},
      {describeConversion<bool>("0"), "false"},
      {describeConversion<bool>("FALSE"), "false"},
      {describeConversion<bool>("yes"), "error"},
      {describeConversion<std::string>(" as is "), "\" as is \""},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].converted, cases[i].expected) << "case " << i;
  }
}

// A node whose ports the tests read and write by hand.
class PortUser : public BT::SyncActionNode {
 public:
  PortUser(const std::string& name, const BT::NodeConfig& config) : SyncActionNode(name, config) {}
  // The ports differ on purpose: "with_default" can be read without being set, while "text" and
  // "point" give an error when the tree leaves them out.
  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("number"),
            BT::InputPort<int>("with_default", 5, "a port with a default"),
            BT::InputPort<std::string>("text"),
            BT::InputPort<Point>("point"),
            BT::InputPort<std::shared_ptr<std::string>>("shared_in"),
            BT::OutputPort<std::shared_ptr<std::string>>("shared_out"),
            BT::OutputPort<unsigned short>("id")};
  }
  BT::NodeStatus tick() override { return BT::NodeStatus::SUCCESS; }
};

class PortsTreeTest : public ::testing::Test {
 protected:
  // Call it once per test, as registering "PortUser" again would throw. The reference points into
  // tree_ and is valid while that tree lives.
  BT::TreeNode& build(const std::string& attributes) {
    factory_.registerNodeType<PortUser>("PortUser");
    tree_ = factory_.createTreeFromText(
        "<root BTCPP_format=\"4\"><BehaviorTree ID=\"T\"><PortUser " + attributes +
            "/></BehaviorTree></root>",
        blackboard_);
    return *tree_.rootNode();
  }
  BT::BehaviorTreeFactory factory_;
  BT::Blackboard::Ptr blackboard_ = BT::Blackboard::create();
  // Declared last and so destroyed first, while the factory and the blackboard still exist.
  BT::Tree tree_;
};

TEST_F(PortsTreeTest, LiteralsRemappedKeysAndDefaults) {
  blackboard_->set("n", 17);
  BT::TreeNode& node = build("number=\"{n}\" text=\"hello\" point=\"3,-4\"");
  EXPECT_EQ(node.getInput<int>("number").value(), 17);
  blackboard_->set("n", 18);  // read at each call, not at build
  EXPECT_EQ(*node.getInput<int>("number"), 18);
  // The tree does not set this port. inputText() answers with a null pointer, which stands for the
  // declared default.
  EXPECT_EQ(*node.getInput<int>("with_default"), 5);
  EXPECT_EQ(*node.getInput<std::string>("text"), "hello");
  EXPECT_EQ(node.getInput<Point>("point")->y, -4);
  int out = 0;
  // This form writes to `out` and takes the type from it.
  EXPECT_TRUE(node.getInput("number", out));
  EXPECT_EQ(out, 18);
}

TEST_F(PortsTreeTest, MissingOrUnconvertibleInputsGiveErrorsNamingThePort) {
  // Both faults pass the build: the entry is looked up, and "3" converted to a point, only when
  // the input is read.
  BT::TreeNode& node = build("number=\"{absent}\" point=\"3\"");
  auto number = node.getInput<int>("number");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().find("absent"), std::string::npos) << number.error();
  // value() on an error throws, so code that prefers exceptions can skip the test.
  EXPECT_THROW(number.value(), BT::RuntimeError);

  auto text = node.getInput<std::string>("text");  // declared, not set, no default
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("\"text\""), std::string::npos) << text.error();

  // The exception from convertFromString<Point>() comes back as an error value, not as a throw.
  EXPECT_FALSE(node.getInput<Point>("point"));
  EXPECT_FALSE(node.getInput<int>("undeclared"));
  // The entry now exists, so this failure comes from the conversion and no longer from the lookup.
  blackboard_->set("absent", std::string("not a number"));
  EXPECT_FALSE(node.getInput<int>("number"));
}

TEST_F(PortsTreeTest, SharedPointersAndNumbersPassThroughTheBlackboard) {
  // Both shared ports are bound to one entry, so what goes out through one comes back through the
  // other.
  BT::TreeNode& node = build("shared_out=\"{exec}\" shared_in=\"{exec}\" id=\"{id}\"");
  auto command = std::make_shared<std::string>("payload");
  ASSERT_TRUE(node.setOutput("shared_out", command));
  auto read = node.getInput<std::shared_ptr<std::string>>("shared_in");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get(), command.get());  // the same object, not a copy

  ASSERT_TRUE(node.setOutput("id", static_cast<unsigned short>(65535)));
  EXPECT_EQ(blackboard_->get<unsigned short>("id"), 65535);
  EXPECT_EQ(blackboard_->get<int>("id"), 65535);      // widened
  // The largest 16-bit short is 32767, so the read is refused instead of wrapping round to a
  // negative number. The next line shows that a number is not turned into text either.
  EXPECT_FALSE(blackboard_->tryGet<short>("id"));     // does not fit
  EXPECT_FALSE(blackboard_->tryGet<std::string>("id"));

  // setOutput() reports a port that is not bound as an output through its result and does not
  // throw.
  EXPECT_FALSE(node.setOutput("text", std::string("x")));  // an input port
  EXPECT_FALSE(node.setOutput("undeclared", 1));
}

TEST(BlackboardTest, ChildBlackboardRemapsAndAutoremaps) {
  auto parent = BT::Blackboard::create();
  auto remapped = BT::Blackboard::create(parent);
  // Only "inner" is redirected, to the parent's "outer". "local" has no mapping and stays in the
  // child.
  remapped->addSubtreeRemapping("inner", "outer");
  remapped->set("inner", 1);
  remapped->set("local", 2);
  EXPECT_EQ(parent->get<int>("outer"), 1);
  EXPECT_FALSE(parent->contains("inner"));
  EXPECT_FALSE(parent->contains("local"));

  auto shared = BT::Blackboard::create(parent);
  // Each key now goes to the parent under its own name, so setting "outer" replaces the 1 written
  // above, and "new_key" is created in the parent.
  shared->enableAutoRemapping(true);
  shared->set("outer", 3);
  shared->set("new_key", 4);
  EXPECT_EQ(parent->get<int>("outer"), 3);
  EXPECT_EQ(parent->get<int>("new_key"), 4);
  EXPECT_EQ(shared->get<int>("outer"), 3);
  // get() throws for a missing entry, where tryGet() would give an empty result.
  EXPECT_THROW(parent->get<int>("missing"), BT::RuntimeError);
}

}  // namespace
