// Benchmarks of the state mirror (prints figures; asserts nothing).
//   1. Cost of the mirror's callbacks on the spin thread while ten readers poll the store and the
//      snapshot is taken every second, against a bare callback that only copies the message.
//   2. The longest time one snapshot holds the store's lock with every mirrored group filled.
// Usage: ms_bridge_bench [SECONDS]  (needs a ROS master: the mirror subscribes its topics)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <ros/ros.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/map_worker.h"
#include "mission_server/bridge/ros_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `step` for the given time; nanoseconds per call.
template <typename F>
double NsPerCall(double seconds, F&& step) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  long calls = 0;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    for (int i = 0; i < 100; ++i) step(i);
    calls += 100;
  }
  return Seconds(Clock::now() - start) * 1e9 / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "ms_bridge_bench", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  BridgeConf conf;
  ROSWorker worker(conf.config.get(), conf.store.get());
  MapWorker maps(conf.config.get(), conf.store.get());

  auto odom = boost::make_shared<nav_msgs::Odometry>();
  odom->pose.pose.position.x = 1.0;
  odom->pose.pose.orientation.w = 1.0;
  auto twist = boost::make_shared<geometry_msgs::Twist>();
  auto temps = boost::make_shared<std_msgs::Float32MultiArray>();
  temps->data.assign(12, 40.0f);
  auto word = boost::make_shared<std_msgs::UInt32>();
  word->data = 0x5555u;
  auto battery = boost::make_shared<korv_msgs::BatteryData>();
  battery->BatteryTemperature = {30.0f, 31.0f};
  auto rtk = boost::make_shared<nav_msgs::GPYBM>();
  rtk->SerialNO = "RTK";
  auto i32 = boost::make_shared<std_msgs::Int32>();
  auto i8 = boost::make_shared<std_msgs::Int8>();
  auto f32 = boost::make_shared<std_msgs::Float32>();
  auto i64 = boost::make_shared<std_msgs::Int64>();
  auto u8 = boost::make_shared<std_msgs::UInt8>();
  // One message on every callback: every group filled.
  auto all = [&](int) {
    worker.OdomMsgCallback(odom);
    worker.BatteryLevelCallback(u8);
    worker.BatteryLevelM27Callback(f32);
    worker.BatteryCurrentCallback(f32);
    worker.MotionStatusMsgCallback(i32);
    worker.ControlModeMsgCallback(u8);
    worker.GaitMsgCallback(i32);
    worker.ChargingStatusMsgCallback(i32);
    worker.LocationMsgCallback(i8);
    worker.SpeedMsgCallback(twist);
    worker.CurrentOdomMsgCallback(i32);
    worker.SumOdomMsgCallback(i32);
    worker.CurrentRuntimeMsgCallback(i64);
    worker.SumRuntimeMsgCallback(i64);
    worker.NavErrorMsgCallback(i32);
    worker.NavWarningMsgCallback(i32);
    worker.AbnormalStateCallback(word);
    worker.MapUpdateCallback(i8);
    worker.BatteryDataMsgCallback(battery);
    worker.ObstacleStateCallback(i32);
    worker.MotorTemperatureCallback(temps);
    worker.CmdVelMsgCallback(twist);
    worker.CmdVelCorrectedMsgCallback(twist);
    worker.PoseFeedbackCallback(temps);
    worker.PlannerStatusCallback(i32);
    worker.PostureStatusCallback(i32);
    worker.LoseImuCallback(i32);
    worker.LoseLegOdomCallback(i32);
    worker.LosePointCallback(i32);
    worker.RelocationStatusCallback(i8);
    worker.RtkDataRawCallback(rtk);
    worker.RtkDataFusionCallback(odom);
  };
  all(0);

  // Load: ten trees reading the store, the 1 s snapshot.
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 10; ++t)
    load.emplace_back([&] {
      while (!stop) {
        conf.store->GetData("BasicStateInfo", "PosX");
        conf.store->GetData("TaskInfo", "Tasking");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  load.emplace_back([&] {
    while (!stop) {
      conf.store->GetSnapshotText();
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  nav_msgs::Odometry copy;
  const double bare_ns = NsPerCall(seconds / 3, [&](int) { copy = *odom; });
  const double odom_ns = NsPerCall(seconds / 3, [&](int) { worker.OdomMsgCallback(odom); });
  const double all_ns = NsPerCall(seconds / 3, all);
  stop = true;
  for (auto& t : load) t.join();

  // Real rates: odometry at 100 Hz, the other 32 callbacks at 10 Hz each (most run at 1-10 Hz).
  const double busy = odom_ns * 100.0 + (all_ns - odom_ns) * 10.0;
  printf("mirror: odometry callback %.0f ns, bare copy %.0f ns (ratio %.1f); all 33 callbacks %.0f ns\n",
         odom_ns, bare_ns, odom_ns / bare_ns, all_ns);
  printf("mirror: %.0f odometry messages/s absorbable on one core against %.0f for the bare copy (ratio %.3f)\n",
         1e9 / odom_ns, 1e9 / bare_ns, bare_ns / odom_ns);
  printf("mirror: 100 Hz odometry + 32 topics at 10 Hz use %.4f%% of one core (goal under 5%%)\n", busy / 1e7);

  // Snapshot lock hold, as a writer sees it: the longest a store write waits while snapshots run
  // back to back, against the same writes without snapshots.
  auto writer_waits = [&](bool snapshots) {
    std::atomic<bool> done{false};
    std::thread snapshotter([&] {
      while (snapshots && !done) conf.store->GetSnapshotText();
    });
    std::vector<double> waits;
    const auto end = Clock::now() + std::chrono::duration<double>(std::max(0.2, seconds / 4));
    while (Clock::now() < end) {
      const auto start = Clock::now();
      conf.store->UpdateData("BasicStateInfo", "PosX", 1.0f);
      waits.push_back(Seconds(Clock::now() - start) * 1e3);
    }
    done = true;
    snapshotter.join();
    std::sort(waits.begin(), waits.end());
    return waits;
  };
  const std::vector<double> quiet = writer_waits(false);
  const std::vector<double> busy_waits = writer_waits(true);
  auto at = [](const std::vector<double>& v, double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
  const auto t0 = Clock::now();
  const size_t bytes = conf.store->GetSnapshotText().size();
  printf("snapshot: %zu bytes, one snapshot %.3f ms; store write under back-to-back snapshots: p99.9 %.3f ms, "
         "worst %.3f ms; without snapshots: p99.9 %.3f ms, worst %.3f ms (goal: lock held under 2 ms)\n",
         bytes, Seconds(Clock::now() - t0) * 1e3, at(busy_waits, 0.999), busy_waits.back(), at(quiet, 0.999),
         quiet.back());
  return 0;
}
