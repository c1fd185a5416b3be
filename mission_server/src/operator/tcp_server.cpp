#include "mission_server/operator/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "mission_server/bridge/module_listener.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/core/epoller.h"
#include "mission_server/operator/extra_action.h"
#include "mission_server/operator/handle_worker.h"
#include "mission_server/core/pthread_pool.h"
#include "mission_server/operator/tcp_socket.h"
#include "mission_server/core/toml_worker.h"
#include "shared/net_address.h"
#include "shared/socket_helpers.h"

namespace {

constexpr int kPoolMin = 10;
constexpr int kPoolMax = 30;
constexpr int kEpollSizeHint = 100;
constexpr int kBacklog = 10;

void AddFdFlags(int fd, int fd_flags, int status_flags) {
  if (fd_flags) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | fd_flags);
  if (status_flags) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | status_flags);
}

}  // namespace

TcpServer::TcpServer(const char* robot_model) {
  logger_ = new ZtLogger("Socket");
  pool_ = new PthreadPool(kPoolMin, kPoolMax);
  epoller_ = new Epoller(kEpollSizeHint);
  toml_worker_ = new TomlWorker(robot_model);
  data_worker_ = new DataWorker(toml_worker_);
  doing_worker_ = new DoingWorker(toml_worker_, data_worker_);
  // The tree files are read once, here; every connection builds its trees from that text, and a
  // text that cannot be built is found now, before any service thread starts and before the
  // server listens.
  const std::string tree_failure = HandleWorker::CheckTrees();
  if (!tree_failure.empty()) {
    logger_->fatal("行为树文件无法构建(%s): %s", HandleWorker::TreeDirectory().c_str(), tree_failure.c_str());
    fprintf(stderr, "mission_server: the behaviour trees in %s cannot be built: %s\n",
            HandleWorker::TreeDirectory().c_str(), tree_failure.c_str());
    exit(1);
  }
  module_listener_ = new ModuleListener(data_worker_);
  extra_action_ = new ExtraAction();

  // Address and port were checked when the configuration set was loaded.
  const std::string host_ip = toml_worker_->RequireString(TomlWorker::Doc::kConfig, {"HOST_IP"});
  const int64_t host_port = toml_worker_->RequireInteger(TomlWorker::Doc::kConfig, {"HOST_PORT"});

  listen_fd_ = Socket(AF_INET, SOCK_STREAM, 0);
  int reuse = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  std::string why;
  if (!nimb::BindIpv4(listen_fd_, host_ip, host_port, &why)) {
    fprintf(stderr, "bind error: %s\n", why.c_str());
    exit(1);
  }
  // Non-blocking, so that a client gone between the readiness report and the accept cannot stall
  // the main loop.
  AddFdFlags(listen_fd_, FD_CLOEXEC, O_NONBLOCK);
  Listen(listen_fd_, kBacklog);
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);

  logger_->info("\n-------------------------- Go Go GO, Mission Server --------------------------");
  logger_->info("mission_server version : %s", kVersion);
  logger_->info("IP: %s", host_ip.c_str());
  logger_->info("PORT: %d", static_cast<int>(static_cast<uint16_t>(host_port)));

  accept_task_ = new Task(&TcpServer::NewConnect, this, listen_fd_);
  epoller_->AddEvent(listen_fd_, EPOLLIN, accept_task_);
}

TcpServer::~TcpServer() {
  Close(listen_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
  delete extra_action_;
  delete module_listener_;
  delete doing_worker_;
  delete data_worker_;
  delete toml_worker_;
  delete pool_;
  delete epoller_;
  delete accept_task_;
  logger_->notice("Mission Server 程序结束了");
  delete logger_;
}

void TcpServer::Start() {
  epoll_event* events = epoller_->GetEpollEvent();
  while (CleanHandler::run_loop) {
    // Left-over input and partial frames shorten the wait.
    bool shortened = false;
    const int timeout_ms = TcpSocket::NextWaitMs(Epoller::kWaitMs, &shortened);
    const int count = epoller_->Wait(timeout_ms);
    if (count > 0) {
      for (int i = 0; i < count; ++i) {
        auto* task = static_cast<Task*>(events[i].data.ptr);
        if (task != nullptr && task->function != nullptr) task->function(task->arg);
      }
    } else if (!(count == 0 && shortened)) {
      logger_->warn("监听超时,10秒");
    }
    TcpSocket::ServeBacklog(TcpSocket::Clock::now());
  }
}

int TcpServer::AcceptOne(sockaddr_in* peer) {
  socklen_t length = sizeof *peer;
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  switch (error) {
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return -1;
    case EMFILE:
    case ENFILE:
      logger_->error("接受新连接失败(%d:%s), 拒绝该连接", error, strerror(error));
      // Free the spare descriptor for a moment to take the client off the queue and close it.
      if (spare_fd_ >= 0) {
        close(spare_fd_);
        int refused = accept(listen_fd_, nullptr, nullptr);
        if (refused >= 0) close(refused);
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      return -1;
    case ENOBUFS:
    case ENOMEM:
      logger_->error("接受新连接失败(%d:%s), 稍后重试", error, strerror(error));
      return -1;
    default:
      perr_exit("accept error");
  }
}

void* TcpServer::NewConnect(void* server) {
  auto* self = static_cast<TcpServer*>(server);
  sockaddr_in peer{};
  const int fd = self->AcceptOne(&peer);
  if (fd < 0) return nullptr;
  // Replies are written one frame at a time: without this a reply's tail can wait for the peer's
  // delayed acknowledgement.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  TcpSocket* connection = nullptr;
  try {
    connection = new TcpSocket(fd, self->epoller_, self->pool_, self->logger_, self->doing_worker_);
  } catch (const std::exception& e) {
    // Never serve a connection without trees.
    self->logger_->error("新连接的行为树无法构建, 关闭连接,fd=%d: %s", fd, e.what());
    Close(fd);
    return nullptr;
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  self->logger_->info("新连接：fd=%d,ip=%s,port=%d", fd, ip, ntohs(peer.sin_port));
  CleanHandler::SaveClient(connection);
  return nullptr;
}
