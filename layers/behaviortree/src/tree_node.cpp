/*
 * Carries what each node shares: the guarded tick, the halt and the lookup of port texts.
 * executeTick() runs the subclass's tick(), rejects answers the node may not give and stores the
 * rest in status_. haltNode() reads that status to decide whether halt() is due, then sets it to
 * IDLE. The default halt() of control and decorator nodes calls haltNode() on their children, so a
 * halt travels down the tree.
 */
#include "bt_engine/tree_node.h"

namespace BT {

void WakeUpSignal::emit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = true;
  }
  cv_.notify_all();
}

// ready_ outlives the emit, so a signal sent before the wait begins still ends it at once. It is
// cleared on return, so several emits before one wait count as one.
bool WakeUpSignal::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool woken = cv_.wait_for(lock, timeout, [this] { return ready_; });
  ready_ = false;
  return woken;
}

TreeNode::TreeNode(std::string name, NodeConfig config)
    : name_(std::move(name)), config_(std::move(config)) {}

const std::string& TreeNode::registrationName() const {
  static const std::string none;
  return config_.manifest ? config_.manifest->registration_id : none;
}

std::string TreeNode::describe() const {
  return "node \"" + name_ + "\" (" + registrationName() + ")";
}

NodeStatus TreeNode::executeTick() {
  NodeStatus status = NodeStatus::IDLE;
  try {
    status = tick();
    if (status == NodeStatus::IDLE) throw LogicError(describe() + " answered IDLE to a tick");
    if (status == NodeStatus::RUNNING && !running_allowed_) {
      throw LogicError(describe() + " is a synchronous action and answered RUNNING");
    }
  } catch (const NodeExecutionError&) {
    throw;  // a child's error, already named
  } catch (const std::exception& e) {
    throw NodeExecutionError(name_, registrationName(), e.what(), std::current_exception());
  } catch (...) {
    throw NodeExecutionError(name_, registrationName(), "an exception of unknown type",
                             std::current_exception());
  }
  // Not reached when tick() throws: status_ then keeps its value from before the tick.
  status_ = status;
  return status;
}

void TreeNode::haltNode() {
  const NodeType kind = type();
  // Nodes with children are halted whatever their status. A parent whose first tick threw is still
  // IDLE, yet one of its children may already be RUNNING.
  if (status_ == NodeStatus::RUNNING || kind == NodeType::CONTROL ||
      kind == NodeType::DECORATOR || kind == NodeType::SUBTREE) {
    halt();
  }
  status_ = NodeStatus::IDLE;
}

void TreeNode::emitWakeUpSignal() {
  if (config_.wake_up) config_.wake_up->emit();
}

// A null pointer is a success here: the port is declared but unset, and its default applies.
Expected<const std::string*> TreeNode::inputText(const std::string& key) const {
  auto given = config_.input_ports.find(key);
  if (given != config_.input_ports.end()) return &given->second;
  if (config_.manifest) {
    auto port = config_.manifest->ports.find(key);
    if (port == config_.manifest->ports.end() || port->second.direction == PortDirection::OUTPUT) {
      return makeUnexpected(describe() + " has no input port \"" + key + "\"");
    }
    if (port->second.default_value.has_value()) return static_cast<const std::string*>(nullptr);
  }
  return makeUnexpected(describe() + ": input port \"" + key +
                        "\" is not set in the tree and has no default");
}

// An output may be bound as "{key}" or as plain "key"; the plain text is itself taken as the
// entry's name.
Expected<std::string> TreeNode::outputKey(const std::string& key) const {
  auto given = config_.output_ports.find(key);
  if (given == config_.output_ports.end()) {
    return makeUnexpected(describe() + ": output port \"" + key + "\" is not bound in the tree");
  }
  std::string bb_key;
  if (isBlackboardPointer(given->second, &bb_key)) return bb_key;
  return given->second;
}

SyncActionNode::SyncActionNode(const std::string& name, const NodeConfig& config)
    : TreeNode(name, config) {
  setRunningAllowed(false);
}

void ControlNode::halt() { haltChildren(); }

void ControlNode::haltChildren(size_t from) {
  for (size_t i = from; i < children_.size(); ++i) children_[i]->haltNode();
}

void DecoratorNode::halt() {
  if (child_) child_->haltNode();
}

}  // namespace BT
