#include "mission_server/operator/handle_worker.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "mission_server/operator/doing_worker.h"
#include "mission_server/core/pthread_pool.h"
#include "mission_server/tasks/call_event.h"
#include "mission_server/tasks/check_status.h"
#include "mission_server/tasks/check_task.h"
#include "mission_server/tasks/motion_control.h"
#include "mission_server/tasks/nav_exec.h"
#include "mission_server/tasks/reconfigure_nodes.h"
#include "mission_server/tasks/task_nodes.h"
#include "mission_server/core/toml_worker.h"

namespace {

using RegistrarMaker = std::unique_ptr<NodeRegistrar> (*)(BT::BehaviorTreeFactory*);

template <typename R>
std::unique_ptr<NodeRegistrar> Make(BT::BehaviorTreeFactory* factory) {
  return std::make_unique<R>(factory);
}

// The registrars of a connection, in the order they are built (and destroyed): service calls,
// status checks, task kinds, motion control, navigation, reconfiguration. Each one is a line
// `Make<Class>,` here.
const std::vector<RegistrarMaker> kRegistrars = {
    Make<CallEvent>,
    Make<CheckStatus>,
    Make<CheckTask>,
    Make<MotionControl>,
    Make<NavExec>,
    Make<Reconfigure>,
};

}  // namespace

HandleWorker::HandleWorker(ReadAndWriteQueue* queue) : factory_(std::make_unique<BT::BehaviorTreeFactory>()) {
  factory_->registerNodeType<TaskEntry>("TaskEntry", queue);
  factory_->registerNodeType<ResponseBuilder>("ResponseBuilder", queue);
  factory_->registerNodeType<Sleep>("Sleep");
  for (RegistrarMaker make : kRegistrars)
    registrars_.push_back(make(factory_.get()));
  const std::string directory = TreeDirectory();
  if (!ReadXmlFiles(directory, tree_text_))
    throw std::runtime_error("cannot read the tree files below " + directory);
}

HandleWorker::~HandleWorker() {
  factory_->clearRegisteredBehaviorTrees();
  trees_.clear();
  for (auto& registrar : registrars_) registrar.reset();
  factory_.reset();
}

std::string HandleWorker::TreeDirectory() { return TomlWorker::ProgramDirectory() + "/../../xml/"; }

bool HandleWorker::ReadXmlFiles(const std::string& directory, std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (it->is_directory(ec)) {
      if (!ReadXmlFiles(path.string(), text)) return false;
    } else if (it->is_regular_file(ec) && path.string().size() >= 4 &&
               path.string().compare(path.string().size() - 4, 4, ".xml") == 0) {
      std::ifstream in(path);
      // A connection is never served with part of its trees (out of descriptors, for example).
      if (!in) return false;
      std::string line;
      while (std::getline(in, line)) text += line + "\n";
      text += "\n";
    }
  }
  return !ec;  // a failed step of the listing ends it
}

std::string HandleWorker::Document(const char* main_tree) const {
  return std::string("<root BTCPP_format=\"4\" main_tree_to_execute=\"") + main_tree + "\" >" + tree_text_ +
         "</root>";
}

void HandleWorker::InitMainTrees(int n) {
  const std::string document = Document("Main");
  for (int i = 0; i < n; ++i) {
    auto tree = std::make_unique<::ExecTree>();
    tree->tree = factory_->createTreeFromText(document, BT::Blackboard::create());
    std::lock_guard<std::mutex> lock(mutex_);
    trees_.push_back(std::move(tree));
  }
}

void HandleWorker::Run(BT::Tree& tree, const char* name) {
  try {
    tree.tickWhileRunning(std::chrono::milliseconds(10));
  } catch (const std::exception& e) {
    DoingWorker::logger_->error("行为树%s执行异常, 本次任务失败: %s", name, e.what());
  }
}

void HandleWorker::ExecMainTree() {
  ::ExecTree* taken = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] {
      for (auto& tree : trees_)
        if (!tree->busy) {
          taken = tree.get();
          return true;
        }
      return false;
    });
    taken->busy = true;
    ++busy_num_;
  }
  Run(taken->tree, "Main");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken->busy = false;
    --busy_num_;
  }
  released_.notify_one();
}

void HandleWorker::ExecTree(const char* name) {
  try {
    BT::Tree tree = factory_->createTreeFromText(Document(name), BT::Blackboard::create());
    Run(tree, name);
  } catch (const std::exception& e) {
    DoingWorker::logger_->error("行为树%s无法构建: %s", name, e.what());
  }
}

int HandleWorker::GetBusyNum() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_num_;
}

std::string HandleWorker::CheckTrees() {
  try {
    ReadAndWriteQueue queue;
    HandleWorker engine(&queue);
    // The connection's own node, as each connection registers it.
    engine.factory()->registerSimpleAction("TaskExport", [] { return BT::NodeStatus::SUCCESS; });
    engine.InitMainTrees(1);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
