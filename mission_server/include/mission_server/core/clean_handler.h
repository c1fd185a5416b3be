// Process-wide life cycle of the mission server: the stop flag every long-running loop tests, the
// registry of live operator connections, and the signal handling.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>

#include "shared/zt_logger.h"

// What the connection registry needs of a live operator connection. `TcpSocket` derives from it;
// the registry owns its connections and destroys them through this base.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // True when no message of the connection is queued or running.
  virtual bool EverythingIsDone() = 0;
};

// One signal's texts.
struct SignalHintType {
  const char* name;
  const char* chinese;  // written into the log line
  const char* english;  // kept in the table, not printed
};

class CleanHandler {
 public:
  // True from program load until the first SIGTERM; never set back.
  static std::atomic<bool> run_loop;
  // Every live operator connection, ordered by address; used by the main thread only.
  static std::set<ClientConnection*> tcp_clients;

  // Starts the thread that logs caught signals, then installs the handler for the 27 caught
  // signals (empty mask, SA_RESTART). Call once, early in main, before other threads exist.
  static void InitSignal();

  static void SaveClient(ClientConnection* client);
  // Waits (1 ms polls, until the deadline: at most kDeleteWaitMs from now when none is given) until
  // the connection reports nothing in progress, then removes and destroys it. A connection still
  // busy at the deadline leaves the set undestroyed and is counted in abandoned_clients. A
  // connection that is not in the set is left alone.
  static void DeleteClient(ClientConnection* client);
  static void DeleteClient(ClientConnection* client, std::chrono::steady_clock::time_point deadline);
  static constexpr int kDeleteWaitMs = 10000;
  // Connections given up by DeleteClient: their trees may still run, so the objects they use must
  // stay alive until the process ends.
  static std::atomic<int> abandoned_clients;
  // Deletes every connection present at entry, lowest address first, all within one limit.
  static void CleanClients(int limit_ms = kDeleteWaitMs);
};

// The signal handler. It takes no lock and allocates nothing: it clears run_loop on SIGTERM,
// records the signal with its stack frames and waits (at most 3 s) until the signal thread started
// by InitSignal has logged it; then it returns (SIGTERM, SIGPIPE) or restores the default action
// and raises the signal again.
void HandleSigterm(int signal_number, siginfo_t* info, void* context);

// Looks the signal number up in the text table; false (out untouched) for an unknown number.
bool PickSignalHint(int signal_number, SignalHintType& out);

// The signal numbers that InitSignal installs the handler for.
const int* CaughtSignals(int* count);
