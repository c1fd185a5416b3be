// The UDP command link to the docking node, the app link node (VMap) and the launcher: the
// commands the service-call nodes send, and one polling loop per peer that keeps the live state
// current with the docking status and the app link node's reports and tracks who is present.
// Every datagram either way is one 12-byte SendDataStruct. The class logs nothing; callers do.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "shared/peer_records.h"

class TomlWorker;
class DataWorker;

class CallWorker {
 public:
  // Binds LOCAL_IP at LOCAL_PORT (docking), + 1 (app link) and + 2 (launcher) and reads the three
  // peer endpoints. A socket that cannot be made or bound, or an address or port that does not
  // parse, ends the program.
  CallWorker(TomlWorker* config, DataWorker* store);
  // Closes the sockets; the pollers must have been joined.
  ~CallWorker();
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;

  // Sends {CHARGE, value, 0} and waits up to 1 s for the docking node's answer with code CHARGE:
  // 0 then, -1 when the send fails or no such answer comes.
  int8_t CallCharge(int16_t value);
  // Judges CallState/ChargeState for a direction (1 going onto the pile, 0 leaving it): 0 done,
  // -1 docking error, 1 or 2 in progress. Any other direction gives 0. No network traffic.
  int8_t CheckChargeState(int16_t direction);
  // True when the docking node reported that leaving the pile failed (4107).
  bool CanResetGoCharge();
  // Sends {code of name, value, 0} to the app link node without waiting: 0 when it went out,
  // -1 when nothing was sent (the app link node absent, an unknown name, a failed send).
  int8_t CallVMapMode(std::string name, int16_t value);
  // Sends {code of name, value, 0} to the launcher and waits up to 1 s for the answer with that
  // code: 0 for an answer of 0 (started), -1 for a refusal, no answer or a failed send.
  int8_t CallLauncherVos(std::string name, int16_t value);

  // Thread bodies of the three pollers; the argument is the CallWorker. Each loops while
  // CleanHandler::run_loop holds, then returns null.
  static void* CallChargeState(void* worker);
  static void* CallVMapState(void* worker);
  static void* CallLauncherState(void* worker);

  // Bound local ports of the three sockets (docking, app link, launcher), for logs and tests.
  uint16_t LocalPort(int socket_index) const;

  std::atomic<bool> vmap_alive_{false};      // the app link node counts as present
  std::atomic<bool> launcher_alive_{false};  // the launcher answered its last heartbeat

 private:
  struct Peer {
    int fd = -1;
    sockaddr_in address{};
  };
  enum PeerIndex { kDock, kVMap, kLauncher, kPeerCount };
  using Clock = std::chrono::steady_clock;

  // The lock of a socket shared by its poller and the requests of the tree nodes, held from a send
  // until its answer is in. A poller whose exchange met silence polls again at once; on a plain
  // mutex it would take the lock straight back and could keep a waiting request out for good. Here
  // a waiting request goes before the poller's next exchange, so it waits for one exchange at most.
  class SocketLock {
   public:
    // For a request (std::lock_guard): waits only for the exchange under way.
    void lock();
    // For the poller: waits as well while any request waits.
    void lock_for_poll();
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
    int waiting_requests_ = 0;
  };
  // Holds a SocketLock for one exchange of a poller.
  class PollTurn {
   public:
    explicit PollTurn(SocketLock& lock) : lock_(lock) { lock_.lock_for_poll(); }
    ~PollTurn() { lock_.unlock(); }
    PollTurn(const PollTurn&) = delete;
    PollTurn& operator=(const PollTurn&) = delete;

   private:
    SocketLock& lock_;
  };

  static int SocketInit(const sockaddr_in& local);
  // One datagram to the peer; false when it did not go out whole.
  bool SendTo(const Peer& peer, const SendDataStruct& data);
  // Waits until the deadline for a 12-byte datagram from the peer's own address and port whose
  // code is one of the two given (0 accepts any code); everything else is dropped on the way.
  bool ReceiveFrom(const Peer& peer, Clock::time_point deadline, SendDataStruct* out, uint32_t code = 0,
                   uint32_t other_code = 0);
  // Drops datagrams already queued (late answers to earlier exchanges) before a new request.
  static void Drain(int fd);
  // Send, then wait up to 1 s for the answer; the caller holds the peer's lock.
  bool Exchange(const Peer& peer, const SendDataStruct& request, SendDataStruct* answer, uint32_t code,
                uint32_t other_code = 0);
  uint32_t ChargeState();

  void PollChargeState();
  void PollVMapState();
  void PollLauncherState();

  TomlWorker* config_;
  DataWorker* store_;
  std::map<std::string, uint32_t> code_map_;   // name -> code sent
  std::map<std::string, uint32_t> state_map_;  // name -> value received
  Peer peers_[kPeerCount];
  SocketLock dock_lock_;      // from a send on the docking socket until its answer is in
  SocketLock launcher_lock_;  // the same for the launcher socket
};
