#include "decorator_nodes.h"

namespace BT {

NodeStatus InverterNode::tick() {
  const NodeStatus status = child_->executeTick();
  if (status == NodeStatus::SUCCESS) return NodeStatus::FAILURE;
  if (status == NodeStatus::FAILURE) return NodeStatus::SUCCESS;
  return status;
}

namespace {
// The loop count of a Retry or Repeat node, read when it starts.
int loopLimit(const TreeNode& node, const char* port) {
  auto limit = node.getInput<int>(port);
  if (!limit) throw RuntimeError(limit.error());
  return *limit;
}
}  // namespace

PortsList RetryNode::providedPorts() {
  return {InputPort<int>("num_attempts", "tries in all (-1: without end)")};
}

NodeStatus RetryNode::tick() {
  if (!started_) {
    limit_ = loopLimit(*this, "num_attempts");
    tries_ = 0;
    started_ = true;
  }
  while (limit_ < 0 || tries_ < limit_) {
    const NodeStatus status = child_->executeTick();
    if (status == NodeStatus::RUNNING) return status;
    if (status == NodeStatus::SUCCESS) {
      halt();
      return status;
    }
    ++tries_;
    child_->haltNode();
    if (limit_ < 0) return NodeStatus::RUNNING;  // endless: leave the pause to the tree
  }
  halt();
  return NodeStatus::FAILURE;
}

void RetryNode::halt() {
  DecoratorNode::halt();
  started_ = false;
}

PortsList RepeatNode::providedPorts() {
  return {InputPort<int>("num_cycles", "successes in all (-1: without end)")};
}

NodeStatus RepeatNode::tick() {
  if (!started_) {
    limit_ = loopLimit(*this, "num_cycles");
    cycles_ = 0;
    started_ = true;
  }
  while (limit_ < 0 || cycles_ < limit_) {
    const NodeStatus status = child_->executeTick();
    if (status == NodeStatus::RUNNING) return status;
    if (status == NodeStatus::FAILURE) {
      halt();
      return status;
    }
    ++cycles_;
    child_->haltNode();
    if (limit_ < 0) return NodeStatus::RUNNING;
  }
  halt();
  return NodeStatus::SUCCESS;
}

void RepeatNode::halt() {
  DecoratorNode::halt();
  started_ = false;
}

NodeStatus KeepRunningUntilFailureNode::tick() {
  const NodeStatus status = child_->executeTick();
  if (status == NodeStatus::SUCCESS) {
    child_->haltNode();
    return NodeStatus::RUNNING;
  }
  return status;
}

}  // namespace BT
