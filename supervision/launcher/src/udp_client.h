// The launcher's UDP socket: bound to every local address at the receive port; replies go to the
// sender of the datagram received last.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "shared/peer_records.h"
#include "shared/zt_logger.h"

// The launcher's name for the command datagram; the same record as SendDataStruct.
using SwitchCode = SendDataStruct;

// The socket could not be made or bound; the lines of the failure have been logged.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UDPClient {
 public:
  UDPClient();  // throws SocketError
  ~UDPClient();
  UDPClient(const UDPClient&) = delete;
  UDPClient& operator=(const UDPClient&) = delete;

  // Binds 0.0.0.0:recv_port; the address and destination port are not used. Throws SocketError.
  void Init(const std::string& ip, int dest_port, int recv_port);
  // Blocks for one datagram; its byte count, or -1 with errno set. The sender becomes the reply address.
  int RecvData(void* buffer, size_t size);
  // Sends length bytes of the record to the reply address; the result of the send.
  int SendData(const SwitchCode& record, size_t length);

  const sockaddr_in& ReplyAddress() const { return reply_; }

 private:
  int fd_ = -1;
  sockaddr_in reply_{};
  std::unique_ptr<ZtLogger> logger_;
};
