/*
 * Runs UDP and TCP endpoints bound to loopback that stand in for a program's network peers, each
 * with one background thread that does all the reading. The thread stores what arrives under
 * mutex_ and wakes callers blocked on cv_, and readers get copies taken under the same lock. The
 * UDP side can answer each datagram through a responder, while the TCP side serves one client at a
 * time and gathers its bytes into one string. Destruction lowers running_, joins the thread and
 * only then closes the descriptors, so the thread never polls a closed one.
 */
#include "test_doubles/fake_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_doubles {

namespace {

sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// With port 0 the kernel picks a free port, so the real number has to be read back from the bound
// socket.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int bindSocket(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("fake peer: socket failed");
  int one = 1;
  // Lets a fixed TCP port be bound again while connections of an earlier run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    throw std::runtime_error("fake peer: bind failed on port " + std::to_string(port));
  }
  return fd;
}

// Waits up to 50 ms for the descriptor to become readable, so the threads notice a stop.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 50) > 0;
}

}  // namespace

FakeUdpPeer::FakeUdpPeer(uint16_t port, Responder responder) : responder_(std::move(responder)) {
  fd_ = bindSocket(SOCK_DGRAM, port);
  port_ = boundPort(fd_);
  // Started last, because run() uses fd_ at once.
  thread_ = std::thread(&FakeUdpPeer::run, this);
}

FakeUdpPeer::~FakeUdpPeer() {
  running_ = false;
  thread_.join();
  close(fd_);
}

void FakeUdpPeer::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

bool FakeUdpPeer::sendTo(const std::string& bytes, uint16_t port, const char* ip) {
  sockaddr_in a = loopback(port, ip);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
         static_cast<ssize_t>(bytes.size());
}

void FakeUdpPeer::run() {
  char buf[65536];
  while (running_) {
    if (!readable(fd_)) continue;
    Received r;
    socklen_t len = sizeof(r.from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&r.from), &len);
    // Only a failed read is skipped; an empty datagram (n == 0) is recorded with empty bytes.
    if (n < 0) continue;
    r.at = std::chrono::steady_clock::now();
    r.bytes.assign(buf, static_cast<size_t>(n));
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(r);
      // Copied here and called after the lock is released, so a responder may itself call
      // received() or setResponder() without deadlock.
      responder = responder_;
    }
    cv_.notify_all();
    if (responder) {
      if (auto answer = responder(r))
        sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&r.from), sizeof(r.from));
    }
  }
}

// Counts datagrams since the last clear(), so it returns at once if n are already there, and false
// on timeout.
bool FakeUdpPeer::waitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::vector<Received> FakeUdpPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void FakeUdpPeer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

FakeTcpPeer::FakeTcpPeer(uint16_t port) {
  listen_fd_ = bindSocket(SOCK_STREAM, port);
  port_ = boundPort(listen_fd_);
  listen(listen_fd_, 4);
  thread_ = std::thread(&FakeTcpPeer::run, this);
}

FakeTcpPeer::~FakeTcpPeer() {
  running_ = false;
  thread_.join();
  if (client_fd_ >= 0) close(client_fd_);
  close(listen_fd_);
}

void FakeTcpPeer::run() {
  char buf[65536];
  while (running_) {
    // While a client is connected no other is accepted; later ones wait in the listen backlog
    // until it closes.
    if (client_fd_ < 0) {
      if (!readable(listen_fd_)) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      client_fd_ = fd;
      ++connections_;
      continue;
    }
    if (!readable(client_fd_)) continue;
    ssize_t n = read(client_fd_, buf, sizeof(buf));
    // Held while client_fd_ changes, so send() can't write to a descriptor that is just being
    // closed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      close(client_fd_);
      client_fd_ = -1;
      continue;
    }
    received_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool FakeTcpPeer::waitForBytes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

// Returns false until run() has accepted a client, even if the client's own connect has already
// succeeded.
bool FakeTcpPeer::send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_fd_ < 0) return false;
  return write(client_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string FakeTcpPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

}  // namespace test_doubles
