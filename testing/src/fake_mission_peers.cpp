#include "test_doubles/fake_mission_peers.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <utility>

namespace test_doubles {

std::string Bytes(const SendDataStruct& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

std::vector<PeerRecord> RecordsOf(const FakeUdpPeer& peer, uint32_t code) {
  std::vector<PeerRecord> out;
  for (const Received& r : peer.received()) {
    PeerRecord p;
    if (!ParseCommand(r.bytes.data(), r.bytes.size(), &p.record)) continue;
    if (code != 0 && p.record.code != code) continue;
    p.at = r.at;
    p.from_port = ntohs(r.from.sin_port);
    out.push_back(p);
  }
  return out;
}

FakeDockingNode::FakeDockingNode()
    : peer_(0, [this](const Received& r) -> std::optional<std::string> {
        SendDataStruct request{};
        if (!ParseCommand(r.bytes.data(), r.bytes.size(), &request)) return std::nullopt;
        const SendDataStruct answer = MakeCommand(request.code, status_);
        switch (mode_.load()) {
          case Mode::kAnswer: return Bytes(answer);
          case Mode::kSilent: return std::nullopt;
          case Mode::kFromOtherPort:
            other_.sendTo(Bytes(answer), ntohs(r.from.sin_port));
            return std::nullopt;
          case Mode::kOtherCode: return Bytes(MakeCommand(request.code ^ 0x1, status_));
        }
        return std::nullopt;
      }) {}

bool FakeAppLinkNode::ReportBytes(const std::string& bytes) {
  std::set<uint16_t> senders;
  for (const Received& r : peer_.received()) senders.insert(ntohs(r.from.sin_port));
  for (uint16_t port : senders) peer_.sendTo(bytes, port);
  return !senders.empty();
}

bool FakeAppLinkNode::Report(uint32_t code, int32_t value) { return ReportBytes(Bytes(MakeCommand(code, value))); }

FakeLauncher::FakeLauncher()
    : peer_(0, [this](const Received& r) -> std::optional<std::string> {
        SendDataStruct request{};
        if (silent_ || !ParseCommand(r.bytes.data(), r.bytes.size(), &request)) return std::nullopt;
        switch (request.code) {
          case peer_code::LAUNCHER_HEARTBEAT: return Bytes(MakeCommand(request.code, 1));
          case peer_code::LAUNCHER_FAST_LIO: return Bytes(MakeCommand(request.code, module_answer_));
          case peer_code::LAUNCHER_MODULE_2:
          case peer_code::LAUNCHER_MODULE_3:
          case peer_code::LAUNCHER_MODULE_4: return std::nullopt;
          default: return Bytes(MakeCommand(request.code, 0));
        }
      }) {}

}  // namespace test_doubles
