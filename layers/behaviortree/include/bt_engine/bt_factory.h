// The factory: the registry of node types and tree definitions, and the builder of trees from
// XML tree documents. Include this header to use the engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bt_engine/basic_types.h"
#include "bt_engine/blackboard.h"
#include "bt_engine/tree.h"
#include "bt_engine/tree_node.h"

namespace tinyxml2 {
class XMLElement;
}

namespace BT {

namespace detail {
template <typename T, typename = void>
struct HasProvidedPorts : std::false_type {};
template <typename T>
struct HasProvidedPorts<T, std::void_t<decltype(T::providedPorts())>> : std::true_type {};

// A simple node's function may take the node (TreeNode&) or nothing.
template <typename F>
TickFunctor toTickFunctor(F&& function) {
  using Fn = std::decay_t<F>;
  if constexpr (std::is_invocable_r_v<NodeStatus, Fn&, TreeNode&>) {
    return TickFunctor(std::forward<F>(function));
  } else {
    static_assert(std::is_invocable_r_v<NodeStatus, Fn&>,
                  "a simple node's function returns BT::NodeStatus and takes BT::TreeNode& or nothing");
    return [fn = Fn(std::forward<F>(function))](TreeNode&) mutable { return fn(); };
  }
}
}  // namespace detail

class BehaviorTreeFactory {
 public:
  using NodeBuilder =
      std::function<std::unique_ptr<TreeNode>(const std::string& name, const NodeConfig& config)>;

  // A factory that knows the built-in control and decorator nodes.
  BehaviorTreeFactory();
  ~BehaviorTreeFactory();
  BehaviorTreeFactory(const BehaviorTreeFactory&) = delete;
  BehaviorTreeFactory& operator=(const BehaviorTreeFactory&) = delete;

  // Registers a node type; a name registered before is a LogicError.
  void registerBuilder(const TreeNodeManifest& manifest, NodeBuilder builder);

  // Registers the class T under `id`. T is built as T(name, config, args...), the extra
  // arguments copied at registration; its ports come from a static T::providedPorts() if any.
  template <typename T, typename... Args>
  void registerNodeType(const std::string& id, Args... args) {
    static_assert(std::is_base_of_v<TreeNode, T>, "a node type derives from BT::TreeNode");
    static_assert(std::is_constructible_v<T, const std::string&, const NodeConfig&, Args...>,
                  "a node type is constructed from (name, BT::NodeConfig, extra arguments...)");
    TreeNodeManifest manifest;
    manifest.registration_id = id;
    manifest.type = nodeKind<T>();
    if constexpr (detail::HasProvidedPorts<T>::value) manifest.ports = T::providedPorts();
    registerBuilder(manifest, [args...](const std::string& name, const NodeConfig& config) {
      return std::unique_ptr<TreeNode>(std::make_unique<T>(name, config, args...));
    });
  }

  // Registers a function as a synchronous action (RUNNING from it is an error).
  template <typename F>
  void registerSimpleAction(const std::string& id, F&& function, PortsList ports = {}) {
    registerSimple(id, NodeType::ACTION, detail::toTickFunctor(std::forward<F>(function)),
                   std::move(ports));
  }

  // Registers a function as a condition; it may answer RUNNING.
  template <typename F>
  void registerSimpleCondition(const std::string& id, F&& function, PortsList ports = {}) {
    registerSimple(id, NodeType::CONDITION, detail::toTickFunctor(std::forward<F>(function)),
                   std::move(ports));
  }

  bool hasNodeType(const std::string& id) const;
  std::vector<std::string> registeredNodeTypes() const;

  // Checks a tree document and registers its <BehaviorTree> definitions; an ID registered before
  // is replaced. Throws BuildError when the document is not a tree document or a tree in it
  // names an unknown node type or SubTree, an undeclared port, or has the wrong children.
  void registerBehaviorTreeFromText(const std::string& text);
  std::vector<std::string> registeredBehaviorTrees() const;
  bool hasTree(const std::string& tree_id) const;
  void clearRegisteredBehaviorTrees();

  // Builds the registered tree `tree_id` on the blackboard (a fresh one when null).
  Tree createTree(const std::string& tree_id, Blackboard::Ptr blackboard = nullptr);

  // Registers the document's trees and builds its main tree: the one named by the root's
  // main_tree_to_execute, or its only tree. Throws BuildError as registerBehaviorTreeFromText,
  // and when the main tree is not named and not the only one, or is not defined.
  Tree createTreeFromText(const std::string& text, Blackboard::Ptr blackboard = nullptr);

 public:
  struct Registration;    // a node type's manifest and builder (defined in bt_factory.cpp)
  struct TreeDefinition;  // a registered <BehaviorTree> (defined in bt_factory.cpp)

 private:
  class Builder;

  template <typename T>
  static constexpr NodeType nodeKind() {
    if constexpr (std::is_base_of_v<ControlNode, T>) return NodeType::CONTROL;
    else if constexpr (std::is_base_of_v<DecoratorNode, T>) return NodeType::DECORATOR;
    else if constexpr (std::is_base_of_v<ConditionNode, T>) return NodeType::CONDITION;
    else return NodeType::ACTION;
  }

  void registerSimple(const std::string& id, NodeType type, TickFunctor functor, PortsList ports);
  void registerBuiltins();
  // Registers the document's trees; returns the main tree's name ("" when none is named).
  std::string registerDocument(const std::string& text, std::vector<std::string>* tree_ids);
  // The registered trees' elements; called with mutex_ held.
  std::map<std::string, const tinyxml2::XMLElement*> treeElements() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Registration>> registrations_;
  std::map<std::string, std::shared_ptr<TreeDefinition>> trees_;
};

}  // namespace BT
