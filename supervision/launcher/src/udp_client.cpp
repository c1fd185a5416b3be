/*
 * Owns the launcher's one UDP socket, used both to receive requests and to answer them. The
 * constructor creates it, Init binds it, and RecvData remembers each sender so that SendData can
 * answer from the same port. SendData therefore needs an earlier successful RecvData, and a later
 * receive redirects the replies.
 */
#include "udp_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ros/console.h>

#include "shared/net_address.h"

UDPClient::UDPClient() : logger_(new ZtLogger("UDP")) {
  // Close-on-exec: the module scripts started later must not hold the launcher's port.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ROS_WARN("recv socket fail !!!");
    logger_->error("create recv socket fail !!!");
    throw SocketError("create recv socket fail !!!");
  }
}

UDPClient::~UDPClient() {
  logger_->info("close socket");
  if (fd_ >= 0) close(fd_);
}

void UDPClient::Init(const std::string& ip, int dest_port, int recv_port) {
  (void)ip;
  (void)dest_port;
  std::string why;
  if (!nimb::BindIpv4(fd_, "0.0.0.0", recv_port, &why)) {
    logger_->error("error binding receive socket");
    ROS_WARN("Error binding receive socket");
    throw SocketError("error binding receive socket: " + why);
  }
}

int UDPClient::RecvData(void* buffer, size_t size) {
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  // An empty datagram gives 0, which is not a failure; one longer than the buffer is cut to size
  // bytes.
  const ssize_t n = recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  // Returns before reply_ is touched, so a failed receive keeps the previous sender.
  if (n < 0) return -1;
  reply_ = from;
  return static_cast<int>(n);
}

int UDPClient::SendData(const SwitchCode& record, size_t length) {
  const ssize_t n = sendto(fd_, &record, length, 0, reinterpret_cast<const sockaddr*>(&reply_), sizeof(reply_));
  ROS_WARN("send data %d ", static_cast<int>(n));
  logger_->info("send data size: %d ", static_cast<int>(n));
  return static_cast<int>(n);
}
