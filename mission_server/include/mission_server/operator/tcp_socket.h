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

  // Registers the descriptor (edge-triggered reads) and builds the connection's trees; throws
  // std::exception when the trees cannot be built (the caller then closes the descriptor).
  TcpSocket(int fd, Epoller* epoller, PthreadPool* pool, ZtLogger* logger, DoingWorker* doing);
  ~TcpSocket() override;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool EverythingIsDone() override;
  void CallReader();
  void CallWriter();
  void CallHandler();
  void HandleErrorBuffer();
  BT::NodeStatus TaskExport();
  void HandleSocketDisConnected();

  static void* ReadAll(void* connection);
  static void* WriteAll(void* connection);
  static void ClearAllBuffer(void* connection);
  static void* HandleEverything(void* connection);
  static bool CanMatchAtLeastThreeTimes(const std::string& text, const std::string& pattern);

  // The earliest moment at which a live connection's partial frame counts as cut short.
  static bool NextStallDeadline(Clock::time_point& deadline);
  // Gives up the partial frames of every live connection that made no progress for kStallTime.
  static void CheckStalls(Clock::time_point now);

  int fd() const { return fd_; }

 private:
  enum class Mode { kReading, kWriting };
  // The event loop's entry for this connection: reads or writes as the mode says.
  static void* ServeEvent(void* connection);
  // Takes the complete frames off the input; false when the connection was destroyed.
  void CutFrames();
  void QueueMessage(Common::DataInfo message);
  // A partial frame without progress: short head (1) or short body (3).
  void GiveUpPartialFrame();
  // Closes and destroys the connection when nothing is in progress; true when destroyed.
  bool CloseStep();
  void ChangeBusy(int delta);
  // Mode and registration back to reading; called under the event mutex on the main thread.
  void SwitchToReading();
  void LogTransferError(const char* what, ssize_t result, int error);

  Epoller* epoller_;
  PthreadPool* pool_;
  ZtLogger* logger_;
  DoingWorker* doing_;
  int16_t busy_ = 0;
  int fd_;
  Task* task_ = nullptr;
  HandleWorker* handle_worker_ = nullptr;
  std::mutex event_mutex_;
  std::mutex count_mutex_;
  ReadAndWriteQueue* queues_ = nullptr;

  std::atomic<Mode> mode_{Mode::kReading};
  std::atomic<bool> broken_{false};  // a read or write failed; closed once nothing is in progress
  std::string input_;          // received bytes of frames not yet complete
  Clock::time_point last_progress_;
  Common::DataInfo sending_;   // the reply being written
  size_t sent_ = 0;            // bytes of sending_.data already written
};
