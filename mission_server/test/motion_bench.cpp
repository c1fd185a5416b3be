// Operator frame to velocity command at the locomotion simulator: latency of a velocity move
// through the installed server's trees, against the bare round trip of an epoll echo server with
// the same framing measured in the same run, idle and with five busy operator connections.
//
// usage: ms_motion_bench [SAMPLES] (under a master, in a private bundle)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <ros/ros.h>

#include "echo_server.h"
#include "mission_server_process.h"
#include "operator_client.h"
#include "test_doubles/locomotion_sim.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50_us, p99_us;
};

Figures Of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

const std::string kMove = OperatorClient::Xml(2, 2, "<Items><Speed>0.3</Speed></Items>");

Figures Bare(int samples) {
  EchoServer echo;
  OperatorClient client(static_cast<uint16_t>(echo.port()));
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    client.Send(kMove, static_cast<uint16_t>(i));
    client.Reply();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Of(us);
}

// Send to the simulator's receipt of the velocity, one move at a time.
Figures Moves(test_doubles::LocomotionSim& sim, uint16_t port, int samples) {
  std::mutex mutex;
  std::condition_variable arrived;
  Clock::time_point at;
  bool got = false;
  sim.onVelocity([&](const test_doubles::VelocityCommand& v) {
    std::lock_guard<std::mutex> lock(mutex);
    at = v.at;
    got = true;
    arrived.notify_all();
  });
  OperatorClient client(port);
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      got = false;
    }
    const auto start = Clock::now();
    client.Send(kMove, static_cast<uint16_t>(i));
    std::unique_lock<std::mutex> lock(mutex);
    if (arrived.wait_for(lock, std::chrono::seconds(5), [&] { return got; }))
      us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    lock.unlock();
    client.Reply();
  }
  sim.onVelocity(nullptr);
  return us.empty() ? Figures{-1, -1} : Of(us);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? atoi(argv[1]) : 500;
  ros::init(argc, argv, "motion_bench", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  ros::NodeHandle node;
  ros::AsyncSpinner spinner(2);
  spinner.start();
  test_doubles::LocomotionSim sim;
  sim.setMotionState(3);
  ms_process::Server server("m41", {{"MOTION_PORT", sim.port()}});
  if (!server.WaitListening()) {
    printf("the mission server does not listen\n");
    return 1;
  }
  {
    // Ready once the mirror shows the simulator's streams and the velocity subscription is up.
    OperatorClient probe(server.port());
    const bool ready = ms_process::Eventually([&] {
      probe.Send(kMove, 1);
      const std::string reply = probe.Reply();
      return OperatorClient::Field(reply, "ErrorCode") == "0" && !sim.velocities().empty();
    });
    if (!ready) {
      printf("the server does not take velocity moves\n");
      return 1;
    }
  }
  printf("%-26s %10s %10s\n", "case", "p50 us", "p99 us");
  for (int busy : {0, 5}) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int k = 0; k < busy; ++k)
      load.emplace_back([&] {
        OperatorClient c(server.port());
        for (uint16_t id = 0; !stop; ++id) {
          c.Send(OperatorClient::Xml(1001, 1), id);
          c.Reply();
        }
      });
    const Figures bare = Bare(samples);
    const Figures move = Moves(sim, server.port(), samples);
    stop = true;
    for (auto& t : load) t.join();
    printf("%-26s %10.0f %10.0f\n", busy ? "bare round trip, 5 busy" : "bare round trip, idle", bare.p50_us,
           bare.p99_us);
    printf("%-26s %10.0f %10.0f\n", busy ? "velocity move, 5 busy" : "velocity move, idle", move.p50_us, move.p99_us);
    printf("velocity move / bare round trip (%s): p50 x%.1f, p99 x%.1f; added at p99: %.0f us\n",
           busy ? "5 busy" : "idle", move.p50_us / bare.p50_us, move.p99_us / bare.p99_us, move.p99_us - bare.p99_us);
  }
  server.Stop();
  spinner.stop();
  return 0;
}
