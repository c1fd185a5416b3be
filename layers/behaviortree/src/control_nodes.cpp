#include "control_nodes.h"

namespace BT {

NodeStatus SequenceNode::tick() {
  while (current_ < children_.size()) {
    const NodeStatus status = children_[current_]->executeTick();
    if (status == NodeStatus::RUNNING) return status;
    if (status == NodeStatus::FAILURE) {
      halt();
      return status;
    }
    ++current_;
  }
  halt();
  return NodeStatus::SUCCESS;
}

void SequenceNode::halt() {
  haltChildren();
  current_ = 0;
}

NodeStatus FallbackNode::tick() {
  while (current_ < children_.size()) {
    const NodeStatus status = children_[current_]->executeTick();
    if (status == NodeStatus::RUNNING) return status;
    if (status == NodeStatus::SUCCESS) {
      halt();
      return status;
    }
    ++current_;
  }
  halt();
  return NodeStatus::FAILURE;
}

void FallbackNode::halt() {
  haltChildren();
  current_ = 0;
}

namespace {
// Both reactive nodes: `decisive` ends the node at once, the other answer moves to the next child.
NodeStatus tickReactive(const std::vector<TreeNode*>& children, NodeStatus decisive,
                        NodeStatus all_done, const std::function<void(size_t)>& halt_from) {
  for (size_t i = 0; i < children.size(); ++i) {
    const NodeStatus status = children[i]->executeTick();
    if (status == NodeStatus::RUNNING) {
      halt_from(i + 1);
      return status;
    }
    if (status == decisive) {
      halt_from(0);
      return status;
    }
  }
  halt_from(0);
  return all_done;
}
}  // namespace

NodeStatus ReactiveSequence::tick() {
  return tickReactive(children_, NodeStatus::FAILURE, NodeStatus::SUCCESS,
                      [this](size_t from) { haltChildren(from); });
}

NodeStatus ReactiveFallback::tick() {
  return tickReactive(children_, NodeStatus::SUCCESS, NodeStatus::FAILURE,
                      [this](size_t from) { haltChildren(from); });
}

PortsList ParallelNode::providedPorts() {
  return {InputPort<int>("success_count", -1, "children that must succeed (-1: all)"),
          InputPort<int>("failure_count", 1, "children whose failure fails the node")};
}

int ParallelNode::required(const char* port, int fallback) const {
  const int count = static_cast<int>(children_.size());
  int value = getInput<int>(port).value_or(fallback);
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
  finished_.resize(children_.size(), false);
  for (size_t i = 0; i < children_.size(); ++i) {
    if (finished_[i]) continue;
    const NodeStatus status = children_[i]->executeTick();
    if (status == NodeStatus::RUNNING) continue;
    finished_[i] = true;
    (status == NodeStatus::SUCCESS ? successes_ : failures_)++;
    if (successes_ >= need_success) return finish(NodeStatus::SUCCESS);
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
