// The built-in control nodes.
#pragma once

#include <vector>

#include "bt_engine/tree_node.h"

namespace BT {

// Ticks its children in order; fails at the first child that fails, succeeds when all have
// succeeded. A RUNNING child is resumed at the next tick (earlier children are not re-ticked).
class SequenceNode : public ControlNode {
 public:
  using ControlNode::ControlNode;

 protected:
  NodeStatus tick() override;
  void halt() override;

 private:
  size_t current_ = 0;
};

// Ticks its children in order; succeeds at the first child that succeeds, fails when all have
// failed. A RUNNING child is resumed at the next tick.
class FallbackNode : public ControlNode {
 public:
  using ControlNode::ControlNode;

 protected:
  NodeStatus tick() override;
  void halt() override;

 private:
  size_t current_ = 0;
};

// As SequenceNode, but every tick starts again at the first child; a child that answers RUNNING
// halts the running children after it.
class ReactiveSequence : public ControlNode {
 public:
  using ControlNode::ControlNode;

 protected:
  NodeStatus tick() override;
};

// As FallbackNode, but every tick starts again at the first child.
class ReactiveFallback : public ControlNode {
 public:
  using ControlNode::ControlNode;

 protected:
  NodeStatus tick() override;
};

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
