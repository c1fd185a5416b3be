// What a node under test published: named events in arrival order, and the poses among them,
// noted by subscription callbacks on the test's spinner threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/PoseStamped.h>

class NodeEvents {
 public:
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(what);
  }
  void NotePose(const geometry_msgs::PoseStamped& pose) {
    std::lock_guard<std::mutex> lock(mutex_);
    poses_.push_back(pose);
    events_.push_back("pose");
  }
  // Forgets what was noted, runs `send`, waits up to 10 s for `expected` events, then `settle`
  // more for any extra one, and returns the events.
  std::vector<std::string> After(const std::function<void()>& send, size_t expected,
                                 std::chrono::milliseconds settle) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.clear();
      poses_.clear();
    }
    send();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_.size() >= expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(settle);
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<geometry_msgs::PoseStamped> Poses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poses_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<geometry_msgs::PoseStamped> poses_;
};
