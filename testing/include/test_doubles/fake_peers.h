// Loopback peers for tests: they record everything they receive, with its time and sender, and
// can answer through a handler of the test's choosing.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_doubles {

struct Received {
  std::string bytes;
  sockaddr_in from{};
  std::chrono::steady_clock::time_point at;
};

// A UDP socket on 127.0.0.1 (port 0: any free port) with a receive thread.
class FakeUdpPeer {
 public:
  // Returns the bytes to send back to the sender, or nothing for silence.
  using Responder = std::function<std::optional<std::string>(const Received&)>;

  explicit FakeUdpPeer(uint16_t port = 0, Responder responder = nullptr);
  ~FakeUdpPeer();
  FakeUdpPeer(const FakeUdpPeer&) = delete;
  FakeUdpPeer& operator=(const FakeUdpPeer&) = delete;

  uint16_t port() const { return port_; }
  void setResponder(Responder responder);
  // Sends a datagram from this peer's socket.
  bool sendTo(const std::string& bytes, uint16_t port, const char* ip = "127.0.0.1");
  // Waits until at least n datagrams have arrived; false on time-out.
  bool waitFor(size_t n, std::chrono::milliseconds timeout);
  std::vector<Received> received() const;
  void clear();

 private:
  void run();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  Responder responder_;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that accepts one connection at a time and records its bytes.
class FakeTcpPeer {
 public:
  explicit FakeTcpPeer(uint16_t port = 0);
  ~FakeTcpPeer();
  FakeTcpPeer(const FakeTcpPeer&) = delete;
  FakeTcpPeer& operator=(const FakeTcpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until at least n bytes have arrived in all; false on time-out.
  bool waitForBytes(size_t n, std::chrono::milliseconds timeout);
  bool send(const std::string& bytes);
  std::string received() const;
  int connections() const { return connections_; }

 private:
  void run();

  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string received_;
  std::thread thread_;
};

}  // namespace test_doubles
