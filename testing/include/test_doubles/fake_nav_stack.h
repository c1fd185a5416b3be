// The navigation stack's side of the mission server's ROS bridge, for tests against a real master:
// the two move action servers, the map services, the six reconfiguration services and a scripted
// publisher of robot-state topics. Each fake serves its callbacks on its own spinner, so a test's
// own callbacks (and a hanging goal) never hold it up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <actionlib/server/simple_action_server.h>
#include <dynamic_reconfigure/Reconfigure.h>
#include <nav_msgs/LoadMap.h>
#include <nav_msgs/MoveBaseAction.h>
#include <nav_msgs/MoveBaseDirectLineAction.h>
#include <nav_msgs/UpdateMap.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>

namespace test_doubles {

// Polls until the condition holds or the time is up; true when it held.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A node handle with its own callback queue and spinner.
class OwnSpinner {
 public:
  OwnSpinner();
  ~OwnSpinner();
  ros::NodeHandle& node() { return node_; }

 private:
  ros::CallbackQueue queue_;
  ros::NodeHandle node_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
};

// Holds the calls of the services named hanging (by index): a held call ends once its service is
// no longer hanging, or fails once the hold is released (its fake's destructor), so that no
// spinner thread stays blocked. Shared with the services' callbacks.
class CallHold {
 public:
  void SetHanging(int service, bool hanging);
  // Waits while the service is hanging; false when the hold was released meanwhile (the call
  // then fails at once without touching its fake).
  bool Wait(int service);
  // Ends every wait, refuses later ones and waits until no call is held.
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> hanging_;
  bool released_ = false;
  int held_ = 0;
};

// What a fake move server does with each goal.
enum class GoalOutcome { kSucceed, kAbort, kHang };

// A move action server that records every goal; a hanging goal runs until it is cancelled
// (then PREEMPTED) or the server is destroyed.
template <typename Action>
class FakeMoveServer {
 public:
  using Goal = typename Action::_action_goal_type::_goal_type;

  explicit FakeMoveServer(const std::string& name, GoalOutcome outcome = GoalOutcome::kSucceed)
      : outcome_(outcome),
        server_(spinner_.node(), name, [this](const boost::shared_ptr<const Goal>& goal) { Execute(goal); }, false) {
    server_.start();
  }
  ~FakeMoveServer() {
    stopping_ = true;
    server_.shutdown();
  }

  void set_outcome(GoalOutcome outcome) { outcome_ = outcome; }
  std::vector<Goal> goals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return goals_;
  }
  int preempted() const { return preempted_; }
  bool active() const { return active_; }

 private:
  void Execute(const boost::shared_ptr<const Goal>& goal) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      goals_.push_back(*goal);
    }
    switch (outcome_.load()) {
      case GoalOutcome::kSucceed: server_.setSucceeded(); return;
      case GoalOutcome::kAbort: server_.setAborted(); return;
      case GoalOutcome::kHang: break;
    }
    active_ = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping_ && !server_.isPreemptRequested() && ros::ok() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    active_ = false;
    ++preempted_;
    server_.setPreempted();
  }

  OwnSpinner spinner_;
  std::atomic<GoalOutcome> outcome_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{false};
  std::atomic<int> preempted_{0};
  std::mutex mutex_;
  std::vector<Goal> goals_;
  actionlib::SimpleActionServer<Action> server_;
};

using FakeMoveBase = FakeMoveServer<nav_msgs::MoveBaseAction>;
using FakeDirectLine = FakeMoveServer<nav_msgs::MoveBaseDirectLineAction>;

// "/change_map" and "/map_update_server": record every request; answer with the set result, or
// fail the call.
class FakeMapServices {
 public:
  FakeMapServices();
  ~FakeMapServices();
  // While set, both services hold every call and never answer it.
  void SetHanging(bool hanging) { hold_->SetHanging(0, hanging); }
  std::vector<std::string> map_requests();
  std::vector<int> update_requests();
  std::atomic<uint8_t> load_result{0};
  std::atomic<int32_t> update_result{0};
  std::atomic<bool> fail_calls{false};

 private:
  OwnSpinner spinner_;
  std::mutex mutex_;
  std::vector<std::string> maps_;
  std::vector<int> updates_;
  ros::ServiceServer change_map_;
  ros::ServiceServer map_update_;
  std::shared_ptr<CallHold> hold_ = std::make_shared<CallHold>();
};

// The six set_parameters services of the reconfiguration, except those named absent; each records
// its requests in arrival order. A service listed as failing fails its calls.
class FakeReconfigureServices {
 public:
  static const char* const kNames[6];
  explicit FakeReconfigureServices(std::set<int> absent = {});
  struct Call {
    int service;
    dynamic_reconfigure::Config config;
  };
  std::vector<Call> calls();
  int CountFor(int service);
  void Clear();
  void SetFailing(int service, bool failing);
  // A hanging service holds every call and never answers it.
  void SetHanging(int service, bool hanging) { hold_->SetHanging(service, hanging); }
  ~FakeReconfigureServices();

 private:
  OwnSpinner spinner_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::set<int> failing_;
  std::vector<ros::ServiceServer> servers_;
  std::shared_ptr<CallHold> hold_ = std::make_shared<CallHold>();
};

// Publishes on any topic: advertises on first use and waits (bounded) for a subscriber before the
// first message, so that the message is not lost.
class ScriptedPublisher {
 public:
  template <typename M>
  bool Send(const std::string& topic, const M& message) {
    ros::Publisher& publisher = Advertised<M>(topic);
    if (!WaitFor([&] { return publisher.getNumSubscribers() > 0; })) return false;
    publisher.publish(message);
    return true;
  }

 private:
  template <typename M>
  ros::Publisher& Advertised(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, publisher] : publishers_)
      if (name == topic) return publisher;
    publishers_.emplace_back(topic, node_.advertise<M>(topic, 10));
    return publishers_.back().second;
  }

  ros::NodeHandle node_;
  std::mutex mutex_;
  std::list<std::pair<std::string, ros::Publisher>> publishers_;  // references stay valid
};

}  // namespace test_doubles
