#include "test_doubles/fake_nav_stack.h"

namespace test_doubles {

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

OwnSpinner::OwnSpinner() {
  node_.setCallbackQueue(&queue_);
  spinner_ = std::make_unique<ros::AsyncSpinner>(2, &queue_);
  spinner_->start();
}

OwnSpinner::~OwnSpinner() {
  spinner_->stop();
  node_.shutdown();
}

FakeMapServices::FakeMapServices() {
  change_map_ = spinner_.node().advertiseService<nav_msgs::LoadMap::Request, nav_msgs::LoadMap::Response>(
      "/change_map", [this, hold = hold_](nav_msgs::LoadMap::Request& request, nav_msgs::LoadMap::Response& response) {
        if (!hold->Wait(0)) return false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          maps_.push_back(request.map_url);
        }
        response.result = load_result;
        return !fail_calls;
      });
  map_update_ = spinner_.node().advertiseService<nav_msgs::UpdateMap::Request, nav_msgs::UpdateMap::Response>(
      "/map_update_server",
      [this, hold = hold_](nav_msgs::UpdateMap::Request& request, nav_msgs::UpdateMap::Response& response) {
        if (!hold->Wait(0)) return false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          updates_.push_back(request.command);
        }
        response.result = update_result;
        return !fail_calls;
      });
}

FakeMapServices::~FakeMapServices() { hold_->Release(); }

std::vector<std::string> FakeMapServices::map_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return maps_;
}

std::vector<int> FakeMapServices::update_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return updates_;
}

const char* const FakeReconfigureServices::kNames[6] = {
    "/move_base/global_costmap/stvl_obstacle_layer/set_parameters",
    "/move_base/local_costmap/stvl_obstacle_layer/set_parameters",
    "/move_base/GlobalPlanner/set_parameters",
    "/move_base/LocalPlanner/set_parameters",
    "/move_base/local_costmap/set_parameters",
    "/DwaLocalPlanner/set_parameters"};

FakeReconfigureServices::FakeReconfigureServices(std::set<int> absent) {
  using Request = dynamic_reconfigure::Reconfigure::Request;
  using Response = dynamic_reconfigure::Reconfigure::Response;
  for (int i = 0; i < 6; ++i) {
    if (absent.count(i) != 0) continue;
    servers_.push_back(spinner_.node().advertiseService<Request, Response>(
        kNames[i], [this, i, hold = hold_](Request& request, Response& response) {
          if (!hold->Wait(i)) return false;
          std::lock_guard<std::mutex> lock(mutex_);
          calls_.push_back({i, request.config});
          response.config = request.config;
          return failing_.count(i) == 0;
        }));
  }
}

std::vector<FakeReconfigureServices::Call> FakeReconfigureServices::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int FakeReconfigureServices::CountFor(int service) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Call& call : calls_) n += call.service == service;
  return n;
}

void FakeReconfigureServices::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

FakeReconfigureServices::~FakeReconfigureServices() { hold_->Release(); }

void CallHold::SetHanging(int service, bool hanging) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hanging) hanging_.insert(service);
    else hanging_.erase(service);
  }
  changed_.notify_all();
}

bool CallHold::Wait(int service) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++held_;
  changed_.wait(lock, [&] { return released_ || hanging_.count(service) == 0; });
  --held_;
  const bool go_on = !released_;
  lock.unlock();
  changed_.notify_all();
  return go_on;
}

void CallHold::Release() {
  std::unique_lock<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return held_ == 0; });
}

void FakeReconfigureServices::SetFailing(int service, bool failing) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing) failing_.insert(service);
  else failing_.erase(service);
}

}  // namespace test_doubles
