/*
 * Talks to three peers (dock, VMap and launcher) by exchanging fixed-size command records over
 * UDP, one local socket per peer. Requests and poll loops share the dock and launcher sockets, so
 * a SocketLock keeps each send-and-wait whole and lets requests go ahead of polls. The VMap socket
 * has a single reader, its poll loop, and CallVMapMode only sends on it. Polled states go into the
 * DataWorker store, and CheckChargeState and CanResetGoCharge judge from there without touching
 * the network. The loops run until CleanHandler::run_loop turns false.
 */
#include "mission_server/bridge/call_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <thread>

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/run_pause.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "shared/socket_helpers.h"

namespace {

// Also bounds how long an exchange holds its socket lock: a request that arrives during a poll
// waits up to about 1 s for the lock and then up to 1 s for its own answer.
constexpr auto kAnswerWait = std::chrono::seconds(1);
constexpr auto kPollPeriod = std::chrono::milliseconds(1000);

// Both sides hold address and port in network byte order, so they compare without conversion.
// Comparing field by field leaves out the padding bytes of sockaddr_in.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void CallWorker::SocketLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  // Counted before the wait, so that a poll waking at the same moment sees the request and stays
  // back. The count drops only when this request owns the socket.
  ++waiting_requests_;
  free_.wait(guard, [this] { return !busy_; });
  --waiting_requests_;
  busy_ = true;
}

void CallWorker::SocketLock::lock_for_poll() {
  std::unique_lock<std::mutex> guard(mutex_);
  // A poll needs the socket free and no request in the queue; steady requests therefore delay
  // polling, never the other way round beyond one running exchange.
  free_.wait(guard, [this] { return !busy_ && waiting_requests_ == 0; });
  busy_ = true;
}

void CallWorker::SocketLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    busy_ = false;
  }
  // Requests and polls wait on the same condition variable with different conditions. Waking just
  // one could pick a poll that must go back to sleep while a request sleeps on.
  free_.notify_all();
}

CallWorker::CallWorker(TomlWorker* config, DataWorker* store) : config_(config), store_(store) {
  // Names that callers may pass to CallVMapMode and CallLauncherVos; a name not listed here is
  // refused with -1.
  code_map_ = {{"CHARGE", peer_code::CHARGE},
               {"CHARGE_STATUS", peer_code::CHARGE_STATUS},
               {"VMAP_TERRAIN_MODE", peer_code::VMAP_TERRAIN_MODE},
               {"VMAP_OBS_MODE", peer_code::VMAP_OBS_MODE},
               {"VMAP_INPUT_SOURCE", peer_code::VMAP_INPUT_SOURCE},
               {"VMAP_OBS_HEIGHT", peer_code::VMAP_OBS_HEIGHT},
               {"LAUNCHER_FAST_LIO", peer_code::LAUNCHER_FAST_LIO},
               {"LAUNCHER_HEARTBEAT", peer_code::LAUNCHER_HEARTBEAT}};
  // Holds two kinds of number: charge status values as stored by PollChargeState, and codes of
  // VMap reports. VMAP_TERRAIN_MODE and VMAP_INPUT_SOURCE appear in both maps, here with the code
  // of the report and in code_map_ with the code of the command.
  state_map_ = {{"IDLE", 0},
                {"CHARGING", 2},
                {"CHARGING_NO_CURRENT", 4},
                {"CHARGING_ERROR_NO_CURRENT", 0x1007},
                {"CHARGING_ERROR_STOPS", 0x100B},
                {"CHARGING_ERROR", 0x1000},
                {"VMAP_OBS_ORIENTATION", peer_code::VMAP_OBS_ORIENTATION},
                {"VMAP_TERRAIN_MODE", peer_code::VMAP_REPORT_TERRAIN_MODE},
                {"VMAP_OBS_DECELERATING", peer_code::VMAP_OBS_DECELERATING},
                {"VMAP_INPUT_SOURCE", peer_code::VMAP_REPORT_INPUT_SOURCE}};
  for (int index = kDock; index < kPeerCount; ++index)
    peers_[index].fd = SocketInit(config_->RequireEndpoint("LOCAL_IP", "LOCAL_PORT", index));
  peers_[kLauncher].address = config_->RequireEndpoint("LAUNCHER_VOS_IP", "LAUNCHER_VOS_PORT");
  peers_[kVMap].address = config_->RequireEndpoint("VMAP_IP", "VMAP_PORT");
  peers_[kDock].address = config_->RequireEndpoint("CHARGE_IP", "CHARGE_PORT");
}

CallWorker::~CallWorker() {
  for (Peer& peer : peers_) {
    if (peer.fd > 0) Close(peer.fd);
    peer.fd = -1;
  }
}

int CallWorker::SocketInit(const sockaddr_in& local) {
  const int fd = Socket(AF_INET, SOCK_DGRAM, 0);
  // Programs started from this process must not inherit the socket, or they would keep the local
  // port occupied after this process has ended.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  Bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  return fd;
}

// Asks the kernel and not the configuration, so a socket bound to port 0 reports the port it
// really got. A bad index or a closed socket gives 0.
uint16_t CallWorker::LocalPort(int socket_index) const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (socket_index < 0 || socket_index >= kPeerCount ||
      getsockname(peers_[socket_index].fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return 0;
  return ntohs(local.sin_port);
}

bool CallWorker::SendTo(const Peer& peer, const SendDataStruct& data) {
  if (peer.fd < 0) return false;
  // The record goes out as its raw memory, so layout and byte order have to match what the peer
  // reads. Success means handed to the network, not received.
  const ssize_t sent = sendto(peer.fd, &data, sizeof(data), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&peer.address), sizeof(peer.address));
  return sent == static_cast<ssize_t>(sizeof(data));
}

// Returns the first record that comes from the peer's own endpoint, parses and carries a wanted
// code. The deadline is absolute, so datagrams dropped on the way do not lengthen the wait. A code
// of 0 accepts every code, and out is written only on success.
bool CallWorker::ReceiveFrom(const Peer& peer, Clock::time_point deadline, SendDataStruct* out, uint32_t code,
                             uint32_t other_code) {
  for (;;) {
    // Rounds down to whole milliseconds: with 0.6 ms left the result is 0 and the wait ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{peer.fd, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);  // a wait that cannot be made still takes its time
      return false;
    }
    // Covers both a timeout and an interrupted poll; the top of the loop works out the remaining
    // time again and decides.
    if (n <= 0) continue;
    // One byte more than a record, so that a longer datagram is seen as such and dropped.
    char buffer[sizeof(SendDataStruct) + 1];
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    // Non-blocking although poll reported data, because the datagram can be gone by now and a
    // blocking read would overrun the deadline.
    const ssize_t got = recvfrom(peer.fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) continue;
    SendDataStruct record{};
    if (!SameEndpoint(from, peer.address) || !ParseCommand(buffer, static_cast<size_t>(got), &record)) continue;
    if (code != 0 && record.code != code && (other_code == 0 || record.code != other_code)) continue;
    *out = record;
    return true;
  }
}

// Empties the receive queue. A datagram longer than the buffer is cut but still consumed whole,
// and an empty one returns 0, which keeps the loop going; it ends when nothing is queued.
void CallWorker::Drain(int fd) {
  char buffer[64];
  while (fd >= 0 && recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
  }
}

// Answers are matched by sender and code alone, so a late answer to an earlier request would pass
// for this one; draining first removes it. Where a socket has several users the caller must hold
// its lock, or one drain could discard the answer another is waiting for.
bool CallWorker::Exchange(const Peer& peer, const SendDataStruct& request, SendDataStruct* answer, uint32_t code,
                          uint32_t other_code) {
  Drain(peer.fd);
  if (!SendTo(peer, request)) return false;
  return ReceiveFrom(peer, Clock::now() + kAnswerWait, answer, code, other_code);
}

// 0 means the dock answered in time; the value in the answer is not looked at. How charging goes
// on is learned from the status that PollChargeState stores.
int8_t CallWorker::CallCharge(int16_t value) {
  SendDataStruct answer{};
  std::lock_guard<SocketLock> lock(dock_lock_);
  return Exchange(peers_[kDock], MakeCommand(peer_code::CHARGE, value), &answer, peer_code::CHARGE) ? 0 : -1;
}

uint32_t CallWorker::ChargeState() {
  // Stored unsigned; an absent key reads 0, which is IDLE.
  return static_cast<uint32_t>(store_->GetData("CallState", "ChargeState").i);
}

// Direction 1 asks about getting on charge: 0 charging, 1 still idle, 2 in between, -1 failed.
// Direction 0 asks about leaving: 0 idle, 1 not yet, -1 failed. Status 4 thus gives 2 for
// direction 1 and 1 for direction 0, while 0x1007 gives -1 for both. Other directions give 0.
int8_t CallWorker::CheckChargeState(int16_t direction) {
  const uint32_t s = ChargeState();
  // Everything from 0x1000 upwards counts as failed, including codes that state_map_ does not
  // name.
  const bool failed = s >= state_map_.at("CHARGING_ERROR");
  if (direction == 1) {
    if (s == state_map_.at("CHARGING")) return 0;
    if (failed) return -1;
    return s == state_map_.at("IDLE") ? 1 : 2;
  }
  if (direction == 0) {
    if (s == state_map_.at("IDLE")) return 0;
    if (s == state_map_.at("CHARGING_NO_CURRENT")) return 1;
    return failed ? -1 : 1;
  }
  return 0;
}

bool CallWorker::CanResetGoCharge() { return ChargeState() == state_map_.at("CHARGING_ERROR_STOPS"); }

// Sends without waiting for an answer and so without a lock; the effect shows up later as a report
// in PollVMapState. Refused while that loop considers the node absent.
int8_t CallWorker::CallVMapMode(std::string name, int16_t value) {
  const auto code = code_map_.find(name);
  if (code == code_map_.end() || !vmap_alive_) return -1;
  return SendTo(peers_[kVMap], MakeCommand(code->second, value)) ? 0 : -1;
}

int8_t CallWorker::CallLauncherVos(std::string name, int16_t value) {
  const auto code = code_map_.find(name);
  if (code == code_map_.end()) return -1;
  SendDataStruct answer{};
  std::lock_guard<SocketLock> lock(launcher_lock_);
  if (!Exchange(peers_[kLauncher], MakeCommand(code->second, value), &answer, code->second)) return -1;
  // The launcher answers the status of starting the script: 0 started, anything else refused.
  return answer.value == 0 ? 0 : -1;
}

// Static with a void pointer so that it can serve as a pthread entry point; the worker passed in
// must outlive the loop.
void* CallWorker::CallChargeState(void* worker) {
  static_cast<CallWorker*>(worker)->PollChargeState();
  return nullptr;
}

void* CallWorker::CallVMapState(void* worker) {
  static_cast<CallWorker*>(worker)->PollVMapState();
  return nullptr;
}

void* CallWorker::CallLauncherState(void* worker) {
  static_cast<CallWorker*>(worker)->PollLauncherState();
  return nullptr;
}

void CallWorker::PollChargeState() {
  const SendDataStruct request = MakeCommand(peer_code::CHARGE_STATUS, 0);
  while (CleanHandler::run_loop) {
    const auto started = Clock::now();
    SendDataStruct answer{};
    bool answered = false;
    {
      // Held for the exchange only. The pauses below run without it, which is when a CallCharge
      // gets the socket at once.
      PollTurn turn(dock_lock_);
      // An answer to CHARGE carries the docking status as well.
      answered = Exchange(peers_[kDock], request, &answer, peer_code::CHARGE_STATUS, peer_code::CHARGE);
    }
    if (!answered) {
      // A silent peer has taken the 1 s wait already; a failed send waits out the same second.
      PauseWhileRunning(std::chrono::duration_cast<std::chrono::milliseconds>(started + kPollPeriod - Clock::now()));
      continue;
    }
    const uint32_t status = static_cast<uint32_t>(answer.value);
    store_->UpdateData("CallState", "ChargeState", status);
    // 0x1007 counts as being on the dock, although CheckChargeState treats the same value as a
    // failure.
    const bool on_dock = status == state_map_.at("CHARGING") || status == state_map_.at("CHARGING_NO_CURRENT") ||
                         status == state_map_.at("CHARGING_ERROR_NO_CURRENT");
    store_->UpdateData("BasicStateInfo", "OnDockState", int32_t{on_dock ? 1 : 0});
    PauseWhileRunning(kPollPeriod);
  }
}

void CallWorker::PollVMapState() {
  const SendDataStruct probe = MakeCommand(peer_code::VMAP_PROBE, 0);
  const std::map<uint32_t, const char*> report_keys = {
      {state_map_.at("VMAP_OBS_ORIENTATION"), "VMapObsOrientation"},
      {state_map_.at("VMAP_TERRAIN_MODE"), "VMapTerrainMode"},
      {state_map_.at("VMAP_OBS_DECELERATING"), "VMapDecelerating"},
      {state_map_.at("VMAP_INPUT_SOURCE"), "VMapInputSource"}};
  const Peer& peer = peers_[kVMap];
  while (CleanHandler::run_loop) {
    SendDataStruct report{};
    // Two modes: while the node is present the loop only listens, and after a silence it sends a
    // probe about once a second until a record comes back.
    if (vmap_alive_) {
      // Reports are taken as fast as they come; 1 s of silence marks the node absent.
      vmap_alive_ = ReceiveFrom(peer, Clock::now() + kAnswerWait, &report);
      if (!vmap_alive_) continue;
      // A report with an unlisted code is not stored but still counts as a sign of life.
      const auto key = report_keys.find(report.code);
      if (key != report_keys.end())
        store_->UpdateData("PerceptionState", key->second, static_cast<uint32_t>(report.value));
      continue;
    }
    // A probe that could not be sent still waits its 1 s, so the loop never spins.
    (void)SendTo(peer, probe);
    // The record that ends the silence only proves presence; its value is not stored.
    vmap_alive_ = ReceiveFrom(peer, Clock::now() + kAnswerWait, &report);
    if (vmap_alive_) PauseWhileRunning(kPollPeriod);
  }
}

void CallWorker::PollLauncherState() {
  const SendDataStruct heartbeat = MakeCommand(peer_code::LAUNCHER_HEARTBEAT, 0);
  while (CleanHandler::run_loop) {
    SendDataStruct answer{};
    {
      PollTurn turn(launcher_lock_);
      // The answer's value is ignored, only its arrival counts. With a silent launcher a round
      // takes about 2 s, the 1 s wait plus the pause.
      launcher_alive_ = Exchange(peers_[kLauncher], heartbeat, &answer, peer_code::LAUNCHER_HEARTBEAT);
    }
    PauseWhileRunning(kPollPeriod);
  }
}
