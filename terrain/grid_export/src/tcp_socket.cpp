/*
 * Keeps one TCP connection to a receiver. ConnectServer retries until it succeeds or Stop
 * interrupts its pause, and SendData and RecvData then use the descriptor under fd_mutex_. A
 * failed transfer only clears is_connected; the descriptor stays until the next ConnectServer
 * closes it through Install. Stop and Pause share a mutex of their own, so stopping does not wait
 * for a transfer in progress.
 */
#include "grid_export/tcp_socket.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include "grid_export/grid_wrap.h"
#include "shared/net_address.h"
#include "shared/socket_helpers.h"
#include "shared/zt_logger.h"

namespace {

ZtLogger& Log() {
  static ZtLogger log("tcpSocket");
  return log;
}

void SetSendTimeout(int fd, int ms) {
  // 1250 ms becomes 1 s and 250000 us, as the microsecond part must stay below a million.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

}  // namespace

TcpSocket::~TcpSocket() {
  std::lock_guard<std::mutex> lock(fd_mutex_);
  if (fd_ >= 0) Close(fd_);
  fd_ = -1;
}

void TcpSocket::Install(int fd) {
  std::lock_guard<std::mutex> lock(fd_mutex_);
  if (fd_ >= 0) Close(fd_);
  fd_ = fd;
}

bool TcpSocket::ConnectServer(const std::string& address, uint16_t port) {
  sockaddr_in peer{};
  std::string why;
  // The old connection goes first, so an address that does not parse leaves no descriptor behind.
  Install(-1);
  is_connected = false;
  if (!nimb::ParseIpv4Endpoint(address, port, &peer, &why)) {
    Log().error("receiver %s: %s", address.c_str(), why.c_str());
    return false;
  }
  for (;;) {
    // A fresh socket per attempt: one whose connect timed out cannot be used again.
    const int fd = Socket(AF_INET, SOCK_STREAM, 0);
    if (grid_wrap::Connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), kConnectTimeoutMs) == 0) {
      // Connect has restored blocking mode. With this timeout a stalled write returns EAGAIN after
      // a quarter of kSendTimeoutMs, which gives Writen the chance to check its own limit while
      // fd_mutex_ is held.
      SetSendTimeout(fd, kSendTimeoutMs / 4);
      Install(fd);
      break;
    }
    Close(fd);
    if (!Pause(kRetryPauseMs)) return false;
  }
  Log().info("Reconnected successful.");
  is_connected = true;
  return true;
}

bool TcpSocket::SendData(const void* data, int32_t length) {
  ssize_t n = -1;
  {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ >= 0 && length >= 0) n = grid_wrap::Writen(fd_, data, static_cast<size_t>(length), kSendTimeoutMs);
  }
  if (n != length) {
    is_connected = false;
    Log().info("Failed to send data, connection lost.");
    return false;
  }
  is_connected = true;
  Log().info("Data sent successfully.");
  return true;
}

int32_t TcpSocket::RecvData(void* buffer, int32_t length) {
  ssize_t n = -1;
  {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ >= 0 && length >= 0) n = grid_wrap::Readn(fd_, buffer, static_cast<size_t>(length), kSendTimeoutMs);
  }
  if (n < 0) {
    is_connected = false;
    Log().info("Failed to receive data, connection lost.");
    return -1;
  }
  is_connected = true;
  Log().info("Data received successfully.");
  return static_cast<int32_t>(n);
}

void TcpSocket::Stop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stopping_ = true;
  stop_cv_.notify_all();
}

bool TcpSocket::Pause(int ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // wait_for returns the predicate, so the negation makes true mean that the full pause passed. A
  // Stop made before the pause is seen at once.
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}
