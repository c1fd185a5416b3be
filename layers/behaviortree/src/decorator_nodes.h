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

// Ticks the child again, in the same tick, while it answers Traits::kRepeatOn, up to the count
// in the port Traits::kPort (read when the loop starts); the other answer ends the loop with
// that answer, and a spent count ends it with kRepeatOn. A count of -1 loops without end, one
// round per tick of the tree, so that the tree pauses between rounds and can be halted.
template <typename Traits>
class LoopNode : public DecoratorNode {
 public:
  using DecoratorNode::DecoratorNode;
  static PortsList providedPorts() { return {InputPort<int>(Traits::kPort, Traits::kDescription)}; }

 protected:
  NodeStatus tick() override;
  void halt() override {
    DecoratorNode::halt();
    started_ = false;
  }

 private:
  bool started_ = false;
  int limit_ = 0;
  int rounds_ = 0;
};

// Retries a failing child: SUCCESS as soon as it succeeds, FAILURE after num_attempts tries.
struct RetryTraits {
  static constexpr NodeStatus kRepeatOn = NodeStatus::FAILURE;
  static constexpr const char* kPort = "num_attempts";
  static constexpr const char* kDescription = "tries in all (-1: without end)";
};
using RetryNode = LoopNode<RetryTraits>;

// Repeats a succeeding child: FAILURE as soon as it fails, SUCCESS after num_cycles successes.
struct RepeatTraits {
  static constexpr NodeStatus kRepeatOn = NodeStatus::SUCCESS;
  static constexpr const char* kPort = "num_cycles";
  static constexpr const char* kDescription = "successes in all (-1: without end)";
};
using RepeatNode = LoopNode<RepeatTraits>;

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
