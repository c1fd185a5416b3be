// fake_move_base: the navigation stack and the robot base as a navigation task sees them, for
// tests of the whole mission server. Serves both move actions and the reconfiguration services,
// publishes a healthy robot (standing, battery 66 %, cool motors, localised) at 10 Hz, and plays
// the relocation module: every "/reloc/cmd" is answered on "/reloc/status" as the mode says.
// Its process name contains "move_base", so the server's navigation-process check finds it.
//
// stdin, one command a line: "move_base succeed|abort|hang", "direct_line succeed|abort|hang",
// "reloc finished|failed|walk|silent", "status N" (publish N on "/reloc/status" once),
// "lost 0|1" (localisation lost flag on "/location_status"), "basic N" (the locomotion state
// published on "/robot_basic_state", 3 standing at start).
// stdout, one event a line: "goal move_base x y z qz qw frame", "goal direct_line x y z qz qw
// backward", "preempted move_base|direct_line N", "obstacle_height H", "reloc_cmd V".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <std_msgs/Float32MultiArray.h>
#include <std_msgs/Float64.h>
#include <std_msgs/Int32.h>
#include <std_msgs/Int8.h>
#include <std_msgs/UInt8.h>

#include "test_doubles/fake_nav_stack.h"

using test_doubles::GoalOutcome;

namespace {

std::mutex out_mutex;

void Emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

bool ParseOutcome(const std::string& word, GoalOutcome* outcome) {
  if (word == "succeed") *outcome = GoalOutcome::kSucceed;
  else if (word == "abort") *outcome = GoalOutcome::kAbort;
  else if (word == "hang") *outcome = GoalOutcome::kHang;
  else return false;
  return true;
}

template <typename Server>
void ReportNew(Server& server, const char* name, size_t& seen, int& preempted) {
  auto goals = server.goals();
  for (; seen < goals.size(); ++seen) {
    const auto& pose = goals[seen].target_pose;
    std::ostringstream line;
    line << "goal " << name << " " << pose.pose.position.x << " " << pose.pose.position.y << " "
         << pose.pose.position.z << " " << pose.pose.orientation.z << " " << pose.pose.orientation.w << " ";
    if constexpr (std::is_same_v<Server, test_doubles::FakeDirectLine>) line << static_cast<int>(goals[seen].is_backward_mode);
    else line << pose.header.frame_id;
    Emit(line.str());
  }
  if (server.preempted() != preempted) {
    preempted = server.preempted();
    Emit(std::string("preempted ") + name + " " + std::to_string(preempted));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "fake_move_base");
  ros::NodeHandle node;
  test_doubles::FakeMoveBase move_base("move_base");
  test_doubles::FakeDirectLine direct_line("move_base_direct_line");
  test_doubles::FakeReconfigureServices reconfigure;
  ros::Publisher basic = node.advertise<std_msgs::Int32>("/robot_basic_state", 1);
  ros::Publisher level = node.advertise<std_msgs::UInt8>("/battery/level", 1);
  ros::Publisher motors = node.advertise<std_msgs::Float32MultiArray>("/motor_temperature", 1);
  ros::Publisher location = node.advertise<std_msgs::Int8>("/location_status", 1);
  ros::Publisher reloc_status = node.advertise<std_msgs::Int8>("/reloc/status", 10);
  std::atomic<int> reloc_mode{1};  // status answered to a start command; -1 silent
  std::atomic<int> lost{0};
  std::atomic<int> basic_state{3};
  auto publish_status = [&](int value) {
    std_msgs::Int8 status;
    status.data = static_cast<int8_t>(value);
    reloc_status.publish(status);
  };
  boost::function<void(const std_msgs::Float64::ConstPtr&)> on_height = [](const std_msgs::Float64::ConstPtr& m) {
    Emit("obstacle_height " + std::to_string(m->data));
  };
  ros::Subscriber height = node.subscribe<std_msgs::Float64>("/obstacle_height", 10, on_height);
  boost::function<void(const std_msgs::Int8::ConstPtr&)> on_reloc = [&](const std_msgs::Int8::ConstPtr& m) {
    Emit("reloc_cmd " + std::to_string(m->data));
    const int mode = reloc_mode.load();
    if (mode < 0) return;
    publish_status(m->data == 0 ? 0 : mode);
  };
  ros::Subscriber reloc_cmd = node.subscribe<std_msgs::Int8>("/reloc/cmd", 10, on_reloc);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string what, arg;
      words >> what >> arg;
      GoalOutcome outcome;
      if (what == "move_base" && ParseOutcome(arg, &outcome)) move_base.set_outcome(outcome);
      else if (what == "direct_line" && ParseOutcome(arg, &outcome)) direct_line.set_outcome(outcome);
      else if (what == "reloc")
        reloc_mode = arg == "finished" ? 1 : arg == "failed" ? 2 : arg == "walk" ? 5 : -1;
      else if (what == "status") publish_status(std::stoi(arg));
      else if (what == "lost") lost = std::stoi(arg);
      else if (what == "basic") basic_state = std::stoi(arg);
      else continue;
      Emit("ok " + line);
    }
  });
  input.detach();

  std_msgs::Int32 standing;
  standing.data = 3;
  std_msgs::UInt8 percent;
  percent.data = 66;
  std_msgs::Float32MultiArray cool;
  cool.data.assign(12, 30.0f);
  size_t move_seen = 0, line_seen = 0;
  int move_preempted = 0, line_preempted = 0;
  ros::Rate rate(20);
  for (int tick = 0; ros::ok(); ++tick) {
    if (tick % 2 == 0) {
      standing.data = basic_state.load();
      basic.publish(standing);
      level.publish(percent);
      motors.publish(cool);
      std_msgs::Int8 state;
      state.data = static_cast<int8_t>(lost.load());
      location.publish(state);
    }
    ReportNew(move_base, "move_base", move_seen, move_preempted);
    ReportNew(direct_line, "direct_line", line_seen, line_preempted);
    rate.sleep();
  }
  return 0;
}
