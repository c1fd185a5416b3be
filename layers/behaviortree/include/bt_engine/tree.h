// A built tree: owns its nodes and its blackboards, and ticks its root.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "bt_engine/blackboard.h"
#include "bt_engine/tree_node.h"

namespace BT {

class Tree {
 public:
  Tree() = default;
  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&& other);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // Halts whatever still runs.
  ~Tree();

  // One tick of the root. Throws NodeExecutionError when a node throws (or a synchronous action
  // answers RUNNING); the whole tree is halted first, so the tree can be ticked again afterwards.
  NodeStatus tickOnce();

  // Ticks the root; while it answers RUNNING, waits up to `pause` (less when a node calls
  // emitWakeUpSignal) and ticks again. Returns SUCCESS or FAILURE, after which every node is
  // back to IDLE and the tree is ready for the next run; the blackboards keep their values.
  // Errors as tickOnce.
  NodeStatus tickWhileRunning(std::chrono::milliseconds pause = std::chrono::milliseconds(10));

  // Halts every node and sets it back to IDLE.
  void haltTree();

  TreeNode* rootNode() const { return root_; }
  Blackboard::Ptr rootBlackboard() const { return blackboards_.empty() ? nullptr : blackboards_.front(); }
  const std::vector<std::unique_ptr<TreeNode>>& nodes() const { return nodes_; }

 private:
  friend class BehaviorTreeFactory;

  std::vector<std::unique_ptr<TreeNode>> nodes_;  // the root's first-built children come later
  std::vector<Blackboard::Ptr> blackboards_;      // root blackboard first, then the SubTrees'
  std::shared_ptr<WakeUpSignal> wake_up_;
  TreeNode* root_ = nullptr;
};

}  // namespace BT
