// Round trips per second and latency of the operator link over loopback: the running mission
// server against a bare edge-triggered epoll echo server with the same framing, in the same run.
//
// usage: ms_operator_bench PORT [SECONDS_PER_CASE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"

using Clock = std::chrono::steady_clock;

namespace {

// Builds a 16-byte head and appends the body: four sync bytes, the body length and the id as
// 16-bit values with the low byte first, then eight zero bytes. A 300-byte body gives the length
// bytes 2C 01. The body must stay within 65535 bytes, the most the length field can hold.
std::string Frame(const std::string& body, uint16_t id) {
  std::string f = "\xEB\x90\xEB\x90";
  f += static_cast<char>(body.size() & 0xFF);
  f += static_cast<char>(body.size() >> 8);
  f += static_cast<char>(id & 0xFF);
  f += static_cast<char>(id >> 8);
  f += std::string(8, '\0');
  return f + body;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect ends the whole program, so callers use the returned descriptor without
  // checking it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  // With Nagle's algorithm off, a small request leaves at once instead of waiting for an earlier
  // segment's acknowledgement, a wait that would otherwise count as server latency.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One recv may deliver only part of a frame, so this loops until n bytes are in. A closed
// connection or an error gives false; n of 0 gives true without touching the socket, as a reply
// with an empty body needs.
bool ReadExactly(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= r;
  }
  return true;
}

struct Result {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Round trips of one stretch: their latencies and how long the stretch took.
struct Sample {
  std::vector<double> latencies_us;
  double seconds = 0;
};

// Each connection sends one request and waits for its reply, for the whole duration.
void Drive(const std::vector<int>& fds, double seconds, const std::string& body, Sample& sample) {
  const int connections = static_cast<int>(fds.size());
  // Each thread appends to its own vector, so no lock is needed. The outer vector gets its full
  // size before the threads start and never moves its elements.
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference, which holds because the threads are joined before the
    // function returns.
    threads.emplace_back([&, c] {
      const int fd = fds[c];
      std::vector<char> payload;
      // The deadline is checked only between round trips, so the last one may finish after it. The
      // id simply wraps from 65535 to 0.
      for (uint16_t id = 1; Clock::now() < end; ++id) {
        std::string request = Frame(body, id);
        auto t0 = Clock::now();
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        char head[16];
        if (!ReadExactly(fd, head, 16)) break;
        // The casts keep bytes from 0x80 up from turning negative where char is signed. Bytes 2C
        // 01 give 44 + 256 = 300.
        size_t length = static_cast<unsigned char>(head[4]) + 256u * static_cast<unsigned char>(head[5]);
        payload.resize(length);
        if (!ReadExactly(fd, payload.data(), length)) break;
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Adds the time really taken, including any overrun past the deadline, so that the rate matches
  // the round trips counted. Repeated calls with one sample accumulate both time and latencies.
  sample.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : latencies) sample.latencies_us.insert(sample.latencies_us.end(), l.begin(), l.end());
}

// Sorts the sample's latencies in place and picks percentiles by index: with 200 round trips, p50
// is element 100 and p99 is element 198. An empty sample gives all zeros.
Result Summarise(Sample& sample) {
  Result r;
  std::vector<double>& all = sample.latencies_us;
  if (all.empty() || sample.seconds <= 0) return r;
  std::sort(all.begin(), all.end());
  r.per_second = all.size() / sample.seconds;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [SECONDS_PER_CASE]\n", argv[0]);
    return 2;
  }
  const int server_port = atoi(argv[1]);
  const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
  const std::string body =
      "<?xml version='1.0' encoding='utf-8'?><PatrolDevice><Type>1001</Type><Command>2</Command>"
      "<Time>2024-01-01 00:00:00</Time><Items/></PatrolDevice>";
  EchoServer echo;
  printf("%-12s %5s %14s %10s %10s\n", "server", "conns", "round trips/s", "p50 us", "p99 us");
  // The two servers take turns in short stretches over the same connections, so that a change of
  // the machine's load weighs on both alike.
  constexpr int kStretches = 10;
  for (int connections : {1, 5}) {
    std::vector<int> ms_fds, base_fds;
    for (int c = 0; c < connections; ++c) {
      ms_fds.push_back(Connect(server_port));
      base_fds.push_back(Connect(echo.port()));
    }
    Sample ms_sample, base_sample;
    // Each server gets the full number of seconds per case, in tenths: with the default 5.0 every
    // stretch lasts about 0.5 s, and both cases together take about 20 s.
    for (int i = 0; i < kStretches; ++i) {
      Drive(ms_fds, seconds / kStretches, body, ms_sample);
      Drive(base_fds, seconds / kStretches, body, base_sample);
    }
    for (int fd : ms_fds) close(fd);
    for (int fd : base_fds) close(fd);
    Result ms = Summarise(ms_sample);
    Result base = Summarise(base_sample);
    printf("%-12s %5d %14.0f %10.0f %10.0f\n", "mission", connections, ms.per_second, ms.p50_us, ms.p99_us);
    printf("%-12s %5d %14.0f %10.0f %10.0f\n", "bare-epoll", connections, base.per_second, base.p50_us,
           base.p99_us);
    printf("ratio mission/bare with %d connection(s): %.3f of the round trips, p50 x%.1f\n", connections,
           base.per_second > 0 ? ms.per_second / base.per_second : 0.0,
           base.p50_us > 0 ? ms.p50_us / base.p50_us : 0.0);
  }
  return 0;
}
