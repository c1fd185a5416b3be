// One accepted operator connection: cuts the byte stream into frames, queues each message and
// hands one pool task per message to the pool, and writes the replies its trees queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "bt_engine/bt_factory.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/pthread_pool.h"
#include "shared/zt_logger.h"

class Epoller;
class DoingWorker;
class HandleWorker;

class TcpSocket : public ClientConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // A frame that makes no progress for this long counts as cut short.
  static constexpr std::chrono::milliseconds kStallTime{1000};
  // Messages in flight (queued, running, or a reply not yet written): reading stops at the first
  // bound and resumes once the count has fallen to the second.
  static constexpr int kMaxInFlight = 64;
  static constexpr int kResumeInFlight = kMaxInFlight / 2;
  // Bytes read or discarded per turn of the main loop, so that every connection gets its turn.
  static constexpr size_t kReadBudget = 256 * 1024;

  // Registers the descriptor (edge-triggered reads) and builds the connection's trees; throws
  // std::exception when the trees cannot be built (the caller then closes the descriptor).
  TcpSocket(int fd, Epoller* epoller, PthreadPool* pool, ZtLogger* logger, DoingWorker* doing);
  ~TcpSocket() override;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // True when no message is queued or running (a negative count, a fault, is never idle).
  bool EverythingIsDone() override;
  void CallReader();
  void CallWriter();
  void CallHandler();
  // Queues the canned request in place of a frame that could not be read, with the frame's code.
  void HandleErrorBuffer(int frame_error);
  BT::NodeStatus TaskExport();
  void HandleSocketDisConnected();

  static void* ReadAll(void* connection);
  static void* WriteAll(void* connection);
  static void* HandleEverything(void* connection);
  static bool CanMatchAtLeastThreeTimes(const std::string& text, const std::string& pattern);

  // The main loop's wait: `longest`, shortened to 0 while a connection has input left over from
  // its last turn, or to the moment a partial frame counts as cut short. *shortened tells.
  static int NextWaitMs(int longest, bool* shortened);
  // After each wait: the left-over input of every connection, then the partial frames that made
  // no progress for kStallTime.
  static void ServeBacklog(Clock::time_point now);

  int fd() const { return fd_; }

 private:
  enum class Mode { kReading, kWriting };
  enum class Sent { kAll, kBlocked, kFailed };
  // The event loop's entry for this connection: reads or writes as the mode says.
  static void* ServeEvent(void* connection);
  static void MessageDone(void* connection);
  void StopTheRobot();
  static void* RunRobotStop(void* connection);
  // Takes the complete frames off the input; false when reading must stop for now (the bound is
  // reached) or a wrong sync switched to discarding.
  bool CutFrames();
  // Reads and drops waiting input, within *budget; true once nothing more waits.
  bool ClearAllBuffer(size_t* budget);
  void QueueMessage(Common::DataInfo message);
  // False, and reading paused, while kMaxInFlight messages are in flight.
  bool RoomForMessage();
  // Unpauses once the count has fallen to kResumeInFlight; true when it did. Under count_mutex_.
  bool ResumeIfDrainedLocked();
  bool Paused();
  // A partial frame without progress: short head (1) or short body (3).
  void GiveUpPartialFrame();
  bool StallCounts();
  // Closes and destroys the connection when nothing is in progress; true when destroyed.
  bool CloseStep();
  void ChangeBusy(int delta);
  // Wakes the main loop for this connection from another thread: the registration reports the
  // socket writable once. Under event_mutex_.
  void PokeLocked();
  // Mode and registration back to reading; called under the event mutex on the main thread.
  void SwitchToReading();
  void LogTransferError(const char* what, ssize_t result, int error);
  // Writes the queued replies while the socket takes them (any thread, under write_mutex_). A
  // socket that takes no more switches to writing (kBlocked); a pool thread leaves a full socket
  // to the main loop. A failed write on a pool thread marks write_failed_ and wakes the main loop,
  // which closes the connection.
  Sent SendReplies(bool main_thread);
  // Replies gone: reading may go on (wakes the main loop when it unpauses).
  void ResumeAfterReplies();

  Epoller* epoller_;
  PthreadPool* pool_;
  ZtLogger* logger_;
  DoingWorker* doing_;
  int busy_ = 0;  // messages queued or running, under count_mutex_
  int fd_;
  Task* task_ = nullptr;
  HandleWorker* handle_worker_ = nullptr;
  std::mutex event_mutex_;
  std::mutex count_mutex_;  // taken after write_mutex_, before event_mutex_
  std::mutex write_mutex_;  // the reply being written and the socket's output
  ReadAndWriteQueue* queues_ = nullptr;

  std::atomic<Mode> mode_{Mode::kReading};
  std::atomic<bool> broken_{false};  // a read or write failed; closed once nothing is in progress
  std::atomic<bool> write_failed_{false};  // a pool thread's write failed; the main loop closes
  bool paused_ = false;              // reading stopped at kMaxInFlight, under count_mutex_
  bool poked_ = false;               // the registration reports writable for a wake-up, under event_mutex_
  // Main thread only:
  bool more_input_ = false;    // the read budget ran out: more input may wait
  bool discarding_ = false;    // dropping input after a wrong sync until none waits
  bool held_back_ = false;     // input was left unread at the bound
  std::string input_;          // received bytes of frames not yet queued
  // When input_ last grew; also set by a switch back to reading, on any thread.
  std::atomic<Clock::time_point> last_progress_{Clock::time_point{}};
  // Under write_mutex_:
  Common::DataInfo sending_;   // the reply being written
  size_t sent_ = 0;            // bytes of sending_.data already written
};
