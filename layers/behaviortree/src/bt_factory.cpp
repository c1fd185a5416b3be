/*
 * Turns XML tree documents into runnable trees, using a table of node types and a table of tree
 * definitions that share one mutex. A document is parsed, its trees are verified together with
 * those already registered, and only then are they stored, so a rejected document changes nothing.
 * Creating a tree walks the stored XML again, builds one node per element and gives every SubTree
 * its own child blackboard. The build step relies on the earlier verification for known types,
 * defined SubTrees and the absence of cycles. Node types must therefore be registered before the
 * documents that use them.
 */
#include "bt_engine/bt_factory.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "control_nodes.h"
#include "decorator_nodes.h"

namespace BT {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Shared by pointer: the manifest goes on into the NodeConfig of each node built from it, so it
// can outlive this entry.
struct BehaviorTreeFactory::Registration {
  std::shared_ptr<const TreeNodeManifest> manifest;
  NodeBuilder builder;
};

// One <BehaviorTree> element, kept with the document that owns it.
struct BehaviorTreeFactory::TreeDefinition {
  // The trees of one document share this pointer. The XML stays alive until the last of them is
  // replaced or cleared, which keeps the raw element pointers valid.
  std::shared_ptr<XMLDocument> document;
  const XMLElement* element = nullptr;
};

namespace {

using Registrations = std::map<std::string, std::shared_ptr<BehaviorTreeFactory::Registration>>;
using TreeElements = std::map<std::string, const XMLElement*>;

// Element names that are not node types of their own.
const std::set<std::string> kReservedNames = {"root", "BehaviorTree", "TreeNodesModel", "Action",
                                             "Condition", "Control", "Decorator", "SubTree"};

// In these forms the element name gives only the kind, and the type or tree is named by the ID
// attribute.
bool isExplicitForm(const char* element_name) {
  return std::strcmp(element_name, "Action") == 0 || std::strcmp(element_name, "Condition") == 0 ||
         std::strcmp(element_name, "Control") == 0 || std::strcmp(element_name, "Decorator") == 0 ||
         std::strcmp(element_name, "SubTree") == 0;
}

std::string where(const XMLElement* element, const std::string& tree_id) {
  return " (tree \"" + tree_id + "\", line " + std::to_string(element->GetLineNum()) + ")";
}

// The node type an element names: its ID attribute in the explicit forms, else its own name.
std::string nodeId(const XMLElement* element, const std::string& tree_id) {
  if (!isExplicitForm(element->Name())) return element->Name();
  const char* id = element->Attribute("ID");
  if (!id || !*id) {
    throw BuildError(std::string("<") + element->Name() + "> without an ID" +
                     where(element, tree_id));
  }
  return id;
}

bool isSubTree(const XMLElement* element) { return std::strcmp(element->Name(), "SubTree") == 0; }

// Counts child elements only; XML comments and text between them do not matter.
int childCount(const XMLElement* element) {
  int count = 0;
  for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) ++count;
  return count;
}

// Used by both the Verifier and the Builder, so the two start from the same element.
const XMLElement* treeRoot(const XMLElement* tree, const std::string& tree_id) {
  if (childCount(tree) != 1) {
    throw BuildError("tree \"" + tree_id + "\" must hold exactly one root node (line " +
                     std::to_string(tree->GetLineNum()) + ")");
  }
  return tree->FirstChildElement();
}

// Tries the same conversion that buildSubTree applies later, so a text accepted here also converts
// there.
bool isBoolText(const char* text) {
  try {
    convertFromString<bool>(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Checks one tree: node types known, ports declared, children as the kinds need, SubTrees defined
// and not including themselves.
class Verifier {
 public:
  Verifier(const Registrations& registrations, const TreeElements& trees)
      : registrations_(registrations), trees_(trees) {}

  void verifyTree(const std::string& tree_id) {
    // stack_ holds the trees on the current path, not all trees seen. A including B including A is
    // refused at the second A, while A using B twice side by side passes, because B is popped
    // after its first visit.
    if (std::find(stack_.begin(), stack_.end(), tree_id) != stack_.end()) {
      throw BuildError("tree \"" + tree_id + "\" includes itself through SubTree");
    }
    stack_.push_back(tree_id);
    // An exception from here leaves tree_id on stack_, so a Verifier is not to be used again after
    // a failure.
    verifyNode(treeRoot(trees_.at(tree_id), tree_id), tree_id);
    stack_.pop_back();
  }

 private:
  // Checks an element before its children, so the error names the outermost problem first. A
  // SubTree goes its own way, because its ID names a tree and has no entry among the node types.
  void verifyNode(const XMLElement* element, const std::string& tree_id) {
    const std::string id = nodeId(element, tree_id);
    if (isSubTree(element)) {
      verifySubTree(element, id, tree_id);
      return;
    }
    auto registration = registrations_.find(id);
    if (registration == registrations_.end()) {
      throw BuildError("unknown node type \"" + id + "\"" + where(element, tree_id));
    }
    const TreeNodeManifest& manifest = *registration->second->manifest;
    verifyChildren(element, manifest.type, id, tree_id);
    for (const XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
      const std::string port = a->Name();
      // ID is skipped only in the explicit forms. In <Foo ID="x"/> it is an ordinary attribute,
      // and Foo must declare a port of that name.
      if (port == "name" || (port == "ID" && isExplicitForm(element->Name()))) continue;
      auto declared = manifest.ports.find(port);
      if (declared == manifest.ports.end()) {
        throw BuildError("node type \"" + id + "\" has no port \"" + port + "\"" +
                         where(element, tree_id));
      }
      // This also covers ports that are both input and output. A plain input may be empty, since
      // an empty text can be a value.
      if (declared->second.direction != PortDirection::INPUT && !*a->Value()) {
        throw BuildError("output port \"" + port + "\" of \"" + id +
                         "\" names no blackboard entry" + where(element, tree_id));
      }
    }
    verifyLoopPortsGiven(element, manifest, id, tree_id);
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
      verifyNode(child, tree_id);
    }
  }

  // A control node or decorator cannot work without an input port that has no default (the
  // count of RetryUntilSuccessful and Repeat); leaves read theirs when they run.
  void verifyLoopPortsGiven(const XMLElement* element, const TreeNodeManifest& manifest,
                            const std::string& id, const std::string& tree_id) {
    if (manifest.type != NodeType::CONTROL && manifest.type != NodeType::DECORATOR) return;
    for (const auto& port : manifest.ports) {
      // Parallel passes without attributes, as both its counts have defaults. A port used in both
      // directions is checked like an input.
      if (port.second.direction == PortDirection::OUTPUT || port.second.default_value.has_value()) {
        continue;
      }
      if (!element->Attribute(port.first.c_str())) {
        throw BuildError("\"" + id + "\" needs its port \"" + port.first + "\"" +
                         where(element, tree_id));
      }
    }
  }

  // The shipped decorators use child_ in tick without a null check, and this count is what ensures
  // that the child is there. Because leaves are refused children here, buildNode's recursion ends
  // at them.
  void verifyChildren(const XMLElement* element, NodeType type, const std::string& id,
                      const std::string& tree_id) {
    const int children = childCount(element);
    if (type == NodeType::CONTROL && children == 0) {
      throw BuildError("control node \"" + id + "\" has no children" + where(element, tree_id));
    }
    if (type == NodeType::DECORATOR && children != 1) {
      throw BuildError("decorator \"" + id + "\" must have exactly one child" +
                       where(element, tree_id));
    }
    if ((type == NodeType::ACTION || type == NodeType::CONDITION) && children != 0) {
      throw BuildError("leaf node \"" + id + "\" must not have children" + where(element, tree_id));
    }
  }

  void verifySubTree(const XMLElement* element, const std::string& id, const std::string& tree_id) {
    if (childCount(element) != 0) {
      throw BuildError("SubTree \"" + id + "\" must not have children" + where(element, tree_id));
    }
    if (trees_.count(id) == 0) {
      throw BuildError("SubTree names the undefined tree \"" + id + "\"" + where(element, tree_id));
    }
    // Checked now so that a bad value is reported with its position when the document is
    // registered, not when a tree is created.
    const char* autoremap = element->Attribute("_autoremap");
    if (autoremap && !isBoolText(autoremap)) {
      throw BuildError("_autoremap must be true or false" + where(element, tree_id));
    }
    // Goes through the named tree as well, even if it was verified at an earlier registration;
    // this is what makes a cycle across documents visible.
    verifyTree(id);
  }

  // References to the caller's tables: a Verifier must not outlive them, and the factory's mutex_
  // is held while it works.
  const Registrations& registrations_;
  const TreeElements& trees_;
  std::vector<std::string> stack_;
};

}  // namespace

// Builds the nodes of one tree instance into a Tree.
class BehaviorTreeFactory::Builder {
 public:
  Builder(const Registrations& registrations, const TreeElements& trees, Tree& tree)
      : registrations_(registrations), trees_(trees), tree_(tree) {}

  TreeNode* buildTree(const std::string& tree_id, Blackboard::Ptr blackboard) {
    // at() finds the tree, since createTree checks the top one and the Verifier has checked those
    // named by SubTrees.
    return buildNode(treeRoot(trees_.at(tree_id), tree_id), tree_id, blackboard);
  }

 private:
  TreeNode* buildNode(const XMLElement* element, const std::string& tree_id,
                      Blackboard::Ptr blackboard) {
    const std::string id = nodeId(element, tree_id);
    const char* given_name = element->Attribute("name");
    // Without a name attribute, the node is called after its type, or after its tree in the case
    // of a SubTree.
    const std::string name = given_name ? given_name : id;
    if (isSubTree(element)) return buildSubTree(element, id, name, tree_id, blackboard);

    const Registration& registration = *registrations_.at(id);
    NodeConfig config;
    config.blackboard = blackboard;
    config.manifest = registration.manifest;
    // All nodes of a tree get the same signal object, including those inside SubTrees.
    config.wake_up = tree_.wake_up_;
    for (const XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
      auto port = registration.manifest->ports.find(a->Name());
      if (port == registration.manifest->ports.end()) continue;  // name, ID
      // A port used in both directions passes both tests and is entered in both maps.
      if (port->second.direction != PortDirection::OUTPUT) config.input_ports[a->Name()] = a->Value();
      if (port->second.direction != PortDirection::INPUT) config.output_ports[a->Name()] = a->Value();
    }
    // The node is handed to the Tree before its children are built, so nodes_ lists parents ahead
    // of their children.
    TreeNode* node = adopt(construct(registration, name, config, element, tree_id));
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
      TreeNode* built = buildNode(child, tree_id, blackboard);
      // The C++ class decides here, whereas the Verifier went by the manifest's type. A type
      // registered as CONTROL whose class is not a ControlNode passes verification and ends in the
      // error below.
      if (auto* control = dynamic_cast<ControlNode*>(node)) {
        control->addChild(built);
      } else if (auto* decorator = dynamic_cast<DecoratorNode*>(node)) {
        decorator->setChild(built);
      } else {
        throw BuildError("node type \"" + id + "\" cannot hold children" + where(element, tree_id));
      }
    }
    return node;
  }

  // A SubTree runs its tree on a child blackboard: port="{key}" maps its entry "port" to the
  // parent's "key", port="text" puts the text into its entry "port", _autoremap shares the rest.
  TreeNode* buildSubTree(const XMLElement* element, const std::string& id, const std::string& name,
                         const std::string& tree_id, Blackboard::Ptr parent) {
    auto blackboard = Blackboard::create(parent);
    // The Tree keeps a reference to every board made for it; the first entry is the board of the
    // top tree.
    tree_.blackboards_.push_back(blackboard);
    for (const XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
      const std::string port = a->Name();
      std::string key;
      if (port == "ID" || port == "name") continue;
      if (port == "_autoremap") {
        blackboard->enableAutoRemapping(convertFromString<bool>(a->Value()));
      } else if (isBlackboardPointer(a->Value(), &key)) {
        // For goal="{target}", port is "goal" and key is "target": reading "goal" inside the
        // subtree reads "target" on the parent board.
        blackboard->addSubtreeRemapping(port, key);
      } else {
        blackboard->set(port, std::string(a->Value()));
      }
    }
    // SubTrees have no registration to take a manifest from, so each one gets its own, carrying
    // the tree's ID.
    auto manifest = std::make_shared<TreeNodeManifest>();
    manifest->type = NodeType::SUBTREE;
    manifest->registration_id = id;
    NodeConfig config;
    config.blackboard = blackboard;
    config.manifest = manifest;
    config.wake_up = tree_.wake_up_;
    // The cast holds because adopt returns the very object made here.
    auto* node = static_cast<SubTreeNode*>(adopt(std::make_unique<SubTreeNode>(name, config)));
    (void)tree_id;
    // Builds the included tree on the child board. The recursion ends because the Verifier has
    // refused trees that include themselves.
    node->setChild(buildTree(id, blackboard));
    return node;
  }

  std::unique_ptr<TreeNode> construct(const Registration& registration, const std::string& name,
                                      const NodeConfig& config, const XMLElement* element,
                                      const std::string& tree_id) {
    std::unique_ptr<TreeNode> node;
    // Builders run the constructors of registered node types, which may throw. The failure is
    // reported again as a BuildError with the node's name and its place in the XML; something not
    // derived from std::exception passes through unchanged.
    try {
      node = registration.builder(name, config);
    } catch (const std::exception& e) {
      throw BuildError("building node \"" + name + "\" failed: " + e.what() +
                       where(element, tree_id));
    }
    if (!node) throw BuildError("the builder of \"" + name + "\" made no node" + where(element, tree_id));
    return node;
  }

  TreeNode* adopt(std::unique_ptr<TreeNode> node) {
    // Growing nodes_ moves the owning pointers but not the nodes, so the raw pointers returned
    // earlier stay valid.
    tree_.nodes_.push_back(std::move(node));
    return tree_.nodes_.back().get();
  }

  const Registrations& registrations_;
  const TreeElements& trees_;
  Tree& tree_;
};

BehaviorTreeFactory::BehaviorTreeFactory() { registerBuiltins(); }

BehaviorTreeFactory::~BehaviorTreeFactory() = default;

void BehaviorTreeFactory::registerBuiltins() {
  // The text is the element name used in XML and can differ from the class: RetryNode is written
  // <RetryUntilSuccessful>.
  registerNodeType<SequenceNode>("Sequence");
  registerNodeType<FallbackNode>("Fallback");
  registerNodeType<ReactiveSequence>("ReactiveSequence");
  registerNodeType<ReactiveFallback>("ReactiveFallback");
  registerNodeType<ParallelNode>("Parallel");
  registerNodeType<InverterNode>("Inverter");
  registerNodeType<ForceSuccessNode>("ForceSuccess");
  registerNodeType<ForceFailureNode>("ForceFailure");
  registerNodeType<RetryNode>("RetryUntilSuccessful");
  registerNodeType<RepeatNode>("Repeat");
  registerNodeType<KeepRunningUntilFailureNode>("KeepRunningUntilFailure");
  registerSimpleAction("AlwaysSuccess", [] { return NodeStatus::SUCCESS; });
  registerSimpleAction("AlwaysFailure", [] { return NodeStatus::FAILURE; });
}

void BehaviorTreeFactory::registerBuilder(const TreeNodeManifest& manifest, NodeBuilder builder) {
  const std::string& id = manifest.registration_id;
  // A type named "Action" could never be reached by its own element, because nodeId would look for
  // an ID attribute instead.
  if (id.empty() || kReservedNames.count(id) != 0) {
    throw LogicError("\"" + id + "\" cannot be the name of a node type");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A second registration is refused rather than replacing the first, so trees verified against a
  // manifest keep matching it.
  if (registrations_.count(id) != 0) {
    throw LogicError("the node type \"" + id + "\" is registered already");
  }
  auto registration = std::make_shared<Registration>();
  // A private copy, so later changes to the caller's manifest have no effect on registered types.
  registration->manifest = std::make_shared<const TreeNodeManifest>(manifest);
  registration->builder = std::move(builder);
  registrations_.emplace(id, std::move(registration));
}

void BehaviorTreeFactory::registerSimple(const std::string& id, NodeType type, TickFunctor functor,
                                         PortsList ports) {
  TreeNodeManifest manifest;
  manifest.type = type;
  manifest.registration_id = id;
  manifest.ports = std::move(ports);
  // The functor is captured by value, as the builder is kept and called for every node of this
  // type made later. Any type other than CONDITION yields a SimpleActionNode.
  registerBuilder(manifest, [type, functor](const std::string& name, const NodeConfig& config) {
    if (type == NodeType::CONDITION) {
      return std::unique_ptr<TreeNode>(std::make_unique<SimpleConditionNode>(name, functor, config));
    }
    return std::unique_ptr<TreeNode>(std::make_unique<SimpleActionNode>(name, functor, config));
  });
}

namespace {
template <typename Map>
std::vector<std::string> keysOf(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}
}  // namespace

bool BehaviorTreeFactory::hasNodeType(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.count(id) != 0;
}

std::vector<std::string> BehaviorTreeFactory::registeredNodeTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keysOf(registrations_);
}

// Returns the text of main_tree_to_execute, or an empty string without one, and appends the
// document's tree IDs to tree_ids. The main tree's existence is not checked here;
// createTreeFromText does that.
std::string BehaviorTreeFactory::registerDocument(const std::string& text,
                                                  std::vector<std::string>* tree_ids) {
  auto document = std::make_shared<XMLDocument>();
  if (document->Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
    throw BuildError(std::string("the tree document is not valid XML: ") + document->ErrorStr());
  }
  const XMLElement* root = document->RootElement();
  if (!root || std::strcmp(root->Name(), "root") != 0) {
    throw BuildError("the tree document's top element is not <root>");
  }
  const char* format = root->Attribute("BTCPP_format");
  // A document without the attribute is accepted; only a different value is refused.
  if (format && std::strcmp(format, "4") != 0) {
    throw BuildError(std::string("the tree document has BTCPP_format \"") + format +
                     "\"; only \"4\" is understood");
  }

  std::map<std::string, const XMLElement*> found;
  for (auto* child = root->FirstChildElement(); child; child = child->NextSiblingElement()) {
    if (std::strcmp(child->Name(), "TreeNodesModel") == 0) continue;
    if (std::strcmp(child->Name(), "BehaviorTree") != 0) {
      throw BuildError(std::string("unexpected <") + child->Name() + "> in <root> (line " +
                       std::to_string(child->GetLineNum()) + ")");
    }
    const char* id = child->Attribute("ID");
    if (!id || !*id) {
      throw BuildError("<BehaviorTree> without an ID (line " + std::to_string(child->GetLineNum()) + ")");
    }
    // Twice in one document is an error, but an ID known from an earlier document is allowed and
    // replaces that tree below.
    if (!found.emplace(id, child).second) {
      throw BuildError(std::string("the tree \"") + id + "\" is defined twice in one document");
    }
  }
  if (found.empty()) throw BuildError("the tree document defines no <BehaviorTree>");

  // Parsing and collecting touch only local data, so the lock starts here. It is held through
  // checking and storing, so no other registration can slip in between.
  std::lock_guard<std::mutex> lock(mutex_);
  TreeElements all = treeElements();
  // New definitions override old ones in this trial table, so the check sees the state as it would
  // be after storing. A cycle that the document introduces must pass through one of its own trees,
  // so starting from those is enough to find it.
  for (const auto& entry : found) all[entry.first] = entry.second;
  for (const auto& entry : found) Verifier(registrations_, all).verifyTree(entry.first);

  for (const auto& entry : found) {
    auto definition = std::make_shared<TreeDefinition>();
    definition->document = document;
    definition->element = entry.second;
    trees_[entry.first] = std::move(definition);
    tree_ids->push_back(entry.first);
  }
  const char* main = root->Attribute("main_tree_to_execute");
  return main ? main : "";
}

// Takes no lock; its callers hold mutex_. The pointers stay valid as long as the definitions in
// trees_ are kept.
std::map<std::string, const tinyxml2::XMLElement*> BehaviorTreeFactory::treeElements() const {
  TreeElements elements;
  for (const auto& entry : trees_) elements[entry.first] = entry.second->element;
  return elements;
}

void BehaviorTreeFactory::registerBehaviorTreeFromText(const std::string& text) {
  std::vector<std::string> ids;
  registerDocument(text, &ids);
}

bool BehaviorTreeFactory::hasTree(const std::string& tree_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trees_.count(tree_id) != 0;
}

std::vector<std::string> BehaviorTreeFactory::registeredBehaviorTrees() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keysOf(trees_);
}

// Node types stay registered; only the tree definitions go.
void BehaviorTreeFactory::clearRegisteredBehaviorTrees() {
  std::lock_guard<std::mutex> lock(mutex_);
  trees_.clear();
}

// mutex_ is held while the builders run, so a node's constructor must not call back into this
// factory: the mutex is not recursive.
Tree BehaviorTreeFactory::createTree(const std::string& tree_id, Blackboard::Ptr blackboard) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (trees_.count(tree_id) == 0) {
    throw BuildError("the tree \"" + tree_id + "\" is not defined");
  }
  const TreeElements all = treeElements();
  Tree tree;
  tree.wake_up_ = std::make_shared<WakeUpSignal>();
  tree.blackboards_.push_back(blackboard ? std::move(blackboard) : Blackboard::create());
  // The board is passed by value, which matters because buildSubTree appends to blackboards_ and
  // may reallocate the vector during the build.
  tree.root_ = Builder(registrations_, all, tree).buildTree(tree_id, tree.blackboards_.front());
  return tree;
}

// Does not lock, since each of the three factory methods it calls takes mutex_ itself. The
// document's trees stay registered afterwards, even if choosing the main tree fails.
Tree BehaviorTreeFactory::createTreeFromText(const std::string& text, Blackboard::Ptr blackboard) {
  std::vector<std::string> ids;
  std::string main = registerDocument(text, &ids);
  if (main.empty()) {
    // A single tree needs no main_tree_to_execute. With two trees and no such attribute, the
    // choice would be open, so it is refused.
    if (ids.size() != 1) {
      throw BuildError("the tree document defines " + std::to_string(ids.size()) +
                       " trees and names none of them in main_tree_to_execute");
    }
    main = ids.front();
  }
  // The main tree may also come from an earlier document, so the lookup covers all registered
  // trees and not just ids.
  if (!hasTree(main)) throw BuildError("the main tree \"" + main + "\" is not defined");
  return createTree(main, std::move(blackboard));
}

}  // namespace BT
