/*
 * Switches navigation settings by calling dynamic_reconfigure services. Each setter names a group
 * state, a target number and a list of requests; Apply skips the work if the group already has
 * that number, otherwise Send builds and makes each call. A group takes the new number only when
 * all its requests were answered, so a failed setting is sent again in full on the next call. One
 * mutex covers all groups, so settings go out one at a time.
 */
#include "mission_server/bridge/ros_reconfigure.h"

#include <chrono>
#include <thread>

#include <dynamic_reconfigure/Reconfigure.h>

#include "mission_server/bridge/timed_service_call.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/toml_worker.h"

using Doc = TomlWorker::Doc;
using dynamic_reconfigure::Config;

// The order matters: the position is the client index used in the setters, and the first
// kWaitedServices entries are the ones waited for. The last one, the DWA planner, is not waited
// for.
const char* const ROSReconfigure::kServices[6] = {
    "/move_base/global_costmap/stvl_obstacle_layer/set_parameters",
    "/move_base/local_costmap/stvl_obstacle_layer/set_parameters",
    "/move_base/GlobalPlanner/set_parameters",
    "/move_base/LocalPlanner/set_parameters",
    "/move_base/local_costmap/set_parameters",
    "/DwaLocalPlanner/set_parameters"};

// One call: to a client, with fixed values or with a parameter table of a document.
struct ROSReconfigure::Request {
  // The setters fill these fields by position, so their order must not change.
  int client;
  Config fixed;
  Doc doc = Doc::kNavConfig;
  // Null selects the fixed values, otherwise the named table is sent and fixed is ignored. The
  // setters pass string literals, so nothing has to be freed.
  const char* table = nullptr;
};

namespace {

constexpr int kWaitedServices = 5;
// A set_parameters call answers in well under a second; one that hangs fails the setting, which
// is then sent again the next time it is asked for.
constexpr std::chrono::milliseconds kSetParametersLimit{3000};

// Holds one parameter only; dynamic_reconfigure leaves parameters that a request does not name at
// their current values.
Config Bool(const char* name, bool value) {
  Config c;
  dynamic_reconfigure::BoolParameter p;
  p.name = name;
  p.value = value;
  c.bools.push_back(p);
  return c;
}

// Takes a Config to extend, so calls can be nested: Int("height", 8, Int("width", 8)) puts both
// values into one request, and the server applies them together.
Config Int(const char* name, int value, Config c = Config()) {
  dynamic_reconfigure::IntParameter p;
  p.name = name;
  p.value = value;
  c.ints.push_back(p);
  return c;
}

Config Double(const char* name, double value) {
  Config c;
  dynamic_reconfigure::DoubleParameter p;
  p.name = name;
  p.value = value;
  c.doubles.push_back(p);
  return c;
}

}  // namespace

ROSReconfigure::ROSReconfigure(ros::NodeHandle node, TomlWorker* config) : config_(config), logger_("RosData") {
  // A client can be created before its service exists, so construction does not depend on the
  // navigation nodes running.
  for (int i = 0; i < 6; ++i) clients_[i] = node.serviceClient<dynamic_reconfigure::Reconfigure>(kServices[i]);
}

ROSReconfigure::~ROSReconfigure() {
  for (auto& client : clients_) client.shutdown();
}

// Looks once without waiting, which can name the culprits after WaitForServices has returned
// false.
std::vector<std::string> ROSReconfigure::MissingServices() {
  std::vector<std::string> missing;
  for (int i = 0; i < kWaitedServices; ++i)
    if (!clients_[i].exists()) missing.push_back(kServices[i]);
  return missing;
}

bool ROSReconfigure::WaitForServices(double seconds, const std::function<bool()>& keep_waiting) {
  // The time is a total for all services, not for each. The steady clock keeps it right when the
  // system time is corrected.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < kWaitedServices; ++i) {
    // Waits in slices of 0.2 s so that a shutdown or a refusal by keep_waiting is noticed quickly.
    // The time is checked after a slice, so even 0 seconds gives the first missing service one
    // slice.
    while (!clients_[i].waitForExistence(ros::Duration(0.2))) {
      if (!CleanHandler::run_loop || (keep_waiting && !keep_waiting()) || !ros::ok()) return false;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  }
  return true;
}

// True only if the service answered in time. A missing table fails before any call is made.
bool ROSReconfigure::Send(const Request& request) {
  dynamic_reconfigure::Reconfigure call;
  if (request.table == nullptr) {
    call.request.config = request.fixed;
  } else {
    auto entries = config_->FindTable(request.doc, {request.table});
    if (!entries) {
      logger_.error("导航参数表缺失: %s/%s", TomlWorker::DocName(request.doc), request.table);
      return false;
    }
    // Booleans and floats only; integers, texts and nested values are not parameters here.
    for (const auto& [name, value] : *entries) {
      // The stored type decides, without conversion: a table value written as 1.0 is sent, one
      // written as 1 is passed over.
      if (const bool* b = std::get_if<bool>(&value)) {
        dynamic_reconfigure::BoolParameter p;
        p.name = name;
        p.value = *b;
        call.request.config.bools.push_back(p);
      } else if (const double* d = std::get_if<double>(&value)) {
        dynamic_reconfigure::DoubleParameter p;
        p.name = name;
        p.value = *d;
        call.request.config.doubles.push_back(p);
      }
    }
  }
  const ServiceCallOutcome outcome = CallServiceWithin(clients_[request.client], call, kSetParametersLimit);
  if (outcome == ServiceCallOutcome::kAnswered) return true;
  if (outcome == ServiceCallOutcome::kTimedOut)
    logger_.error("导航参数设置无应答(%d ms): %s", static_cast<int>(kSetParametersLimit.count()),
                  kServices[request.client]);
  else
    logger_.error("导航参数设置失败: %s", kServices[request.client]);
  return false;
}

void ROSReconfigure::Apply(int& state, int target, const std::vector<Request>& requests) {
  // Held during the calls, so a second setter waits until the first is through; with two requests
  // that both time out this is about 6 s.
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares with the number noted here, not with what the nodes hold; parameters changed by other
  // programs go unnoticed.
  if (state == target) return;
  bool all = true;
  // Send stands on the left so that it runs even after an earlier failure; the other way round the
  // remaining requests would be skipped.
  for (const Request& request : requests) all = Send(request) && all;
  if (all) state = target;
}

// Client indexes: 0/1 global/local obstacle layer, 2 global planner, 3 local planner, 4 local
// cost map, 5 DWA planner.

void ROSReconfigure::SetLowSpeed() {
  // The numbers only tell the settings of one group apart, so each setter of a group needs its
  // own. Both local planners get the speed, each from its own document.
  Apply(speed_, 1, {{3, {}, Doc::kNavConfig, "LOW_SPEED"}, {5, {}, Doc::kNavConfigNew, "LOW_SPEED"}});
}

void ROSReconfigure::SetNormalSpeed() {
  Apply(speed_, 2, {{3, {}, Doc::kNavConfig, "NORMAL_SPEED"}, {5, {}, Doc::kNavConfigNew, "NORMAL_SPEED"}});
}

void ROSReconfigure::SetMiddleSpeed() {
  // nav_config_new has no middle table: the normal one goes with it.
  Apply(speed_, 3, {{3, {}, Doc::kNavConfig, "MIDDLE_SPEED"}, {5, {}, Doc::kNavConfigNew, "NORMAL_SPEED"}});
}

void ROSReconfigure::SetHighSpeed() {
  Apply(speed_, 4, {{3, {}, Doc::kNavConfig, "HIGH_SPEED"}, {5, {}, Doc::kNavConfigNew, "HIGH_SPEED"}});
}

void ROSReconfigure::SetSuperHighSpeed() {
  Apply(speed_, 5,
        {{3, {}, Doc::kNavConfig, "SUPER_HIGH_SPEED"}, {5, {}, Doc::kNavConfigNew, "SUPER_HIGH_SPEED"}});
}

void ROSReconfigure::EnableCostmap() {
  // The obstacle layers of both cost maps are switched together with the matching table for the
  // DWA planner. If one of the three fails, the next call repeats them all.
  Apply(obstacle_layers_, 1,
        {{0, Bool("enabled", true)}, {1, Bool("enabled", true)}, {5, {}, Doc::kNavConfigNew, "JUDGE_OPEN"}});
}

void ROSReconfigure::DisableCostmap() {
  Apply(obstacle_layers_, 2,
        {{0, Bool("enabled", false)}, {1, Bool("enabled", false)}, {5, {}, Doc::kNavConfigNew, "JUDGE_CLOSE"}});
}

void ROSReconfigure::SetForwardMode() {
  Apply(direction_, 1,
        {{2, Int("orientation_mode", 1)},
         {3, Double("weight_kinematics_forward_drive", 10.0)},
         {4, Int("height", 8, Int("width", 8))},
         {5, {}, Doc::kNavConfigNew, "FORWARD_MODE"}});
}

void ROSReconfigure::SetBackwardMode() {
  Apply(direction_, 2,
        {{2, Int("orientation_mode", 4)},
         {3, Double("weight_kinematics_forward_drive", 1e-7)},
         {4, Int("height", 8, Int("width", 8))},
         {5, {}, Doc::kNavConfigNew, "BACKWARD_MODE"}});
}

// This group and the cost map size below concern the DWA planner alone, so a single request
// decides whether the setting took.
void ROSReconfigure::SetAutoNavMode() { Apply(nav_mode_, 2, {{5, {}, Doc::kNavConfigNew, "AUTO_NAV"}}); }

void ROSReconfigure::SetDirectlineNavMode() {
  Apply(nav_mode_, 1, {{5, {}, Doc::kNavConfigNew, "DIRECTLINE_NAV"}});
}

void ROSReconfigure::SetSmallCostMap() { Apply(costmap_size_, 2, {{5, {}, Doc::kNavConfigNew, "SMALL_COSTMAP"}}); }

void ROSReconfigure::SetNormalCostMap() {
  // Has its own state, so changing the size does not make speed, direction or navigation mode be
  // sent again.
  Apply(costmap_size_, 1, {{5, {}, Doc::kNavConfigNew, "NORMAL_COSTMAP"}});
}
