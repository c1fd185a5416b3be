#include "mission_server/operator/handle_worker.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "mission_server/core/clean_handler.h"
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

// The program's tree document: the tree files read once, inside the root element.
std::mutex document_mutex;
bool document_loaded = false;
std::string document_text;

std::string Document(const std::string& tree_text) {
  return "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\" >" + tree_text + "</root>";
}

const std::string& LoadedDocument(const std::string& directory = HandleWorker::TreeDirectory()) {
  std::lock_guard<std::mutex> lock(document_mutex);
  if (!document_loaded) {
    std::string text;
    if (!HandleWorker::ReadXmlFiles(directory, text))
      throw std::runtime_error("cannot read the tree files below " + directory);
    document_text = Document(text);
    document_loaded = true;
  }
  return document_text;
}

}  // namespace

HandleWorker::HandleWorker(ReadAndWriteQueue* queue) : factory_(std::make_unique<BT::BehaviorTreeFactory>()) {
  factory_->registerNodeType<TaskEntry>("TaskEntry", queue);
  factory_->registerNodeType<ResponseBuilder>("ResponseBuilder", queue);
  factory_->registerNodeType<Sleep>("Sleep");
  for (RegistrarMaker make : kRegistrars)
    registrars_.push_back(make(factory_.get()));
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
    // A symlinked directory is not followed: a link to a parent would never end.
    const bool linked = it->is_symlink(ec);
    if (it->is_directory(ec)) {
      if (!linked && !ReadXmlFiles(path.string(), text)) return false;
    } else if (it->is_regular_file(ec) && path.string().size() >= 4 &&
               path.string().compare(path.string().size() - 4, 4, ".xml") == 0) {
      std::ifstream in(path);
      // The program never serves with part of its trees.
      if (!in) return false;
      std::string line;
      while (std::getline(in, line)) text += line + "\n";
      text += "\n";
    }
  }
  return !ec;  // a failed step of the listing ends it
}

void HandleWorker::LoadTrees(const std::string& directory) { LoadedDocument(directory); }

void HandleWorker::InitMainTrees(int n) {
  // One parse of the document per connection; each tree is built from the registered definition.
  factory_->registerBehaviorTreeFromText(LoadedDocument());
  for (int i = 0; i < n; ++i) {
    auto tree = std::make_unique<::ExecTree>();
    tree->tree = factory_->createTree("Main", BT::Blackboard::create());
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

bool HandleWorker::Admit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_num_ + reserved_ < static_cast<int>(trees_.size())) {
    ++reserved_;
    return true;
  }
  ++waiting_;
  return false;
}

void HandleWorker::RunReserved(void (*finished)(void*), void* argument) {
  ::ExecTree* taken = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& tree : trees_)
      if (!tree->busy) {
        taken = tree.get();
        break;
      }
    taken->busy = true;  // Admit reserved it: one is idle
    --reserved_;
    ++busy_num_;
  }
  for (;;) {
    if (CleanHandler::run_loop) Run(taken->tree, "Main");
    bool again;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      again = waiting_ > 0;
      if (again) {
        --waiting_;
      } else {
        taken->busy = false;
        --busy_num_;
      }
    }
    finished(argument);
    if (!again) return;
  }
}

void HandleWorker::ExecTree(const char* name) {
  try {
    BT::Tree tree = factory_->createTree(name, BT::Blackboard::create());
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
    LoadTrees(TreeDirectory());
    ReadAndWriteQueue queue;
    HandleWorker engine(&queue);
    // The connection's own node, as each connection registers it.
    engine.factory()->registerSimpleAction("TaskExport", [] { return BT::NodeStatus::SUCCESS; });
    engine.InitMainTrees(1);
    // Built only when a controlling connection is lost: a fault in it must show at start.
    engine.factory()->createTree("RobotStop", BT::Blackboard::create());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
