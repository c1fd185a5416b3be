#include "mission_server/operator/tcp_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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
  return busy_ <= 0;
}

void TcpSocket::ChangeBusy(int delta) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  busy_ = static_cast<int16_t>(busy_ + delta);
  // A broken connection is closed by the main loop once its last message is done: a fresh
  // registration reports the dead socket again.
  if (busy_ <= 0 && broken_) {
    std::lock_guard<std::mutex> event_lock(event_mutex_);
    epoller_->ModifyEvent(fd_, EPOLLIN | EPOLLOUT | EPOLLET, task_);
  }
}

void TcpSocket::CallReader() {
  std::lock_guard<std::mutex> lock(event_mutex_);
  SwitchToReading();
}

void TcpSocket::SwitchToReading() {
  // Input waiting since the switch to writing is reported at once; its wait starts now.
  last_progress_ = Clock::now();
  mode_ = Mode::kReading;
  epoller_->ModifyEvent(fd_, EPOLLIN | EPOLLET, task_);
}

void TcpSocket::CallWriter() {
  std::lock_guard<std::mutex> lock(event_mutex_);
  mode_ = Mode::kWriting;
  epoller_->ModifyEvent(fd_, EPOLLOUT | EPOLLET, task_);
}

void TcpSocket::CallHandler() { pool_->AddTask(new Task(&TcpSocket::HandleEverything, this, fd_)); }

void TcpSocket::QueueMessage(Common::DataInfo message) {
  // Counted before the task exists, so that the connection is never destroyed under it.
  ChangeBusy(+1);
  queues_->PushReadData(message);
  CallHandler();
}

void TcpSocket::HandleErrorBuffer() {
  Common::DataInfo message;
  message.length = static_cast<uint16_t>(sizeof kCannedRequest - 1);
  message.data.assign(kCannedRequest, sizeof kCannedRequest - 1);
  QueueMessage(std::move(message));
}

BT::NodeStatus TcpSocket::TaskExport() {
  CallWriter();
  return BT::NodeStatus::SUCCESS;
}

void TcpSocket::HandleSocketDisConnected() { handle_worker_->ExecTree("RobotStop"); }

bool TcpSocket::CanMatchAtLeastThreeTimes(const std::string& text, const std::string& pattern) {
  if (pattern.empty()) return false;
  size_t first = text.find(pattern);
  if (first == std::string::npos) return false;
  return text.find(pattern, first + pattern.size()) != std::string::npos;
}

void* TcpSocket::ServeEvent(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  if (self->broken_) {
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
  char block[kReadBlock];
  // Edge-triggered: everything waiting is read now, or no further report comes.
  for (;;) {
    ssize_t n = recv(self->fd_, block, sizeof block, 0);
    if (n > 0) {
      self->input_.append(block, static_cast<size_t>(n));
      self->last_progress_ = Clock::now();
      self->CutFrames();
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

void TcpSocket::CutFrames() {
  PackingWorker* packer = DoingWorker::packing_worker_;
  while (!input_.empty()) {
    const auto b0 = static_cast<unsigned char>(input_[0]);
    const bool sync_wrong = b0 != PackingWorker::kSync0 ||
                            (input_.size() >= 2 && static_cast<unsigned char>(input_[1]) != PackingWorker::kSync1);
    if (sync_wrong) {
      const unsigned b1 = input_.size() >= 2 ? static_cast<unsigned char>(input_[1]) : 0;
      logger_->error("协议头错误:%#02X%02X,fd=%d", b0, b1, fd_);
      SetProtocolError(2);
      input_.clear();
      ClearAllBuffer(this);
      HandleErrorBuffer();
      return;
    }
    if (input_.size() < PackingWorker::kHeadSize) return;
    Common::DataInfo message = packer->Unpacking(input_.data(), PackingWorker::kHeadSize);
    const size_t frame_size = PackingWorker::kHeadSize + message.length;
    if (input_.size() < frame_size) return;
    message.data = input_.substr(PackingWorker::kHeadSize, message.length);
    input_.erase(0, frame_size);
    logger_->debug("请求帧ID：%d,fd=%d", message.id, fd_);
    logger_->debug("fd=%d接收到的报文如下: \n%s", fd_, message.data.c_str());
    if (XMLWorker::ClaimsControl(message.data)) {
      Store()->UpdateData("Global", "TobeEmployerFd", int32_t(fd_));
      logger_->notice("有准雇主,加入申请,fd=%d", fd_);
    }
    SetProtocolError(0);
    QueueMessage(std::move(message));
  }
}

void TcpSocket::ClearAllBuffer(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  char block[1024];
  for (;;) {
    ssize_t n = recv(self->fd_, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // drained, closed or failed: the read path sees it next
  }
}

void TcpSocket::GiveUpPartialFrame() {
  if (input_.size() < PackingWorker::kHeadSize) {
    logger_->error("协议头不完整, 长度:%d,fd=%d", static_cast<int>(input_.size()), fd_);
    SetProtocolError(1);
  } else {
    Common::DataInfo head = DoingWorker::packing_worker_->Unpacking(input_.data(), PackingWorker::kHeadSize);
    logger_->warn("数据长度异常,接收量: %d / %d,fd=%d",
                  static_cast<int>(input_.size() - PackingWorker::kHeadSize), head.length, fd_);
    SetProtocolError(3);
  }
  input_.clear();
  HandleErrorBuffer();
}

bool TcpSocket::NextStallDeadline(Clock::time_point& deadline) {
  bool any = false;
  for (ClientConnection* client : CleanHandler::tcp_clients) {
    TcpSocket* connection = AsConnection(client);
    if (connection == nullptr || connection->input_.empty() || connection->broken_ ||
        connection->mode_ == Mode::kWriting)
      continue;
    Clock::time_point due = connection->last_progress_ + kStallTime;
    if (!any || due < deadline) deadline = due;
    any = true;
  }
  return any;
}

void TcpSocket::CheckStalls(Clock::time_point now) {
  for (ClientConnection* client : CleanHandler::tcp_clients) {
    TcpSocket* connection = AsConnection(client);
    if (connection == nullptr || connection->input_.empty() || connection->broken_ ||
        connection->mode_ == Mode::kWriting)
      continue;
    if (now - connection->last_progress_ >= kStallTime) connection->GiveUpPartialFrame();
  }
}

void* TcpSocket::WriteAll(void* connection) {
  auto* self = static_cast<TcpSocket*>(connection);
  for (;;) {
    if (self->sent_ == self->sending_.data.size()) {
      // The emptiness check and the switch back to reading are one step against TaskExport.
      std::lock_guard<std::mutex> lock(self->event_mutex_);
      self->sending_ = self->queues_->PopWriteData();
      self->sent_ = 0;
      if (self->sending_.data.empty()) {
        self->SwitchToReading();
        return nullptr;
      }
    }
    const std::string& data = self->sending_.data;
    ssize_t n = send(self->fd_, data.data() + self->sent_, data.size() - self->sent_, MSG_NOSIGNAL);
    if (n > 0) {
      self->sent_ += static_cast<size_t>(n);
      if (self->sent_ == data.size()) {
        self->logger_->debug("应答帧ID：%d,fd=%d", self->sending_.id, self->fd_);
        self->logger_->trace("应答帧=\n%s", self->sending_.text.c_str());
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket takes no more now: the rest goes when it reports writable again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
    const int error = errno;
    self->LogTransferError("发送数据", n == 0 ? -1 : -2, error);
    self->CloseStep();
    return nullptr;
  }
}

bool TcpSocket::CloseStep() {
  const bool first_failure = !broken_.exchange(true);
  if (first_failure && StoredInt("Global", "EmployerFd") == fd_) {
    Store()->UpdateData("Global", "Socket", int32_t{1});
    logger_->notice("因与雇主tcp连接异常,中止当前任务,雇主fd=%d", fd_);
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
  if (CleanHandler::run_loop) self->handle_worker_->ExecMainTree();
  self->ChangeBusy(-1);
  return nullptr;
}
