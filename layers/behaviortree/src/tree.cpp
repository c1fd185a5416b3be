#include "bt_engine/tree.h"

#include <thread>

namespace BT {

Tree::Tree(Tree&& other) noexcept
    : nodes_(std::move(other.nodes_)),
      blackboards_(std::move(other.blackboards_)),
      wake_up_(std::move(other.wake_up_)),
      root_(other.root_) {
  other.root_ = nullptr;
}

Tree& Tree::operator=(Tree&& other) {
  if (this != &other) {
    haltTree();
    nodes_ = std::move(other.nodes_);
    blackboards_ = std::move(other.blackboards_);
    wake_up_ = std::move(other.wake_up_);
    root_ = other.root_;
    other.root_ = nullptr;
  }
  return *this;
}

Tree::~Tree() {
  try {
    haltTree();
  } catch (...) {
    // a node's halt must not end the program from a destructor
  }
}

NodeStatus Tree::tickOnce() {
  if (!root_) throw RuntimeError("the tree is empty");
  try {
    return root_->executeTick();
  } catch (...) {
    try {
      haltTree();
    } catch (...) {
      // the first error is the one to report
    }
    throw;
  }
}

NodeStatus Tree::tickWhileRunning(std::chrono::milliseconds pause) {
  NodeStatus status = tickOnce();
  while (status == NodeStatus::RUNNING) {
    if (wake_up_) {
      wake_up_->waitFor(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    status = tickOnce();
  }
  haltTree();  // back to IDLE for the next run
  return status;
}

void Tree::haltTree() {
  if (root_) root_->haltNode();
}

}  // namespace BT
