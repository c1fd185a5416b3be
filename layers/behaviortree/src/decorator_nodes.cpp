/*
 * Implements decorators that change or repeat their single child's answer. The loop reads its
 * limit once at the start of a run and keeps its round count while the child is RUNNING.
 */
#include "decorator_nodes.h"

namespace BT {

NodeStatus InverterNode::tick() {
  const NodeStatus status = child_->executeTick();
  if (status == NodeStatus::SUCCESS) return NodeStatus::FAILURE;
  if (status == NodeStatus::FAILURE) return NodeStatus::SUCCESS;
  return status;
}

template <typename Traits>
NodeStatus LoopNode<Traits>::tick() {
  if (!started_) {
    auto limit = getInput<int>(Traits::kPort);
    if (!limit) throw RuntimeError(limit.error());
    limit_ = *limit;
    rounds_ = 0;
    started_ = true;
  }
  // With a limit of 3, up to three rounds can run within one tick. A limit of 0 answers kRepeatOn
  // without ticking the child.
  while (limit_ < 0 || rounds_ < limit_) {
    const NodeStatus status = child_->executeTick();
    if (status == NodeStatus::RUNNING) return status;
    if (status != Traits::kRepeatOn) {
      halt();
      return status;
    }
    ++rounds_;
    child_->haltNode();
    if (limit_ < 0) return NodeStatus::RUNNING;  // endless: leave the pause to the tree
  }
  halt();
  return Traits::kRepeatOn;
}

template class LoopNode<RetryTraits>;
template class LoopNode<RepeatTraits>;

NodeStatus KeepRunningUntilFailureNode::tick() {
  const NodeStatus status = child_->executeTick();
  if (status == NodeStatus::SUCCESS) {
    // The child is halted before its next round, and RUNNING gives control back to the tree
    // between rounds.
    child_->haltNode();
    return NodeStatus::RUNNING;
  }
  return status;
}

}  // namespace BT
