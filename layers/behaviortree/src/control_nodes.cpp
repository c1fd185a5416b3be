/*
 * Implements how the control nodes combine their children's answers within a tick. The in-order
 * kind keeps its position between ticks, the reactive kind keeps none, and the parallel kind
 * remembers which children have finished and how they ended. Each of them halts its children
 * before giving a final answer, so the next run starts afresh.
 */
#include "control_nodes.h"

namespace BT {

namespace {
constexpr NodeStatus other(NodeStatus status) {
  return status == NodeStatus::SUCCESS ? NodeStatus::FAILURE : NodeStatus::SUCCESS;
}
}  // namespace

template <NodeStatus Decisive>
NodeStatus InOrderNode<Decisive>::tick() {
  while (current_ < children_.size()) {
    const NodeStatus status = children_[current_]->executeTick();
    if (status == NodeStatus::RUNNING) return status;
    if (status == Decisive) {
      // Resets current_ as well as the children. With answers SUCCESS, RUNNING a Sequence stays at
      // current_ = 1 and resumes there; after a FAILURE it starts again at 0.
      halt();
      return status;
    }
    ++current_;
  }
  halt();
  return other(Decisive);
}

template <NodeStatus Decisive>
NodeStatus ReactiveNode<Decisive>::tick() {
  for (size_t i = 0; i < children_.size(); ++i) {
    const NodeStatus status = children_[i]->executeTick();
    if (status == NodeStatus::RUNNING) {
      // Children after i may still be running from an earlier tick in which this one let them have
      // their turn.
      haltChildren(i + 1);
      return status;
    }
    if (status == Decisive) {
      haltChildren();
      return status;
    }
  }
  haltChildren();
  return other(Decisive);
}

// The tick bodies are visible only in this file, so the variants that others link against must be
// instantiated here.
template class InOrderNode<NodeStatus::FAILURE>;
template class InOrderNode<NodeStatus::SUCCESS>;
template class ReactiveNode<NodeStatus::FAILURE>;
template class ReactiveNode<NodeStatus::SUCCESS>;

PortsList ParallelNode::providedPorts() {
  return {InputPort<int>("success_count", -1, "children that must succeed (-1: all)"),
          InputPort<int>("failure_count", 1, "children whose failure fails the node")};
}

int ParallelNode::required(const char* port, int fallback) const {
  const int count = static_cast<int>(children_.size());
  int value = getInput<int>(port).value_or(fallback);
  // With 3 children, -1 becomes 3 and -2 becomes 2. A value of -5 becomes -1 and is refused below,
  // with the converted number in the message.
  if (value < 0) value = count + value + 1;
  if (value < 1 || value > count) {
    throw RuntimeError(std::string("Parallel: ") + port + " " + std::to_string(value) +
                       " does not fit " + std::to_string(count) + " children");
  }
  return value;
}

NodeStatus ParallelNode::tick() {
  const int count = static_cast<int>(children_.size());
  const int need_success = required("success_count", -1);
  const int need_failure = required("failure_count", 1);
  // Fills the marks on the very first tick and keeps those already set on later ones.
  finished_.resize(children_.size(), false);
  for (size_t i = 0; i < children_.size(); ++i) {
    if (finished_[i]) continue;
    const NodeStatus status = children_[i]->executeTick();
    if (status == NodeStatus::RUNNING) continue;
    finished_[i] = true;
    (status == NodeStatus::SUCCESS ? successes_ : failures_)++;
    if (successes_ >= need_success) return finish(NodeStatus::SUCCESS);
    // With 3 children, 2 successes needed and 3 failures allowed for, the second failure ends the
    // node: 3 - 2 = 1 is less than 2.
    if (failures_ >= need_failure || count - failures_ < need_success) {
      return finish(NodeStatus::FAILURE);
    }
  }
  return NodeStatus::RUNNING;
}

NodeStatus ParallelNode::finish(NodeStatus status) {
  halt();
  return status;
}

void ParallelNode::halt() {
  haltChildren();
  finished_.assign(children_.size(), false);
  successes_ = 0;
  failures_ = 0;
}

}  // namespace BT
