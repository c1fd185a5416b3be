// Run-time tuning of the navigation stack through its dynamic_reconfigure services: one operation
// per setting, each sending its parameter sets only when the setting is not already in force.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <ros/ros.h>

#include "shared/zt_logger.h"

class TomlWorker;

class ROSReconfigure {
 public:
  // The six services, by index.
  static const char* const kServices[6];

  // Makes the six clients on the handle; waits for none of them (see WaitForServices).
  ROSReconfigure(ros::NodeHandle node, TomlWorker* config);
  ~ROSReconfigure();
  ROSReconfigure(const ROSReconfigure&) = delete;
  ROSReconfigure& operator=(const ROSReconfigure&) = delete;

  // Waits up to `seconds` (in short slices, ending early once CleanHandler::run_loop is false or
  // keep_waiting says no) until the services 0 to 4 exist; true when they all do. The last
  // service is not waited for.
  bool WaitForServices(double seconds, const std::function<bool()>& keep_waiting = nullptr);
  // The names of services 0 to 4 that do not exist now.
  std::vector<std::string> MissingServices();

  void SetLowSpeed();
  void SetNormalSpeed();
  void SetMiddleSpeed();
  void SetHighSpeed();
  void SetSuperHighSpeed();
  void EnableCostmap();
  void DisableCostmap();
  void SetForwardMode();
  void SetBackwardMode();
  void SetAutoNavMode();
  void SetDirectlineNavMode();
  void SetSmallCostMap();
  void SetNormalCostMap();

 private:
  struct Request;
  // Sends the requests in order unless `state` already holds `target`; the state takes the
  // target only when every request succeeded, so a failed setting is sent again next time.
  void Apply(int& state, int target, const std::vector<Request>& requests);
  bool Send(const Request& request);

  ros::ServiceClient clients_[6];
  TomlWorker* config_;
  ZtLogger logger_;
  // 0 nothing in force; see the operations for the values.
  int speed_ = 0;
  int obstacle_layers_ = 0;
  int costmap_size_ = 0;
  int direction_ = 0;
  int nav_mode_ = 0;
  std::mutex mutex_;  // held from the state test to the state update
};
