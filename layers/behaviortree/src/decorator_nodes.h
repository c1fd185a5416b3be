// The built-in decorators and the SubTree node.
#pragma once

#include "bt_engine/tree_node.h"

namespace BT {

// SUCCESS and FAILURE swapped; RUNNING passes.
class InverterNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

 protected:
  NodeStatus tick() override;
};

// SUCCESS or FAILURE of the child become `Forced`; RUNNING passes.
template <NodeStatus Forced>
class ForceNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

 protected:
  NodeStatus tick() override {
    const NodeStatus status = child_->executeTick();
    return status == NodeStatus::RUNNING ? status : Forced;
  }
};
using ForceSuccessNode = ForceNode<NodeStatus::SUCCESS>;
using ForceFailureNode = ForceNode<NodeStatus::FAILURE>;

// Ticks the child again after each failure, up to num_attempts tries in all, and succeeds as soon
// as it succeeds. num_attempts -1 retries without end, one try per tick of the tree.
class RetryNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;
  static PortsList providedPorts();

 protected:
  NodeStatus tick() override;
  void halt() override;

 private:
  bool started_ = false;
  int limit_ = 0;
  int tries_ = 0;
};

// Ticks the child again after each success, num_cycles successes in all, and fails as soon as it
// fails. num_cycles -1 repeats without end, one cycle per tick of the tree.
class RepeatNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;
  static PortsList providedPorts();

 protected:
  NodeStatus tick() override;
  void halt() override;

 private:
  bool started_ = false;
  int limit_ = 0;
  int cycles_ = 0;
};

// RUNNING while the child succeeds (it is ticked again at the next tick), FAILURE when it fails.
class KeepRunningUntilFailureNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;

 protected:
  NodeStatus tick() override;
};

// The root of a tree used inside another; it answers what its tree answers.
class SubTreeNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;
  NodeType type() const override { return NodeType::SUBTREE; }

 protected:
  NodeStatus tick() override { return child_->executeTick(); }
};

}  // namespace BT
