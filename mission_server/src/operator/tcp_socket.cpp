#include "mission_server/operator/tcp_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "mission_server/core/data_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/core/epoller.h"
#include "mission_server/operator/handle_worker.h"
#include "mission_server/operator/packing_worker.h"
#include "mission_server/operator/xml_worker.h"
#include "shared/socket_helpers.h"

namespace {

// Stands in for a frame that could not be read, so that the operator still gets an answer.
const char kCannedRequest[] =
    "\n    <?xml version='1.0' encoding='utf-8'?>\n    <PatrolDevice>\n        <Type>0</Type>\n"
    "        <Command>0</Command>\n        <Time>0000-00-00 00:00:00</Time>\n        <Items/>\n"
    "    </PatrolDevice>\n    ";

constexpr size_t kReadBlock = 65536;

DataWorker* Store() { return DoingWorker::data_worker_; }

int StoredInt(const char* group, const char* key) {
  DataValue value = Store()->GetData(group, key);
  return value.tag == DataValue::kInteger ? value.i : -1;
}

void SetProtocolError(int code) { Store()->UpdateData("ProtocolError", "ErrorCode", int32_t(code)); }

TcpSocket* AsConnection(ClientConnection* client) { return dynamic_cast<TcpSocket*>(client); }

}  // namespace

TcpSocket::TcpSocket(int fd, Epoller* epoller, PthreadPool* pool, ZtLogger* logger, DoingWorker* doing)
    : epoller_(epoller), pool_(pool), logger_(logger), doing_(doing), fd_(fd) {
  queues_ = new ReadAndWriteQueue();
  try {
    handle_worker_ = new HandleWorker(queues_);
    handle_worker_->factory()->registerSimpleAction("TaskExport", [this] { return TaskExport(); });
    handle_worker_->InitMainTrees(HandleWorker::kTreesPerConnection);
  } catch (...) {
    delete handle_worker_;
    delete queues_;
    throw;
  }
  task_ = new Task(&TcpSocket::ServeEvent, this, fd_);
  Epoller::SetNonBlock(fd_);
  epoller_->AddEvent(fd_, EPOLLIN | EPOLLET, task_);
  Store()->CompareAndUpdate("Global", "Socket", 0, 2);  // a lost mark stays for the task's watch
}

TcpSocket::~TcpSocket() {
  logger_->warn("清理连接,该链接的所有资源被清理,fd=%d", fd_);
  // The descriptor number is free for the next connection from here: it must not inherit a claim.
  if (StoredInt("Global", "EmployerFd") == fd_) Store()->UpdateData("Global", "EmployerFd", int32_t{-1});
  if (StoredInt("Global", "TobeEmployerFd") == fd_) Store()->UpdateData("Global", "TobeEmployerFd", int32_t{-1});
  if (fd_ > 0) Close(fd_);  // closing also ends the descriptor's registration
  delete task_;
  delete handle_worker_;
  delete queues_;
}

bool TcpSocket::EverythingIsDone() {
  std::lock_guard<std::mutex> lock(count_mutex_);
  return busy_ == 0;
}

void TcpSocket::ChangeBusy(int delta) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  busy_ += delta;
  // The main loop is woken: to close a broken connection once its last message is done, or to
  // read again once the messages in flight have drained.
  const bool resume = delta < 0 && ResumeIfDrainedLocked();
  if ((busy_ == 0 && broken_) || resume) {
    std::lock_guard<std::mutex> event_lock(event_mutex_);
    PokeLocked();
  }
}

bool TcpSocket::RoomForMessage() {
  std::lock_guard<std::mutex> lock(count_mutex_);
  if (busy_ + queues_->GetWriteQueueSize() < kMaxInFlight) return true;
  paused_ = true;
  return false;
}

bool TcpSocket::ResumeIfDrainedLocked() {
  if (!paused_ || busy_ + queues_->GetWriteQueueSize() > kResumeInFlight) return false;
  paused_ = false;
  return true;
}

bool TcpSocket::Paused() {
  std::lock_guard<std::mutex> lock(count_mutex_);
  return paused_;
}

void TcpSocket::PokeLocked() {
  poked_ = true;
  epoller_->ModifyEvent(fd_, EPOLLIN | EPOLLOUT | EPOLLET, task_);
}

void TcpSocket::CallReader() {
  std::lock_guard<std::mutex> lock(event_mutex_);
  SwitchToReading();
}

void TcpSocket::SwitchToReading() {
  // Input waiting since the switch to writing is reported at once; its wait starts now.
  last_progress_ = Clock::now();
  mode_ = Mode::kReading;
  poked_ = false;
  epoller_->ModifyEvent(fd_, EPOLLIN | EPOLLET, task_);
}

void TcpSocket::CallWriter() {
  std::lock_guard<std::mutex> lock(event_mutex_);
  mode_ = Mode::kWriting;
  poked_ = false;
  epoller_->ModifyEvent(fd_, EPOLLOUT | EPOLLET, task_);
}

void TcpSocket::CallHandler() { pool_->AddTask(new Task(&TcpSocket::HandleEverything, this, fd_)); }

void TcpSocket::QueueMessage(Common::DataInfo message) {
  // Counted before the task exists, so that the connection is never destroyed under it.
  ChangeBusy(+1);
  queues_->PushReadData(message);
  // A message without a free tree waits in the queue and holds no worker.
  if (handle_worker_->Admit()) CallHandler();
}

void TcpSocket::HandleErrorBuffer(int frame_error) {
  Common::DataInfo message;
  message.length = static_cast<uint16_t>(sizeof kCannedRequest - 1);
  message.data.assign(kCannedRequest, sizeof kCannedRequest - 1);
  message.frame_error = frame_error;
  QueueMessage(std::move(message));
}

BT::NodeStatus TcpSocket::TaskExport() {
  // The replies leave from this thread while the socket takes them; what it does not take waits
  // for the main loop's write path.
  if (SendReplies(false) == Sent::kAll) ResumeAfterReplies();
  return BT::NodeStatus::SUCCESS;
}

void TcpSocket::ResumeAfterReplies() {
  std::lock_guard<std::mutex> lock(count_mutex_);
  if (ResumeIfDrainedLocked()) {
    std::lock_guard<std::mutex> event_lock(event_mutex_);
    PokeLocked();
  }
}

void TcpSocket::HandleSocketDisConnected() { handle_worker_->ExecTree("RobotStop"); }

// The stop runs on a pool thread so the main loop does not wait for it; it counts as a message in
// flight, so the connection (its factory builds the tree) outlives it and closes once it is done.
void TcpSocket::StopTheRobot() {
  if (!CleanHandler::run_loop) return;
  ChangeBusy(+1);
  pool_->AddTask(new Task(&TcpSocket::RunRobotStop, this, fd_));
}

void* TcpSocket::RunRobotStop(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  self->HandleSocketDisConnected();
  self->ChangeBusy(-1);
  return nullptr;
}

bool TcpSocket::CanMatchAtLeastThreeTimes(const std::string& text, const std::string& pattern) {
  if (pattern.empty()) return false;
  size_t first = text.find(pattern);
  if (first == std::string::npos) return false;
  return text.find(pattern, first + pattern.size()) != std::string::npos;
}

void* TcpSocket::ServeEvent(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  {
    // A wake-up from another thread is served now: the registration goes back to the mode's.
    std::lock_guard<std::mutex> lock(self->event_mutex_);
    if (self->poked_) {
      self->poked_ = false;
      self->epoller_->ModifyEvent(self->fd_, (self->mode_ == Mode::kWriting ? EPOLLOUT : EPOLLIN) | EPOLLET,
                                  self->task_);
    }
  }
  if (self->broken_ || self->write_failed_) {
    self->CloseStep();
    return nullptr;
  }
  return self->mode_ == Mode::kWriting ? WriteAll(connection) : ReadAll(connection);
}

void TcpSocket::LogTransferError(const char* what, ssize_t result, int error) {
  if (result == -1) {
    logger_->error("%s为空, 可能是远端关闭, 尝试关闭链接,fd=%d", what, fd_);
  } else {
    logger_->error("%s失败,异常(%d:%s), 尝试关闭链接,fd=%d", what, error, strerror(error), fd_);
  }
}

void* TcpSocket::ReadAll(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  self->more_input_ = false;
  if (self->held_back_) {
    // A partial frame kept while reading was paused: its wait starts now.
    self->held_back_ = false;
    self->last_progress_ = Clock::now();
  }
  size_t budget = kReadBudget;
  char block[kReadBlock];
  // Edge-triggered: everything waiting is read now, or no further report comes; what the budget
  // or the bound leaves is served by a later turn (ServeBacklog, or the resume's wake-up).
  for (;;) {
    if (self->discarding_) {
      if (!self->ClearAllBuffer(&budget)) {
        self->more_input_ = true;
        return nullptr;
      }
      self->discarding_ = false;
    }
    if (!self->CutFrames()) {
      if (self->discarding_) continue;
      return nullptr;  // paused until the messages in flight drain
    }
    if (budget == 0) {
      self->more_input_ = true;
      return nullptr;
    }
    ssize_t n = recv(self->fd_, block, std::min(sizeof block, budget), 0);
    if (n > 0) {
      budget -= static_cast<size_t>(n);
      self->input_.append(block, static_cast<size_t>(n));
      self->last_progress_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
    const int error = errno;
    const bool in_body = self->input_.size() >= PackingWorker::kHeadSize;
    self->LogTransferError(in_body ? "读数据体" : "读数据头", n == 0 ? -1 : -2, error);
    self->CloseStep();
    return nullptr;
  }
}

bool TcpSocket::CutFrames() {
  PackingWorker* packer = DoingWorker::packing_worker_;
  size_t used = 0;  // bytes of input_ taken; erased once at the end
  bool go_on = true;
  while (used < input_.size()) {
    const char* rest = input_.data() + used;
    const size_t left = input_.size() - used;
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const bool sync_wrong =
        b0 != PackingWorker::kSync0 || (left >= 2 && static_cast<unsigned char>(rest[1]) != PackingWorker::kSync1);
    if (sync_wrong) {
      const unsigned b1 = left >= 2 ? static_cast<unsigned char>(rest[1]) : 0;
      logger_->error("协议头错误:%#02X%02X,fd=%d", b0, b1, fd_);
      SetProtocolError(2);
      used = input_.size();
      discarding_ = true;  // the read path drains what waits, a budget at a time
      HandleErrorBuffer(2);
      go_on = false;
      break;
    }
    if (left < PackingWorker::kHeadSize) break;
    Common::DataInfo message = packer->Unpacking(rest, PackingWorker::kHeadSize);
    const size_t frame_size = PackingWorker::kHeadSize + message.length;
    if (left < frame_size) break;
    if (!RoomForMessage()) {
      held_back_ = true;
      go_on = false;
      break;
    }
    message.data.assign(rest + PackingWorker::kHeadSize, message.length);
    used += frame_size;
    logger_->debug("请求帧ID：%d,fd=%d", message.id, fd_);
    logger_->debug("fd=%d接收到的报文如下: \n%s", fd_, message.data.c_str());
    if (XMLWorker::ClaimsControl(message.data)) {
      Store()->UpdateData("Global", "TobeEmployerFd", int32_t(fd_));
      logger_->notice("有准雇主,加入申请,fd=%d", fd_);
    }
    SetProtocolError(0);
    QueueMessage(std::move(message));
  }
  input_.erase(0, used);
  return go_on;
}

bool TcpSocket::ClearAllBuffer(size_t* budget) {
  char block[1024];
  while (*budget > 0) {
    ssize_t n = recv(fd_, block, std::min(sizeof block, *budget), 0);
    if (n > 0) {
      *budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return true;  // drained, closed or failed: the read path sees it next
  }
  return false;
}

void TcpSocket::GiveUpPartialFrame() {
  if (input_.size() < PackingWorker::kHeadSize) {
    logger_->error("协议头不完整, 长度:%d,fd=%d", static_cast<int>(input_.size()), fd_);
    SetProtocolError(1);
    input_.clear();
    HandleErrorBuffer(1);
  } else {
    Common::DataInfo head = DoingWorker::packing_worker_->Unpacking(input_.data(), PackingWorker::kHeadSize);
    logger_->warn("数据长度异常,接收量: %d / %d,fd=%d",
                  static_cast<int>(input_.size() - PackingWorker::kHeadSize), head.length, fd_);
    SetProtocolError(3);
    input_.clear();
    HandleErrorBuffer(3);
  }
}

void TcpSocket::MessageDone(void* connection) { static_cast<TcpSocket*>(connection)->ChangeBusy(-1); }

// A partial frame counts against the peer only while this side is ready to read it.
bool TcpSocket::StallCounts() {
  return !input_.empty() && !broken_ && !discarding_ && mode_ == Mode::kReading && !Paused();
}

int TcpSocket::NextWaitMs(int longest, bool* shortened) {
  *shortened = false;
  bool any = false;
  Clock::time_point deadline;
  for (ClientConnection* client : CleanHandler::tcp_clients) {
    TcpSocket* connection = AsConnection(client);
    if (connection == nullptr) continue;
    if (connection->more_input_ && !connection->broken_ && connection->mode_ == Mode::kReading) {
      *shortened = true;
      return 0;
    }
    if (!connection->StallCounts()) continue;
    Clock::time_point due = connection->last_progress_.load() + kStallTime;
    if (!any || due < deadline) deadline = due;
    any = true;
  }
  if (!any) return longest;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
  left = std::max<long long>(0, left);
  if (left >= longest) return longest;
  *shortened = true;
  return static_cast<int>(left);
}

void TcpSocket::ServeBacklog(Clock::time_point now) {
  // Serving may destroy a connection: walk a copy and skip those gone meanwhile.
  const std::vector<ClientConnection*> clients(CleanHandler::tcp_clients.begin(), CleanHandler::tcp_clients.end());
  for (ClientConnection* client : clients) {
    TcpSocket* connection = AsConnection(client);
    if (connection == nullptr || CleanHandler::tcp_clients.count(client) == 0) continue;
    if (connection->more_input_ && !connection->broken_ && connection->mode_ == Mode::kReading)
      ReadAll(connection);
  }
  for (ClientConnection* client : CleanHandler::tcp_clients) {
    TcpSocket* connection = AsConnection(client);
    if (connection != nullptr && connection->StallCounts() && now - connection->last_progress_.load() >= kStallTime)
      connection->GiveUpPartialFrame();
  }
}

void* TcpSocket::WriteAll(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  const Sent sent = self->SendReplies(true);
  if (sent == Sent::kFailed) {
    self->CloseStep();
    return nullptr;
  }
  if (sent == Sent::kBlocked) return nullptr;
  // Written replies leave the count in flight, and input held back while writing or at the bound
  // is still unread: go on reading unless the bound holds.
  bool paused;
  {
    std::lock_guard<std::mutex> lock(self->count_mutex_);
    self->ResumeIfDrainedLocked();
    paused = self->paused_;
  }
  return paused ? nullptr : ReadAll(connection);
}

TcpSocket::Sent TcpSocket::SendReplies(bool main_thread) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (broken_ || write_failed_) return Sent::kFailed;
  // A full socket is the main loop's: it goes on once the socket reports writable.
  if (!main_thread && mode_ == Mode::kWriting) return Sent::kBlocked;
  for (;;) {
    if (sent_ == sending_.data.size()) {
      // The emptiness check and the switch back to reading are one step against other exports:
      // a reply queued after it is sent by its own export.
      sending_ = queues_->PopWriteData();
      sent_ = 0;
      if (sending_.data.empty()) {
        if (mode_ == Mode::kWriting) CallReader();
        return Sent::kAll;
      }
    }
    const std::string& data = sending_.data;
    ssize_t n = send(fd_, data.data() + sent_, data.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      if (sent_ == data.size()) {
        logger_->debug("应答帧ID：%d,fd=%d", sending_.id, fd_);
        logger_->trace("应答帧=\n%s", sending_.text.c_str());
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (mode_ != Mode::kWriting) CallWriter();
      return Sent::kBlocked;
    }
    const int error = errno;
    LogTransferError("发送数据", n == 0 ? -1 : -2, error);
    if (!main_thread) {
      // Closing is the main loop's: wake it.
      write_failed_ = true;
      std::lock_guard<std::mutex> event_lock(event_mutex_);
      PokeLocked();
    }
    return Sent::kFailed;
  }
}

bool TcpSocket::CloseStep() {
  const bool first_failure = !broken_.exchange(true);
  if (first_failure && StoredInt("Global", "EmployerFd") == fd_) {
    Store()->UpdateData("Global", "Socket", int32_t{1});
    logger_->notice("因与雇主tcp连接异常,中止当前任务,雇主fd=%d", fd_);
    StopTheRobot();
  }
  if (!EverythingIsDone()) {
    logger_->notice("因该链接的任务还有在进行,尝试关闭链接失败,fd=%d", fd_);
    return false;
  }
  epoller_->DeleteEvent(fd_, 0, nullptr);
  logger_->notice("该链接已关闭,fd=%d", fd_);
  CleanHandler::DeleteClient(this);
  return true;
}

void* TcpSocket::HandleEverything(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  // Runs the message on the tree Admit reserved, and the messages that wait meanwhile after it;
  // each one's end lowers the count, the last one as the last touch of the connection.
  self->handle_worker_->RunReserved(&TcpSocket::MessageDone, self);
  return nullptr;
}
