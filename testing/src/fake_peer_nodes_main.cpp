// fake_peer_nodes: the mission server's other peers in one process, for tests of the whole
// program: the docking node, the app link node and the launcher on free loopback UDP ports, the map
// services ("/change_map", "/map_update_server"), and listeners of "/cmd_vel" and "/initialpose".
//
// The docking node answers every request with its status. A docking request (value 1) moves it to
// docking (1) and, 2 s later, to charging (2); a request to leave (value 0) to leaving (3) and,
// 2 s later, to idle (0). The app link node reports its input source and terrain mode five times a
// second to every sender it has seen, and takes each value it is sent as its own. The launcher
// answers the heartbeat with 1 and every module request with the set answer (default 0).
//
// stdout, first line: "ports dock D vmap V launcher L"; then one event a line: "dock CODE VALUE",
// "vmap CODE VALUE", "launcher CODE VALUE" (heartbeats and status polls left out),
// "change_map URL", "map_update N", "cmd_vel X Y YAW", "initialpose X Y QZ QW".
// stdin, one command a line: "dock status N" (stays until the next request), "dock silent|answer",
// "launcher answer N", "map result N". Each is confirmed with "ok " and the line.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <geometry_msgs/Twist.h>
#include <ros/ros.h>

#include "shared/peer_records.h"
#include "test_doubles/fake_mission_peers.h"
#include "test_doubles/fake_nav_stack.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex out_mutex;

void Emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

std::string Record(const char* peer, const SendDataStruct& r) {
  return std::string(peer) + " " + std::to_string(r.code) + " " + std::to_string(r.value);
}

// The docking node's status over time: a request starts a move that ends 2 s later.
class Docking {
 public:
  explicit Docking(test_doubles::FakeDockingNode* node) : node_(node) {}
  void Request(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = value == 1 ? 2 : 0;
    node_->set_status(value == 1 ? 1 : 3);
    until_ = Clock::now() + 2s;
    moving_ = true;
  }
  void Set(int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    moving_ = false;
    node_->set_status(status);
  }
  void Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!moving_ || Clock::now() < until_) return;
    moving_ = false;
    node_->set_status(target_);
  }

 private:
  test_doubles::FakeDockingNode* node_;
  std::mutex mutex_;
  bool moving_ = false;
  int32_t target_ = 0;
  Clock::time_point until_;
};

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "fake_peer_nodes");
  ros::NodeHandle node;
  test_doubles::FakeDockingNode dock;
  test_doubles::FakeAppLinkNode vmap;
  test_doubles::FakeLauncher launcher;
  test_doubles::FakeMapServices maps;
  Docking docking(&dock);
  boost::function<void(const geometry_msgs::Twist::ConstPtr&)> on_twist = [](const geometry_msgs::Twist::ConstPtr& m) {
    std::ostringstream line;
    line << "cmd_vel " << m->linear.x << " " << m->linear.y << " " << m->angular.z;
    Emit(line.str());
  };
  ros::Subscriber twist = node.subscribe<geometry_msgs::Twist>("/cmd_vel", 100, on_twist);
  boost::function<void(const geometry_msgs::PoseWithCovarianceStamped::ConstPtr&)> on_pose =
      [](const geometry_msgs::PoseWithCovarianceStamped::ConstPtr& m) {
        std::ostringstream line;
        line << "initialpose " << m->pose.pose.position.x << " " << m->pose.pose.position.y << " "
             << m->pose.pose.orientation.z << " " << m->pose.pose.orientation.w;
        Emit(line.str());
      };
  ros::Subscriber pose = node.subscribe<geometry_msgs::PoseWithCovarianceStamped>("/initialpose", 10, on_pose);
  ros::AsyncSpinner spinner(1);
  spinner.start();
  Emit("ports dock " + std::to_string(dock.port()) + " vmap " + std::to_string(vmap.port()) + " launcher " +
       std::to_string(launcher.port()));

  // A silent docking node hears nothing either: its requests start no move.
  std::atomic<bool> dock_silent{false};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string what, arg;
      int value = 0;
      words >> what >> arg >> value;
      if (what == "dock" && arg == "status") docking.Set(value);
      else if (what == "dock" && arg == "silent") {
        dock_silent = true;
        dock.set_mode(test_doubles::FakeDockingNode::Mode::kSilent);
      } else if (what == "dock" && arg == "answer") {
        dock.set_mode(test_doubles::FakeDockingNode::Mode::kAnswer);
        dock_silent = false;
      }
      else if (what == "launcher" && arg == "answer") launcher.set_module_answer(value);
      else if (what == "map" && arg == "result") maps.load_result = static_cast<uint8_t>(value);
      else continue;
      Emit("ok " + line);
    }
    ros::shutdown();
  });
  input.detach();

  size_t dock_seen = 0, vmap_seen = 0, launcher_seen = 0, maps_seen = 0, updates_seen = 0;
  int32_t input_source = 1, terrain_mode = 0;
  for (int tick = 0; ros::ok(); ++tick) {
    const auto dock_records = dock.requests();
    for (; dock_seen < dock_records.size(); ++dock_seen) {
      const SendDataStruct& r = dock_records[dock_seen].record;
      if (r.code == peer_code::CHARGE_STATUS) continue;
      if (r.code == peer_code::CHARGE && !dock_silent) docking.Request(r.value);
      Emit(Record("dock", r));
    }
    docking.Tick();
    const auto vmap_records = vmap.received();
    for (; vmap_seen < vmap_records.size(); ++vmap_seen) {
      const SendDataStruct& r = vmap_records[vmap_seen].record;
      if (r.code == peer_code::VMAP_PROBE) continue;
      if (r.code == peer_code::VMAP_INPUT_SOURCE) input_source = r.value;
      if (r.code == peer_code::VMAP_TERRAIN_MODE) terrain_mode = r.value;
      Emit(Record("vmap", r));
    }
    if (tick % 2 == 0) {
      vmap.Report(peer_code::VMAP_REPORT_INPUT_SOURCE, input_source);
      vmap.Report(peer_code::VMAP_REPORT_TERRAIN_MODE, terrain_mode);
    }
    const auto launcher_records = launcher.received();
    for (; launcher_seen < launcher_records.size(); ++launcher_seen) {
      const SendDataStruct& r = launcher_records[launcher_seen].record;
      if (r.code != peer_code::LAUNCHER_HEARTBEAT) Emit(Record("launcher", r));
    }
    const auto map_requests = maps.map_requests();
    for (; maps_seen < map_requests.size(); ++maps_seen) Emit("change_map " + map_requests[maps_seen]);
    const auto updates = maps.update_requests();
    for (; updates_seen < updates.size(); ++updates_seen) Emit("map_update " + std::to_string(updates[updates_seen]));
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}
