// Talking to the docking node from a test: its UDP command endpoints, its service and its status
// topics.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <charge/charge_srv.h>
#include <ros/ros.h>
#include <std_msgs/Int32.h>
#include <std_msgs/UInt16.h>

#include "dock_node/charge_manager.h"

namespace dock_test {

// Asks the kernel for the port the socket is bound to and converts it from network order. The
// zeroed address makes a failed getsockname come out as port 0.
inline uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A mission-server side of the command link on 127.0.0.1.
class LinkClient {
 public:
  explicit LinkClient(uint16_t port) : mPort(port) {
    mFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port. Several clients can therefore
    // live in one test, each receiving only the answers sent to its own port.
    bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~LinkClient() { close(mFd); }
  void SendRaw(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void Send(uint32_t code, int32_t value) {
    const SendDataStruct s = MakeCommand(code, value);
    SendRaw(std::string(reinterpret_cast<const char*>(&s), sizeof(s)));
  }
  // The next answer within `limit`.
  std::optional<SendDataStruct> Answer(std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
    // Splits the limit for the socket option: 1200 ms becomes 1 s and 200000 us. A limit of 0
    // would switch the timeout off and let recv block forever.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[64];
    const ssize_t n = recv(mFd, buf, sizeof(buf), 0);
    SendDataStruct s{};
    // On a timeout recv returns -1; it is passed on as length 0, since a cast to size_t would turn
    // it into a huge length.
    if (!ParseCommand(buf, n < 0 ? 0 : static_cast<size_t>(n), &s)) return std::nullopt;
    return s;
  }
  // Sends and returns the answer's value, -1 without an answer.
  int Ask(uint32_t code, int32_t value) {
    Send(code, value);
    // Takes the next datagram waiting on the socket without comparing codes, so an answer left
    // unread after an earlier Send would be returned here instead.
    const auto a = Answer();
    return a ? a->value : -1;
  }

 private:
  uint16_t mPort;
  int mFd = -1;
};

// The last values on "/charge_manager_state" and "/nimb_error_code".
class StatusListener {
 public:
  StatusListener() {
    // The callbacks store values only while something spins the ROS callback queue; WaitFor merely
    // sleeps between checks.
    mState = mNh.subscribe<std_msgs::Int32>("/charge_manager_state", 10,
                                            [this](const std_msgs::Int32ConstPtr& m) { mLastState = m->data; });
    mCode = mNh.subscribe<std_msgs::UInt16>("/nimb_error_code", 10,
                                            [this](const std_msgs::UInt16ConstPtr& m) { mLastCode = m->data; });
  }
  // Waits until both topics carried the values.
  bool WaitFor(int state, int code, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Both latest values must match in the same check; a pair replaced within the 50 ms pause
      // can be missed.
      if (mLastState == state && mLastCode == code) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // -1 means nothing received yet. Declared before the subscribers, so they outlive them on
  // destruction.
  std::atomic<int> mLastState{-1}, mLastCode{-1};

 private:
  ros::NodeHandle mNh;
  ros::Subscriber mState, mCode;
};

inline bool WaitStatus(ChargeManager& m, int status, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A status already held returns at once, even if a command just sent has not been taken yet.
    if (m.Status() == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Calls "/charge_manager_srv"; the result, or -1 when the call failed.
inline int CallService(int command) {
  charge::charge_srv srv;
  srv.request.command = command;
  if (!ros::service::call("/charge_manager_srv", srv)) return -1;
  return srv.response.result;
}

}  // namespace dock_test
