// ROSWorker: the navigation side. The two move-action clients, their start-up and tear-down,
// goals and their ends, the map services and the publishers. Only this file sees actionlib.
#include <chrono>
#include <system_error>
#include <thread>

#include <actionlib/client/simple_action_client.h>
#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <nav_msgs/LoadMap.h>
#include <nav_msgs/MoveBaseAction.h>
#include <nav_msgs/MoveBaseDirectLineAction.h>
#include <nav_msgs/UpdateMap.h>
#include <std_msgs/Float64.h>
#include <tf2/LinearMath/Quaternion.h>

#include "mission_server/bridge/ros_reconfigure.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/bridge/timed_service_call.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"

namespace {

using DirectLineClient = actionlib::SimpleActionClient<nav_msgs::MoveBaseDirectLineAction>;
using MoveBaseClient = actionlib::SimpleActionClient<nav_msgs::MoveBaseAction>;

// One pass waits up to three seconds for a server, in slices of half a second. The slice sets how
// quickly a waiting start-up notices a stop request, the pass how often it logs what it is still
// waiting for.
constexpr double kServerPassSeconds = 3.0;
constexpr double kWaitSliceSeconds = 0.5;
constexpr int32_t kNoError = 0x2300;
constexpr int32_t kCancelled = 0x2302;
// The navigation stack gave the goal up (aborted, rejected or lost it).
constexpr int32_t kGoalFailed = 0xA34C;
// Values of last_goal_client_, which is -1 while no goal is on record.
constexpr int kDirectLine = 0;
constexpr int kMoveBase = 1;
// The map services answer within a second or two (a map switch loads the map first); one that
// hangs fails the request instead of holding it.
constexpr std::chrono::milliseconds kMapServiceLimit{5000};

// Reduces the action states to three ends. A goal withdrawn before or after it started counts as
// cancelled; the default takes in the rest, such as aborted, rejected and lost.
ROSWorker::GoalEnd EndOf(const actionlib::SimpleClientGoalState& state) {
  switch (state.state_) {
    case actionlib::SimpleClientGoalState::SUCCEEDED: return ROSWorker::GoalEnd::kSucceeded;
    case actionlib::SimpleClientGoalState::PREEMPTED:
    case actionlib::SimpleClientGoalState::RECALLED: return ROSWorker::GoalEnd::kCancelled;
    default: return ROSWorker::GoalEnd::kFailed;
  }
}

geometry_msgs::Quaternion YawQuaternion(float yaw) {
  tf2::Quaternion q;
  // With roll and pitch at zero only z and w can differ from zero: a yaw of pi/2 gives about
  // 0.7071 for both, and a yaw of 0 gives z = 0 and w = 1.
  q.setRPY(0.0, 0.0, yaw);
  geometry_msgs::Quaternion out;
  out.x = q.x();
  out.y = q.y();
  out.z = q.z();
  out.w = q.w();
  return out;
}

geometry_msgs::PoseStamped GoalPose(float x, float y, float z, float yaw) {
  geometry_msgs::PoseStamped pose;
  pose.header.stamp = ros::Time::now();
  pose.header.frame_id = "map";
  pose.pose.position.x = x;
  pose.pose.position.y = y;
  pose.pose.position.z = z;
  pose.pose.orientation = YawQuaternion(yaw);
  return pose;
}

// Counts a running Init for as long as the object lives, so the count also drops when Init is left
// by an exception. The destructor of ROSWorker waits for this count to reach 0.
class InitCount {
 public:
  explicit InitCount(std::atomic<int>& count) : count_(count) { ++count_; }
  ~InitCount() { --count_; }

 private:
  std::atomic<int>& count_;
};

}  // namespace

struct ROSWorker::NavigationLink {
  // The false argument stops each client from starting its own spin thread. Replies and GoalDone
  // therefore arrive through the callback queue of node, which must be spun elsewhere while Init
  // waits.
  explicit NavigationLink(ros::NodeHandle& node)
      : direct_line(node, "move_base_direct_line", false), move_base(node, "move_base", false) {}
  DirectLineClient direct_line;
  MoveBaseClient move_base;
};

void ROSWorker::Advertise() {
  initial_pose_pub_ = node_.advertise<geometry_msgs::PoseWithCovarianceStamped>("/initialpose", 1);
  cmd_vel_pub_ = node_.advertise<geometry_msgs::Twist>("/cmd_vel", 1);
  obstacle_height_pub_ = node_.advertise<std_msgs::Float64>("/obstacle_height", 1);
  local_cancel_pub_ = node_.advertise<std_msgs::Int32>("/local/cancel", 1);
  reloc_cmd_pub_ = node_.advertise<std_msgs::Int8>("/reloc/cmd", 1);
}

ROSWorker::~ROSWorker() {
  // Set first, because it makes KeepWaiting false and so lets each waiting start-up end. The loop
  // below runs without link_mutex_, since Init takes that mutex on its way out and would otherwise
  // never finish.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    reconfigure_.reset();
  }
  // A start-up still waiting ends within one wait slice once stopping_ is set.
  while (init_running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_.reset();
  }
  // The logger goes last: Init and the message callbacks write to it, so the start-ups must have
  // ended and the subscriptions must be shut down first.
  for (auto& subscriber : subscribers_) subscriber.shutdown();
  delete logger_;
  logger_ = nullptr;
}

// Has the signature of a thread entry function. The argument must point to a live ROSWorker, and
// the call returns when Init does.
void* ROSWorker::RosInit(void* worker) {
  static_cast<ROSWorker*>(worker)->Init();
  return nullptr;
}

bool ROSWorker::KeepWaiting() const { return CleanHandler::run_loop && !stopping_ && ros::ok(); }

// Waits for one action server for at most one pass. False can mean a timeout or a stop request;
// Init tells them apart by testing KeepWaiting in its loop.
template <typename Client>
static bool WaitPass(Client& client, const std::function<bool()>& keep_waiting) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kServerPassSeconds);
  while (!client.waitForServer(ros::Duration(kWaitSliceSeconds))) {
    if (!keep_waiting() || std::chrono::steady_clock::now() >= end) return false;
  }
  return true;
}

void ROSWorker::Init() {
  // Counted before init_mutex_ is taken, so a start-up queued behind another is counted as well.
  // Being declared first, it is also destroyed last: the mutex is released before the count drops
  // and the destructor may go on.
  InitCount running(init_running_);
  std::lock_guard<std::mutex> serial(init_mutex_);
  std::shared_ptr<NavigationLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    // An existing pair of clients is used again. The local copy keeps it alive while the waits
    // below run without link_mutex_, so other methods are not held up.
    if (!link_) link_ = std::make_shared<NavigationLink>(node_);
    link = link_;
  }
  const std::function<bool()> keep_waiting = [this] { return KeepWaiting(); };
  // A failed wait starts a new pass from the first server. Servers that are already connected
  // answer at once, so the repeated checks cost little.
  while (KeepWaiting()) {
    if (!WaitPass(link->direct_line, keep_waiting)) {
      logger_->warn("等待导航动作服务器 move_base_direct_line ...");
      continue;
    }
    if (!WaitPass(link->move_base, keep_waiting)) {
      logger_->warn("等待导航动作服务器 move_base ...");
      continue;
    }
    std::shared_ptr<ROSReconfigure> reconfigure;
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      if (!reconfigure_) reconfigure_ = std::make_shared<ROSReconfigure>(node_, config_);
      reconfigure = reconfigure_;
    }
    if (reconfigure->WaitForServices(kServerPassSeconds, keep_waiting)) {
      // Dropped by a Delete meanwhile: the next pass makes a new set.
      std::lock_guard<std::mutex> lock(link_mutex_);
      // The local pointer keeps the old object alive, so a new one cannot have the same address
      // and this comparison reliably shows whether the set was replaced or dropped.
      if (reconfigure_ == reconfigure) break;
      continue;
    }
    for (const std::string& name : reconfigure->MissingServices())
      logger_->warn("等待导航参数服务 %s ...", name.c_str());
  }
  store_->UpdateData("PerceptionStateInfo", "NavState", int32_t{0});
}

// Runs Init on its own thread and waits for it up to the limit. False does not cancel anything:
// the thread goes on and may still finish later. For that reason the done flag is shared and not a
// local variable.
bool ROSWorker::InitWithin(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists, so the destructor waits for it.
  ++init_running_;
  try {
    std::thread([this, done] {
      // Init adds its own count, so the total is 2 meanwhile. The extra one is given back as the
      // last step, after which the thread no longer touches the worker.
      Init();
      done->store(true);
      --init_running_;
    }).detach();
  } catch (const std::system_error& e) {
    // Without this the count would never return to 0, and the destructor would wait forever for a
    // thread that was not created.
    --init_running_;
    logger_->error("导航重连线程无法启动: %s", e.what());
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done->load() && KeepWaiting() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done->load();
}

void ROSWorker::Delete() {
  std::lock_guard<std::mutex> lock(link_mutex_);
  // A start-up that is waiting on this set sees at its final check that it was dropped, and makes
  // another one.
  reconfigure_.reset();
  // The clients stay while a start-up waits on them; it keeps using them.
  if (init_running_.load() == 0) {
    link_.reset();
    // The record goes with the clients, so CancelGoal falls back to the current navigation mode.
    last_goal_client_ = -1;
  }
  for (const char* key : {"PosX", "PosY", "PosZ", "Roll", "Pitch", "Yaw", "AngleYaw"})
    store_->UpdateData("BasicStateInfo", key, 0.0f);
  store_->UpdateData("PerceptionStateInfo", "NavState", int32_t{1});
}

// Hands out a copy taken under the lock, so the clients stay valid for the caller even if Delete
// runs meanwhile. It is null before Init has created them and after Delete has dropped them, so
// callers must check.
std::shared_ptr<ROSWorker::NavigationLink> ROSWorker::link() {
  std::lock_guard<std::mutex> lock(link_mutex_);
  return link_;
}

std::shared_ptr<ROSReconfigure> ROSWorker::reconfigure() {
  std::lock_guard<std::mutex> lock(link_mutex_);
  return reconfigure_;
}

bool ROSWorker::SendGoal(float x, float y, float z, float yaw, float manner, float nav_mode) {
  nav_msgs::MoveBaseDirectLineGoal direct_goal;
  direct_goal.target_pose = GoalPose(x, y, z, yaw);
  // Any manner other than 0 asks for driving backwards. It applies to the direct-line goal; the
  // move_base goal does not use it.
  direct_goal.is_backward_mode = manner != 0.0f;
  nav_msgs::MoveBaseGoal move_goal;
  move_goal.target_pose = GoalPose(x, y, z, yaw);
  std::shared_ptr<NavigationLink> link = this->link();
  if (!link) return false;
  // The result type is generic so that one handler fits both actions. It captures this and reports
  // the end through GoalDone.
  auto done = [this](const actionlib::SimpleClientGoalState& state, const auto&) { GoalDone(EndOf(state)); };
  // The mode must be exactly 1 or 0; a value such as 2 sends nothing and returns false. True means
  // the goal was handed to the client, not that it was reached.
  if (nav_mode == 1.0f) {
    link->move_base.sendGoal(move_goal, done);
    std::lock_guard<std::mutex> lock(link_mutex_);
    last_goal_client_ = kMoveBase;
  } else if (nav_mode == 0.0f) {
    link->direct_line.sendGoal(direct_goal, done);
    std::lock_guard<std::mutex> lock(link_mutex_);
    last_goal_client_ = kDirectLine;
  } else {
    return false;
  }
  return true;
}

void ROSWorker::CancelGoal() {
  int client = -1;
  std::shared_ptr<NavigationLink> link;
  {
    // Pointer and client number are read under one lock so that they match. The cancelling itself
    // happens after the lock is released.
    std::lock_guard<std::mutex> lock(link_mutex_);
    link = link_;
    client = last_goal_client_;
  }
  // Before any goal: the client of the current navigation mode.
  if (client < 0) client = store_->GetData("Tasking", "NavMode").i != 0 ? kMoveBase : kDirectLine;
  if (link) {
    // cancelAllGoals asks the server to drop all its goals, including those sent by other clients.
    if (client == kMoveBase) link->move_base.cancelAllGoals();
    else link->direct_line.cancelAllGoals();
  }
  // Published even without a link, so the local cancel goes out before Init and after Delete too.
  std_msgs::Int32 cancel;
  cancel.data = 1;
  local_cancel_pub_.publish(cancel);
}

void ROSWorker::GoalDone(GoalEnd end) {
  const int32_t tasking = store_->GetData("TaskInfo", "Tasking").i;
  // In states 0 and 255 a late end, such as the one from a cancelled goal, changes neither the
  // error status nor the task state.
  if (tasking == 0 || tasking == 255) return;
  if (end != GoalEnd::kSucceeded) {
    // The goal's own error status, unless a node has already recorded one.
    const int32_t status = store_->GetData("Tasking", "ErrorStatus").i;
    // With a stored status of 0 or kNoError, a cancelled goal records 0x2302 and a failed one
    // 0xA34C. Any other status is kept. It is written before Tasking becomes 4, so a reader that
    // sees 4 finds the error in place.
    if (status == kNoError || status == 0) {
      const int32_t code = end == GoalEnd::kCancelled ? kCancelled : kGoalFailed;
      store_->UpdateData("Tasking", "ErrorStatus", code);
    }
    if (end == GoalEnd::kFailed) logger_->warn(static_cast<uint16_t>(kGoalFailed), "导航目标被导航栈放弃");
  }
  // The end is recorded whatever the planner still reports.
  store_->UpdateData("TaskInfo", "Tasking", int32_t{4});
}

int8_t ROSWorker::CallSwitchMap(std::string map) {
  nav_msgs::LoadMap call;
  call.request.map_url = map;
  // Blocks the caller for up to five seconds. The response is read only after kAnswered; a
  // timeout, a failed call and a refusal all return -1 and differ just in the log.
  const ServiceCallOutcome outcome = CallServiceWithin(change_map_client_, call, kMapServiceLimit);
  if (outcome == ServiceCallOutcome::kTimedOut) {
    logger_->error("切换地图服务无应答(%d ms): %s", static_cast<int>(kMapServiceLimit.count()), map.c_str());
    return -1;
  }
  if (outcome != ServiceCallOutcome::kAnswered) {
    logger_->error("切换地图服务调用失败: %s", map.c_str());
    return -1;
  }
  if (call.response.result != nav_msgs::LoadMap::Response::RESULT_SUCCESS) {
    logger_->error("切换地图失败, result=%d: %s", static_cast<int>(call.response.result), map.c_str());
    return -1;
  }
  return 0;
}

int8_t ROSWorker::CallUpdateMap(int command) {
  nav_msgs::UpdateMap call;
  call.request.command = command;
  const ServiceCallOutcome outcome = CallServiceWithin(map_update_client_, call, kMapServiceLimit);
  if (outcome == ServiceCallOutcome::kTimedOut) {
    logger_->error("地图更新服务无应答(%d ms): %d", static_cast<int>(kMapServiceLimit.count()), command);
    return -1;
  }
  if (outcome != ServiceCallOutcome::kAnswered) {
    logger_->error("地图更新服务调用失败: %d", command);
    return -1;
  }
  // Here 0 from the service means success, and any other result becomes -1 for the caller.
  if (call.response.result != 0) {
    logger_->error("地图更新失败, result=%d", static_cast<int>(call.response.result));
    return -1;
  }
  return 0;
}

void ROSWorker::InitLocation(float x, float y, float z, float yaw) {
  geometry_msgs::PoseWithCovarianceStamped pose;
  // The pose is given in the map frame. Time stamp and covariance are not filled in and stay zero.
  pose.header.frame_id = "map";
  pose.pose.pose.position.x = x;
  pose.pose.pose.position.y = y;
  pose.pose.pose.position.z = z;
  pose.pose.pose.orientation = YawQuaternion(yaw);
  initial_pose_pub_.publish(pose);
}

double ROSWorker::ObstacleHeight(int level) const {
  auto it = obstacle_heights_.find(level);
  // find leaves the table unchanged for an unknown level, where operator[] would insert a height
  // of 0. Level 4 gives 0.25, level 50 gives 0.15.
  return it == obstacle_heights_.end() ? 0.15 : static_cast<double>(it->second);
}

void ROSWorker::SetObstacleHeight(int level) {
  std_msgs::Float64 height;
  height.data = ObstacleHeight(level);
  obstacle_height_pub_.publish(height);
}

void ROSWorker::CmdControl(float vx, float vy, float vyaw) {
  geometry_msgs::Twist twist;
  // The other three components stay 0 from the message constructor.
  twist.linear.x = vx;
  twist.linear.y = vy;
  twist.angular.z = vyaw;
  cmd_vel_pub_.publish(twist);
}

void ROSWorker::CallRelocation(int value) {
  std_msgs::Int8 command;
  // Values from -128 to 127 pass through this cast unchanged; the topic carries a single signed
  // byte.
  command.data = static_cast<int8_t>(value);
  reloc_cmd_pub_.publish(command);
}
