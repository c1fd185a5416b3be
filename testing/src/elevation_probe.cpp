#include "elevation_mapping/elevation_mapping.h"

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace elevation_mapping {

struct ElevationMapping::Record {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::set<std::thread::id> globalThreads;
  int late = 0;

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
};

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Call : public ros::CallbackInterface {
 public:
  explicit Call(std::function<void()> f) : f_(std::move(f)) {}
  CallResult call() override {
    f_();
    return Success;
  }

 private:
  std::function<void()> f_;
};

void Post(ros::CallbackQueue* queue, std::function<void()> f) { queue->addCallback(boost::make_shared<Call>(std::move(f))); }

std::vector<ros::CallbackQueue*> Queues(ElevationMapping& m) {
  return {&m.scanQueue, &m.odometryQueue, &m.publicationQueue, &m.ageingQueue};
}

}  // namespace

ElevationMapping::ElevationMapping(ros::NodeHandle& nodeHandle) : record_(std::make_shared<Record>()) {
  nodeHandle.param<std::string>("probe_file", path_, "");
  int threads = static_cast<int>(threadCount);
  nodeHandle.param("thread_count", threads, threads);
  threadCount = static_cast<uint32_t>(threads);
  auto record = record_;
  const auto queues = Queues(*this);
  for (size_t i = 0; i < queues.size(); ++i) {
    Post(queues[i], [record, i] {
      std::ostringstream line;
      line.precision(17);
      line << "queue " << i + 1 << " " << Now();
      record->add(line.str());
    });
  }
  // Callbacks that overlap on the global queue, to count the threads that serve it.
  for (uint32_t i = 0; i < 3 * threadCount; ++i) {
    Post(ros::getGlobalCallbackQueue(), [record] {
      {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->globalThreads.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
  }
}

ElevationMapping::~ElevationMapping() {
  auto record = record_;
  record->add(std::string("destroyed after shutdown ") + (ros::isShuttingDown() || !ros::ok() ? "yes" : "no"));
  auto queues = Queues(*this);
  queues.push_back(ros::getGlobalCallbackQueue());
  for (auto* queue : queues) {
    Post(queue, [record] {
      std::lock_guard<std::mutex> lock(record->mutex);
      ++record->late;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream out(path_);
  std::lock_guard<std::mutex> lock(record->mutex);
  for (const auto& line : record->lines) out << line << "\n";
  out << "global threads " << record->globalThreads.size() << "\n";
  out << "served after destruction began " << record->late << "\n";
}

}  // namespace elevation_mapping
