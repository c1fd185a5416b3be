// Tree nodes: the base class with its ports, and the base classes of leaves, control nodes and
// decorators.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bt_engine/basic_types.h"
#include "bt_engine/blackboard.h"

namespace BT {

// What a node type is registered as: its kind, its name and its ports.
struct TreeNodeManifest {
  NodeType type = NodeType::UNDEFINED;
  std::string registration_id;
  PortsList ports;
};

// port name -> the text given in the tree document ("{key}" or a literal)
using PortsRemapping = std::unordered_map<std::string, std::string>;

// Lets a node cut short the pause of Tree::tickWhileRunning.
class WakeUpSignal {
 public:
  void emit();
  // Waits until emit() or the timeout; true when woken. Clears the signal.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
};

// Everything a node gets from the tree it is built into.
struct NodeConfig {
  Blackboard::Ptr blackboard;
  PortsRemapping input_ports;
  PortsRemapping output_ports;
  std::shared_ptr<const TreeNodeManifest> manifest;
  std::shared_ptr<WakeUpSignal> wake_up;
};

class TreeNode {
 public:
  TreeNode(std::string name, NodeConfig config);
  virtual ~TreeNode() = default;
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  // Ticks the node: runs tick(), checks its answer and records it. An exception thrown by
  // tick() leaves as NodeExecutionError naming this node.
  virtual NodeStatus executeTick();
  virtual NodeType type() const = 0;
  // Halts the node and sets it back to IDLE (leaves only get halt() while RUNNING).
  void haltNode();

  const std::string& name() const { return name_; }
  // The node type's registered name ("" for a node built outside a factory).
  const std::string& registrationName() const;
  NodeStatus status() const { return status_; }
  const NodeConfig& config() const { return config_; }
  NodeConfig& config() { return config_; }

  // The input port's value: the blackboard entry "{key}" names, the literal text converted to T,
  // or the port's declared default. The error text says why there is no value.
  template <typename T>
  Expected<T> getInput(const std::string& key) const;
  template <typename T>
  Result getInput(const std::string& key, T& destination) const;

  // Writes the value to the blackboard entry that the output port names.
  template <typename T>
  Result setOutput(const std::string& key, const T& value);

  // Wakes the tree's tickWhileRunning pause early.
  void emitWakeUpSignal();

 protected:
  virtual NodeStatus tick() = 0;
  virtual void halt() {}
  void setStatus(NodeStatus status) { status_ = status; }
  // Leaves that answer only SUCCESS or FAILURE clear this.
  void setRunningAllowed(bool allowed) { running_allowed_ = allowed; }

 private:
  // The text given to an input port, or why there is none (nullptr text: use the default).
  Expected<const std::string*> inputText(const std::string& key) const;
  Expected<std::string> outputKey(const std::string& key) const;
  std::string describe() const;

  std::string name_;
  NodeConfig config_;
  NodeStatus status_ = NodeStatus::IDLE;
  bool running_allowed_ = true;
};

// A leaf that finishes within its tick: RUNNING is an error (a LogicError naming the node).
class SyncActionNode : public TreeNode {
 public:
  SyncActionNode(const std::string& name, const NodeConfig& config);
  NodeType type() const override { return NodeType::ACTION; }
};

// A leaf that tests something. It may answer RUNNING: waiting nodes are conditions, and the tree
// ticks them again on its next tick.
class ConditionNode : public TreeNode {
 public:
  ConditionNode(const std::string& name, const NodeConfig& config) : TreeNode(name, config) {}
  NodeType type() const override { return NodeType::CONDITION; }
};

using TickFunctor = std::function<NodeStatus(TreeNode&)>;

// The node of registerSimpleAction (Base SyncActionNode: RUNNING is an error) and of
// registerSimpleCondition (Base ConditionNode: RUNNING allowed): a leaf running a function.
template <typename Base>
class SimpleNode : public Base {
 public:
  SimpleNode(const std::string& name, TickFunctor functor, const NodeConfig& config)
      : Base(name, config), functor_(std::move(functor)) {}

 protected:
  NodeStatus tick() override { return functor_(*this); }

 private:
  TickFunctor functor_;
};
using SimpleActionNode = SimpleNode<SyncActionNode>;
using SimpleConditionNode = SimpleNode<ConditionNode>;

class ControlNode : public TreeNode {
 public:
  using TreeNode::TreeNode;
  NodeType type() const override { return NodeType::CONTROL; }
  void addChild(TreeNode* child) { children_.push_back(child); }
  const std::vector<TreeNode*>& children() const { return children_; }

 protected:
  // Halts every child; overrides also reset their own progress.
  void halt() override;
  void haltChildren(size_t from = 0);

  std::vector<TreeNode*> children_;
};

class DecoratorNode : public TreeNode {
 public:
  using TreeNode::TreeNode;
  NodeType type() const override { return NodeType::DECORATOR; }
  void setChild(TreeNode* child) { child_ = child; }
  TreeNode* child() const { return child_; }

 protected:
  void halt() override;
  TreeNode* child_ = nullptr;
};

// ---- templates ----

template <typename T>
Expected<T> TreeNode::getInput(const std::string& key) const {
  auto text = inputText(key);
  if (!text) return makeUnexpected(text.error());
  if (*text == nullptr) {
    const PortInfo& port = config_.manifest->ports.at(key);
    auto value = detail::castAny<T>(port.default_value);
    if (!value) return makeUnexpected(describe() + ", default of input port \"" + key + "\": " +
                                      value.error());
    return value;
  }
  std::string bb_key;
  if (isBlackboardPointer(**text, &bb_key)) {
    if (!config_.blackboard) return makeUnexpected(describe() + " has no blackboard");
    auto value = config_.blackboard->tryGet<T>(bb_key);
    if (!value) return makeUnexpected(describe() + ", input port \"" + key + "\": " + value.error());
    return value;
  }
  try {
    return convertFromString<T>(**text);
  } catch (const std::exception& e) {
    return makeUnexpected(describe() + ", input port \"" + key + "\": " + e.what());
  }
}

template <typename T>
Result TreeNode::getInput(const std::string& key, T& destination) const {
  auto value = getInput<T>(key);
  if (!value) return makeUnexpected(value.error());
  destination = std::move(*value);
  return resultOk();
}

template <typename T>
Result TreeNode::setOutput(const std::string& key, const T& value) {
  auto bb_key = outputKey(key);
  if (!bb_key) return makeUnexpected(bb_key.error());
  if (!config_.blackboard) return makeUnexpected(describe() + " has no blackboard");
  config_.blackboard->set(*bb_key, value);
  return resultOk();
}

}  // namespace BT
