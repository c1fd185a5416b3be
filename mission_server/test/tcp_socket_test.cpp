// A connection's read path over a real socket pair, driven the way the main loop drives it.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/epoller.h"
#include "mission_server/core/pthread_pool.h"
#include "mission_server/operator/handle_worker.h"
#include "mission_server/operator/tcp_socket.h"
#include "registry_fixture.h"

namespace {

int Waiting(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleWorker::LoadTrees(MS_XML_DIR);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Room for more junk than one turn reads (root may exceed the system's limit).
    const int room = 4 << 20;
    if (setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    connection_ = new TcpSocket(fds_[0], &epoller_, &pool_, &logger_, conf_.registry.get());
    CleanHandler::SaveClient(connection_);
  }
  void TearDown() override {
    CleanHandler::DeleteClient(connection_);  // once its messages are done; closes fds_[0]
    close(fds_[1]);
  }
  // One pass of the main loop without waiting: ready events, then the left-over input.
  void Turn() {
    const int count = epoller_.Wait(0);
    for (int i = 0; i < count; ++i) {
      auto* task = static_cast<Task*>(epoller_.GetEpollEvent()[i].data.ptr);
      task->function(task->arg);
    }
    TcpSocket::ServeBacklog(TcpSocket::Clock::now());
  }
  // Writes junk (a wrong sync byte first) until the socket takes no more; the bytes written.
  size_t FillWithJunk() {
    const std::string junk(65536, 'A');
    size_t written = 0;
    for (;;) {
      ssize_t n = send(fds_[1], junk.data(), junk.size(), MSG_DONTWAIT);
      if (n <= 0) return written;
      written += static_cast<size_t>(n);
    }
  }

  RegistryConf conf_;
  Epoller epoller_{100};
  PthreadPool pool_{2, 4};
  ZtLogger logger_{"Socket"};
  int fds_[2] = {-1, -1};
  TcpSocket* connection_ = nullptr;
};

TEST_F(TcpSocketTest, JunkIsDiscardedOneBudgetPerTurnAndTheLoopComesBack) {
  const size_t written = FillWithJunk();
  ASSERT_GT(written, 2 * TcpSocket::kReadBudget) << "the socket pair holds too little for this test";
  TcpSocket::ReadAll(connection_);
  // One turn took its budget and left the rest: the loop's next wait does not block.
  EXPECT_EQ(static_cast<size_t>(Waiting(fds_[0])), written - TcpSocket::kReadBudget);
  bool shortened = false;
  EXPECT_EQ(TcpSocket::NextWaitMs(Epoller::kWaitMs, &shortened), 0);
  EXPECT_TRUE(shortened);
  // Later turns of the loop discard the rest, a budget at a time (the canned request's reply is
  // written meanwhile).
  size_t turns = 0;
  while (Waiting(fds_[0]) > 0 && turns < 4 * written / TcpSocket::kReadBudget) {
    Turn();
    ++turns;
  }
  EXPECT_EQ(Waiting(fds_[0]), 0);
  EXPECT_EQ(TcpSocket::NextWaitMs(Epoller::kWaitMs, &shortened), Epoller::kWaitMs);
  EXPECT_FALSE(shortened);
  EXPECT_EQ(conf_.store->GetData("ProtocolError", "ErrorCode").i, 2);
}

}  // namespace
