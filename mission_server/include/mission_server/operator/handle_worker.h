// A connection's tree engine: one factory with every node type of the server, the tree text read
// from the tree directory, and pre-built instances of the tree "Main" that messages run on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bt_engine/bt_factory.h"

class ReadAndWriteQueue;

// A set of node types registered on a connection's factory; it lives as long as the connection,
// so that member-function nodes can be bound to it.
class NodeRegistrar {
 public:
  virtual ~NodeRegistrar() = default;
};

// One pre-built instance of the tree "Main" with its own root blackboard; busy while a pool task
// ticks it.
struct ExecTree {
  BT::Tree tree;
  bool busy = false;
};

class HandleWorker {
 public:
  static constexpr int kTreesPerConnection = 10;

  // Registers the node types and reads the tree files; throws std::runtime_error when they cannot
  // be read.
  explicit HandleWorker(ReadAndWriteQueue* queue);
  ~HandleWorker();
  HandleWorker(const HandleWorker&) = delete;
  HandleWorker& operator=(const HandleWorker&) = delete;

  BT::BehaviorTreeFactory* factory() { return factory_.get(); }

  // The directory of the program's tree files: the program's directory + "/../../xml/".
  static std::string TreeDirectory();
  // Appends every ".xml" file below the directory, each line with "\n" and one more "\n" after
  // the file; false when the directory cannot be listed or a tree file cannot be opened.
  static bool ReadXmlFiles(const std::string& directory, std::string& text);
  // Builds n trees of "Main"; throws BT::BuildError when the tree text cannot be built.
  void InitMainTrees(int n);
  // Runs the oldest message through an idle tree, waiting for one while all are busy.
  void ExecMainTree();
  // Builds the tree `name` on a fresh blackboard, runs it once and destroys it.
  void ExecTree(const char* name);
  int GetBusyNum();

  // Builds the engine of a connection the way connections do and one tree of "Main"; the reason
  // when that fails, the empty text otherwise. Run before the server listens.
  static std::string CheckTrees();

 private:
  // The whole document: the root element around the tree text, main tree `main_tree`.
  std::string Document(const char* main_tree) const;
  // Ticks every 10 ms until the tree ends; a node that throws fails the tree with a log line.
  static void Run(BT::Tree& tree, const char* name);

  std::unique_ptr<BT::BehaviorTreeFactory> factory_;
  std::vector<std::unique_ptr<NodeRegistrar>> registrars_;
  std::string tree_text_;
  std::vector<std::unique_ptr<::ExecTree>> trees_;
  std::mutex mutex_;
  std::condition_variable released_;
  int busy_num_ = 0;
};
