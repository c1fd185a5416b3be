// A connection's tree engine: one factory with every node type of the server, the tree text read
// from the tree directory, and pre-built instances of the tree "Main" that messages run on.
#pragma once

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

  // Registers the node types, the registrars' too.
  explicit HandleWorker(ReadAndWriteQueue* queue);
  ~HandleWorker();
  HandleWorker(const HandleWorker&) = delete;
  HandleWorker& operator=(const HandleWorker&) = delete;

  BT::BehaviorTreeFactory* factory() { return factory_.get(); }

  // The directory of the program's tree files: the program's directory + "/../../xml/".
  static std::string TreeDirectory();
  // Appends every ".xml" file below the directory, each line with "\n" and one more "\n" after
  // the file; symlinked directories are not followed. False when the directory cannot be listed
  // or a tree file cannot be opened.
  static bool ReadXmlFiles(const std::string& directory, std::string& text);
  // Reads the tree files below the directory into the program's one tree text, once; every
  // connection registers that text and builds its trees from it. Throws std::runtime_error when
  // they cannot be read.
  static void LoadTrees(const std::string& directory);
  // Registers the program's tree document (LoadTrees, when not yet loaded) and builds n trees of
  // "Main" from it; throws std::runtime_error or BT::BuildError when that fails.
  void InitMainTrees(int n);

  // A connection's messages and its trees: every queued message is admitted once. Admit is true
  // when a tree was free and is now reserved: the caller starts one pool task, which runs
  // RunReserved. Otherwise the message waits in the queue, holding no worker, and the next tree
  // that finishes takes it.
  bool Admit();
  // Runs the oldest message on the reserved tree, then every message that waits meanwhile, on the
  // same tree; `finished` is called after each run, as the last touch of the engine once no
  // message waits. While the program stops, waiting messages finish without a run.
  void RunReserved(void (*finished)(void*), void* argument);

  // Builds the tree `name` on a fresh blackboard, runs it once and destroys it.
  void ExecTree(const char* name);
  int GetBusyNum();

  // Reads the tree files, builds the engine of a connection the way connections do and one tree
  // of "Main"; the reason when that fails, the empty text otherwise. Run before the server listens.
  static std::string CheckTrees();

 private:
  // Ticks every 10 ms until the tree ends; a node that throws fails the tree with a log line.
  static void Run(BT::Tree& tree, const char* name);

  std::unique_ptr<BT::BehaviorTreeFactory> factory_;
  std::vector<std::unique_ptr<NodeRegistrar>> registrars_;
  std::vector<std::unique_ptr<::ExecTree>> trees_;
  std::mutex mutex_;  // guards the busy flags and the three counts
  int busy_num_ = 0;  // trees being ticked now
  int reserved_ = 0;  // trees promised to pool tasks not yet running
  int waiting_ = 0;   // admitted messages without a tree
};
