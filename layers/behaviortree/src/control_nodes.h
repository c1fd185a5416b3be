// The built-in control nodes.
#pragma once

#include <vector>

#include "bt_engine/tree_node.h"

namespace BT {

// Ticks its children in order. A child answering `Decisive` ends the node with that answer; the
// other answer moves on to the next child; when all have answered that, the node answers it too.
// A RUNNING child is resumed at the next tick (earlier children are not ticked again).
template <NodeStatus Decisive>
class InOrderNode : public ControlNode {
 public:
  using ControlNode::ControlNode;

 protected:
  NodeStatus tick() override;
  void halt() override {
    haltChildren();
    current_ = 0;
  }

 private:
  size_t current_ = 0;
};
using SequenceNode = InOrderNode<NodeStatus::FAILURE>;
using FallbackNode = InOrderNode<NodeStatus::SUCCESS>;

// As InOrderNode, but every tick starts again at the first child; a child that answers RUNNING
// halts the running children after it.
template <NodeStatus Decisive>
class ReactiveNode : public ControlNode {
 public:
  using ControlNode::ControlNode;

 protected:
  NodeStatus tick() override;
};
using ReactiveSequence = ReactiveNode<NodeStatus::FAILURE>;
using ReactiveFallback = ReactiveNode<NodeStatus::SUCCESS>;

// Ticks every unfinished child each tick. Succeeds once success_count children have succeeded,
// fails once failure_count have failed or success can no longer be reached. A negative count k
// means (number of children + k + 1): -1 is all of them.
class ParallelNode : public ControlNode {
 public:
  using ControlNode::ControlNode;
  static PortsList providedPorts();

 protected:
  NodeStatus tick() override;
  void halt() override;

 private:
  int required(const char* port, int fallback) const;
  NodeStatus finish(NodeStatus status);

  std::vector<bool> finished_;
  int successes_ = 0;
  int failures_ = 0;
};

}  // namespace BT
