// Benchmark of the tick loop (prints figures; asserts nothing).
//   1. Cost of one tick of the shipped navigation watch ("NavigationWatch") while its goal runs
//      (Tasking 3, so the tree answers RUNNING), on the real registrars with the store filled
//      through the ROS mirror's own callbacks; 100 such trees (ten per connection, ten
//      connections) are ticked in turn, as the connections' tree threads do.
//   2. The same for a trivial tree of the same depth on the bare engine (conditions answering
//      SUCCESS under the same control nodes, so it too answers RUNNING), measured in the same run.
// From the tick cost: the number of waiting trees one core sustains at the 10 ms tick pause, and
// the share of one core 100 waiting trees take.
// Usage: ms_tick_bench [SECONDS]  (needs a ROS master: the mirror subscribes its topics)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <ros/ros.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/call_event.h"
#include "mission_server/tasks/check_status.h"
#include "mission_server/tasks/check_task.h"
#include "mission_server/tasks/nav_exec.h"
#include "mission_server/tasks/reconfigure_nodes.h"

namespace {

using Clock = std::chrono::steady_clock;
using BT::NodeStatus;

constexpr int kTrees = 100;            // ten waiting trees on each of ten connections
constexpr double kTickPauseUs = 10000;  // the tree threads' pause between two ticks

// The watch's shape on trivial leaves: Sequence > ForceSuccess > KeepRunningUntilFailure >
// Sequence of three conditions and a subtree holding a Fallback over one more.
const char* const kBareTree = R"(
<root BTCPP_format="4" main_tree_to_execute="Bare">
  <BehaviorTree ID="Bare">
    <Sequence>
      <ForceSuccess>
        <KeepRunningUntilFailure>
          <Sequence>
            <Pass/>
            <Pass/>
            <SubTree ID="BareInner"/>
            <Pass/>
          </Sequence>
        </KeepRunningUntilFailure>
      </ForceSuccess>
      <Pass/>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="BareInner">
    <Fallback>
      <Pass/>
    </Fallback>
  </BehaviorTree>
</root>)";

// Ticks every tree in turn for the given time; microseconds per tree tick. `between` runs after
// each round, inside the measurement: it stands for work the loop really sees.
template <typename F>
double UsPerTick(std::vector<BT::Tree>& trees, double seconds, F&& between) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  long ticks = 0;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    for (BT::Tree& tree : trees) {
      if (tree.tickOnce() != NodeStatus::RUNNING) throw std::runtime_error("a waiting tree stopped waiting");
    }
    ticks += static_cast<long>(trees.size());
    between();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(ticks);
}

void Print(const char* what, double us) {
  printf("%s: one tick %.3f us; %.0f waiting trees per core at the 10 ms pause; %d trees use %.3f%% of one core\n",
         what, us, kTickPauseUs / us, kTrees, 100.0 * kTrees * us / kTickPauseUs);
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "ms_tick_bench", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  BridgeConf conf;
  ZtLogger logger("BtDoing");
  DoingWorker::toml_worker_ = conf.config.get();
  DoingWorker::data_worker_ = conf.store.get();
  DoingWorker::logger_ = &logger;
  ROSWorker mirror(conf.config.get(), conf.store.get());
  DoingWorker::ros_worker_ = &mirror;

  BT::BehaviorTreeFactory factory;
  CallEvent events(&factory);
  CheckStatus checks(&factory);
  CheckTask selectors(&factory);
  NavExec navigation(&factory);
  Reconfigure reconfiguration(&factory);
  factory.registerSimpleCondition("Pass", [] { return NodeStatus::SUCCESS; });
  factory.registerBehaviorTreeFromText("<root BTCPP_format=\"4\">" + ConfTree::Read(MS_XML_DIR "/navigation.xml") + "</root>");

  // The store as the mirror leaves it while a goal runs: a standing robot, located, moving.
  auto odom = boost::make_shared<nav_msgs::Odometry>();
  odom->pose.pose.position.x = 1.0;
  odom->pose.pose.orientation.w = 1.0;
  auto twist = boost::make_shared<geometry_msgs::Twist>();
  twist->linear.x = 0.4;
  auto standing = boost::make_shared<std_msgs::Int32>();
  standing->data = 3;
  auto zero = boost::make_shared<std_msgs::Int32>();
  auto located = boost::make_shared<std_msgs::Int8>();
  auto battery = boost::make_shared<std_msgs::UInt8>();
  battery->data = 80;
  auto temps = boost::make_shared<std_msgs::Float32MultiArray>();
  temps->data.assign(12, 40.0f);
  mirror.OdomMsgCallback(odom);
  mirror.BatteryLevelCallback(battery);
  mirror.MotionStatusMsgCallback(standing);
  mirror.GaitMsgCallback(zero);
  mirror.ChargingStatusMsgCallback(zero);
  mirror.LocationMsgCallback(located);
  mirror.SpeedMsgCallback(twist);
  mirror.NavErrorMsgCallback(zero);
  mirror.NavWarningMsgCallback(zero);
  mirror.ObstacleStateCallback(zero);
  mirror.MotorTemperatureCallback(temps);
  mirror.CmdVelMsgCallback(twist);
  mirror.PlannerStatusCallback(zero);
  mirror.RelocationStatusCallback(located);
  conf.store->UpdateData("TaskInfo", "Tasking", int32_t{3});
  conf.store->UpdateData("Tasking", "ErrorStatus", int32_t{0x2300});

  std::vector<BT::Tree> watches;
  std::vector<BT::Tree> bare;
  for (int i = 0; i < kTrees; ++i) {
    watches.push_back(factory.createTree("NavigationWatch", BT::Blackboard::create()));
    bare.push_back(factory.createTreeFromText(kBareTree, BT::Blackboard::create()));
  }
  // The planner's velocity commands arrive many times between two progress marks (every 20 ticks
  // of the watches); without them the watch would report a stale planner and end the task.
  long rounds = 0;
  auto velocity = [&] {
    if (++rounds % 5 == 0) mirror.CmdVelMsgCallback(twist);
  };

  UsPerTick(watches, seconds / 10, velocity);  // warm-up
  UsPerTick(bare, seconds / 10, [] {});
  const double bare_us = UsPerTick(bare, seconds * 0.4, [] {});
  const double watch_us = UsPerTick(watches, seconds * 0.4, velocity);

  Print("bare engine, same depth", bare_us);
  Print("navigation watch, store filled", watch_us);
  printf("navigation watch / bare engine: %.1f times the tick cost (goal: %d waiting trees under 5%% of one core)\n",
         watch_us / bare_us, kTrees);

  DoingWorker::ros_worker_ = nullptr;
  DoingWorker::toml_worker_ = nullptr;
  DoingWorker::data_worker_ = nullptr;
  DoingWorker::logger_ = nullptr;
  return 0;
}
