// The grid exporter's TCP client: one connection to the receiver, replaced by the reconnect thread
// while the ROS thread writes to it. One lock guards the descriptor, so a write never meets a
// close; every write and connect attempt is bounded in time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class TcpSocket {
 public:
  static constexpr int kSendTimeoutMs = 2000;     // one SendData at most
  static constexpr int kConnectTimeoutMs = 3000;  // one connect attempt at most
  static constexpr int kRetryPauseMs = 3000;      // between connect attempts

  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Drops the old connection and connects anew, retrying every 3 s; false only when Stop came
  // first (or the address is not IPv4 text).
  bool ConnectServer(const std::string& address, uint16_t port);
  // Writes all bytes; false (and not connected) when the write failed or timed out.
  bool SendData(const void* data, int32_t length);
  // Reads up to length bytes (fewer when the peer closes); -1 on failure.
  int32_t RecvData(void* buffer, int32_t length);
  bool IsConnected() const { return is_connected; }

  // Ends a ConnectServer in progress and every later Pause at once.
  void Stop();
  // Sleeps for ms unless Stop is called; false when stopped.
  bool Pause(int ms);

 private:
  void Install(int fd);

  std::mutex fd_mutex_;  // guards fd_: the writer and the reconnect thread
  int32_t fd_ = -1;
  std::atomic<bool> is_connected{false};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};
