// Loopback stand-ins for the mission server's three UDP peers, each built on FakeUdpPeer: the
// docking node's command socket, the app link node and the launcher. Each records the 12-byte
// records it receives with their times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/peer_records.h"
#include "test_doubles/fake_peers.h"

namespace test_doubles {

// One received record and when it arrived.
struct PeerRecord {
  SendDataStruct record{};
  std::chrono::steady_clock::time_point at;
  uint16_t from_port = 0;
};

// Received datagrams of exactly 12 bytes, decoded, optionally only those with the code.
std::vector<PeerRecord> RecordsOf(const FakeUdpPeer& peer, uint32_t code = 0);
std::string Bytes(const SendDataStruct& record);

// The docking node: answers every 12-byte datagram with {its code, status, 0} to the sender,
// stays silent, answers from another socket (another port) or with another code.
class FakeDockingNode {
 public:
  enum class Mode { kAnswer, kSilent, kFromOtherPort, kOtherCode };
  FakeDockingNode();
  uint16_t port() const { return peer_.port(); }
  void set_status(int32_t status) { status_ = status; }
  void set_mode(Mode mode) { mode_ = mode; }
  std::vector<PeerRecord> requests(uint32_t code = 0) const { return RecordsOf(peer_, code); }
  FakeUdpPeer& peer() { return peer_; }

 private:
  std::atomic<int32_t> status_{0};
  std::atomic<Mode> mode_{Mode::kAnswer};
  FakeUdpPeer other_;  // the wrong port answers come from
  FakeUdpPeer peer_;
};

// The app link node: never answers; sends reports to every sender it has seen.
class FakeAppLinkNode {
 public:
  FakeAppLinkNode() = default;
  uint16_t port() const { return peer_.port(); }
  // Sends {code, value, 0} to every address and port a datagram came from; false if none yet.
  bool Report(uint32_t code, int32_t value);
  // Sends raw bytes to the senders (a datagram of another length, say).
  bool ReportBytes(const std::string& bytes);
  std::vector<PeerRecord> received(uint32_t code = 0) const { return RecordsOf(peer_, code); }
  FakeUdpPeer& peer() { return peer_; }

 private:
  FakeUdpPeer peer_;
};

// The launcher: answers the heartbeat with 1, module 1 with the set result (0 started or -1),
// or nothing when silent.
class FakeLauncher {
 public:
  FakeLauncher();
  uint16_t port() const { return peer_.port(); }
  void set_silent(bool silent) { silent_ = silent; }
  void set_module_answer(int32_t value) { module_answer_ = value; }
  std::vector<PeerRecord> received(uint32_t code = 0) const { return RecordsOf(peer_, code); }

 private:
  std::atomic<bool> silent_{false};
  std::atomic<int32_t> module_answer_{0};
  FakeUdpPeer peer_;
};

}  // namespace test_doubles
