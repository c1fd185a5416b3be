// Spacing of the mission server's 300 ms motion-host heartbeat at the fake motion host, idle and
// while five operator connections each keep ten requests (ten trees) running, against a bare
// heartbeat loop in this process measured at the same time (the baseline).
//
// usage: ms_heartbeat_bench [SECONDS_PER_PHASE]   (under a master, in a private bundle)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>

#include "mission_server_process.h"
#include "shared/peer_records.h"
#include "test_doubles/fake_mission_peers.h"
#include "test_doubles/fake_motion_host.h"

using Clock = std::chrono::steady_clock;

namespace {

// Used both for the bare loop's packets and to pick the heartbeats out of everything the fake host
// received.
constexpr uint32_t kHeartBeat = 0x31040001;

// Builds a 16-byte header and appends the body: four fixed bytes, the body length and the id, both
// low byte first, then eight zeros. A body of 300 bytes is written as 0x2C 0x01. The length has
// only 16 bits, so a body may not exceed 65535 bytes.
std::string Frame(const std::string& body, uint16_t id) {
  std::string f = "\xEB\x90\xEB\x90";
  f += static_cast<char>(body.size() & 0xFF);
  f += static_cast<char>(body.size() >> 8);
  f += static_cast<char>(id & 0xFF);
  f += static_cast<char>(id >> 8);
  return f + std::string(8, '\0') + body;
}

// A single recv may return only part of a frame, so this repeats until n bytes are in. It returns
// false on end of stream, an error or the receive timeout, and out may then be partly filled.
bool ReadExactly(int fd, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, &(*out)[got], n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One operator connection keeping `depth` state requests in flight until stopped.
void Load(uint16_t port, int depth, const std::atomic<bool>& stop, std::atomic<long>* replies) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a timeout a missing reply would block this thread for good, and the join in main with
  // it.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return;
  }
  const std::string request = Frame(
      "<?xml version='1.0' encoding='utf-8'?><PatrolDevice><Type>1001</Type><Command>10</Command>"
      "<Time>2024-01-01 00:00:00</Time></PatrolDevice>", 1);
  // Fills the pipeline once; after that the loop sends one request per reply, so the number in
  // flight stays at depth.
  for (int k = 0; k < depth; ++k) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head, body;
  while (!stop) {
    if (!ReadExactly(fd, 16, &head)) break;
    const size_t length = static_cast<uint8_t>(head[4]) | static_cast<size_t>(static_cast<uint8_t>(head[5])) << 8;
    if (!ReadExactly(fd, length, &body)) break;
    ++*replies;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

// The baseline: the same loop as the server's heartbeat, fixed 300 ms deadlines, in this process.
void BareHeartbeat(uint16_t port, const std::atomic<bool>& stop) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SendDataStruct beat = MakeCommand(kHeartBeat, 0);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stop) {
    sendto(fd, &beat, sizeof(beat), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The deadline moves by a fixed step from the previous deadline, not from now, so the time
    // spent sending does not add up into drift. Nanoseconds must stay below one second: 0.9 s plus
    // 0.3 s carries over to the next second and leaves 0.2 s.
    next.tv_nsec += 300000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  close(fd);
}

// All times are deviations in milliseconds. They stay 0 when gaps is 0, which then means no data
// and not perfect spacing.
struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  size_t gaps = 0;
};

// Deviation of each gap from 300 ms, in ms, for arrivals within [from, to).
Figures Deviations(const std::vector<Clock::time_point>& arrivals, Clock::time_point from, Clock::time_point to) {
  std::vector<double> d;
  // Both ends of a gap must lie in the window, so a gap across the border between two phases
  // counts for neither. The arrivals have to be in time order.
  for (size_t k = 1; k < arrivals.size(); ++k)
    if (arrivals[k - 1] >= from && arrivals[k] < to)
      d.push_back(std::fabs(std::chrono::duration<double, std::milli>(arrivals[k] - arrivals[k - 1]).count() - 300.0));
  Figures f;
  f.gaps = d.size();
  if (d.empty()) return f;
  std::sort(d.begin(), d.end());
  f.p50 = d[d.size() / 2];
  // Takes the value at rank ceil(0.99 n), less one for the index. The default phase of 10 s has
  // about 33 gaps: the rank is 33, the index 32, and p99 equals the maximum. The two can differ
  // only from 100 gaps on, which takes a phase of about 30 s.
  f.p99 = d[std::min(d.size() - 1, static_cast<size_t>(std::ceil(d.size() * 0.99)) - 1)];
  f.max = d.back();
  return f;
}

std::vector<Clock::time_point> Times(const std::vector<test_doubles::MotionFrame>& frames) {
  std::vector<Clock::time_point> t;
  for (const auto& f : frames) t.push_back(f.at);
  return t;
}

std::vector<Clock::time_point> Times(const std::vector<test_doubles::Received>& received) {
  std::vector<Clock::time_point> t;
  for (const auto& r : received) t.push_back(r.at);
  return t;
}

void Print(const char* phase, const Figures& server, const Figures& bare, double replies_per_s) {
  std::printf("%-28s server p50 %6.2f p99 %6.2f max %6.2f ms (%zu gaps) | bare p50 %6.2f p99 %6.2f max %6.2f ms"
              " | p99 ratio %.2f",
              phase, server.p50, server.p99, server.max, server.gaps, bare.p50, bare.p99, bare.max,
              bare.p99 > 0 ? server.p99 / bare.p99 : 0.0);
  if (replies_per_s >= 0) std::printf(" | %.0f replies/s", replies_per_s);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  ros::init(argc, argv, "heartbeat_bench", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  ros::NodeHandle node;
  ros::AsyncSpinner spinner(1);
  spinner.start();

  // The fakes come first because the server is started with their port numbers. Being declared
  // earlier, they are also destroyed after it.
  test_doubles::FakeMotionHost host(false);
  test_doubles::FakeUdpPeer bare_host;
  test_doubles::FakeDockingNode dock;
  test_doubles::FakeAppLinkNode vmap;
  test_doubles::FakeLauncher launcher;
  ms_process::Server server("m41", {{"MOTION_PORT", host.port()}, {"CHARGE_PORT", dock.port()},
                                    {"VMAP_PORT", vmap.port()}, {"LAUNCHER_VOS_PORT", launcher.port()}});
  if (!server.WaitListening()) {
    std::printf("the mission server does not listen\n");
    return 1;
  }
  std::atomic<bool> stop_bare{false};
  // Runs beside the server through both phases, so a disturbance of the machine reaches both
  // series and the comparison stays fair.
  std::thread bare(BareHeartbeat, bare_host.port(), std::cref(stop_bare));
  const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // both loops running
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(phase);
  // Ends the idle window and opens the load window before any client connects, so the connection
  // burst counts as load.
  const auto load_from = Clock::now();
  std::atomic<bool> stop_load{false};
  std::atomic<long> replies{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 5; ++k) clients.emplace_back(Load, server.port(), 10, std::cref(stop_load), &replies);
  std::this_thread::sleep_for(phase);
  // Taken before the clients are told to stop, so the wind-down stays outside the measured window.
  const auto load_to = Clock::now();
  stop_load = true;
  for (std::thread& c : clients) c.join();
  stop_bare = true;
  bare.join();
  const int status = server.Stop();

  // Both senders have stopped by now, so the recorded series no longer grow. They are cut with the
  // same time limits below.
  const auto served = Times(host.frames(kHeartBeat));
  const auto baseline = Times(bare_host.received());
  std::printf("heartbeat spacing, deviation from 300 ms (%.1f s per phase)\n", seconds);
  Print("idle", Deviations(served, idle_from, load_from), Deviations(baseline, idle_from, load_from), -1);
  Print("5 connections x 10 trees", Deviations(served, load_from, load_to), Deviations(baseline, load_from, load_to),
        replies / std::chrono::duration<double>(load_to - load_from).count());
  if (status != 0) std::printf("the mission server ended with status %d\n", status);
  spinner.stop();
  ros::shutdown();
  return status == 0 ? 0 : 1;
}
