// The websocket side of the relay: one client at a time on a TCP port, served by a thread of its
// own, fed with key lists from the ROS thread. The websocket library stays inside web.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace cloud_relay {

class WEB {
 public:
  static constexpr uint16_t kPort = 8765;
  // Lists waiting for a slow client; beyond this the oldest is dropped.
  static constexpr size_t kMaxQueued = 20;
  // A client must finish the opening handshake in this time, and take one message in kWriteTimeoutS.
  static constexpr int kHandshakeTimeoutS = 5;
  static constexpr int kWriteTimeoutS = 10;

  // Listens on 0.0.0.0:port at once and starts the server thread; throws std::runtime_error when
  // the port cannot be opened.
  explicit WEB(uint16_t port = kPort);
  // Ends the service of a connected client, closes the listener and joins the server thread.
  virtual ~WEB();
  WEB(const WEB&) = delete;
  WEB& operator=(const WEB&) = delete;

  // Queues a copy of the keys for the connected client; dropped while no client is connected.
  // An empty list ends the current client's service. Never waits for the client.
  void Push(const std::vector<int32_t>& keys);

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace cloud_relay
