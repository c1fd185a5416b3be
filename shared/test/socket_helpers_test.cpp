// The mission server's socket helpers on real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "shared/socket_helpers.h"
#include "socket_pair.h"

namespace {

// Uses the steady clock, so an adjustment of the system time during a test cannot distort the
// measured wait.
double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(Readn, ShortCountAfterAboutOneSecondWithoutProgress) {
  Pair p(true);
  // Ten of the sixteen requested bytes arrive and the peer stays open, so only the lack of
  // progress can end the read.
  ASSERT_EQ(write(p.b, "0123456789", 10), 10);
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Readn(p.a, buf, 16), 10);
  const double took = secondsSince(t0);
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST(Readn, PeerClosedMidBlockAndEmptyRequest) {
  Pair p(true);
  ASSERT_EQ(write(p.b, "abcde", 5), 5);
  close(p.b);
  // Marks the end as closed, so that the pair's destructor does not close the number again.
  p.b = -1;
  char buf[16];
  EXPECT_EQ(Readn(p.a, buf, 0), 0);
  // A peer that closes in the middle of a block gives -1, not the 5 bytes received. A stall, by
  // contrast, returns its partial count.
  EXPECT_EQ(Readn(p.a, buf, 16), -1);
}

TEST(Readn, WholeBlockThatArrivesInPieces) {
  Pair p(true);
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) {
      // Each gap is 100 ms, far below the one second without progress that ends a read, so the
      // four pieces must add up to one full block.
      usleep(100 * 1000);
      ASSERT_EQ(write(p.b, "abcd", 4), 4);
    }
  });
  char buf[16];
  EXPECT_EQ(Readn(p.a, buf, 16), 16);
  writer.join();
  EXPECT_EQ(std::string(buf, 16), "abcdabcdabcdabcd");
}

TEST(Writen, ResetPeerIsAnErrorNotAnExit) {
  // Without this, writing to the reset connection could raise SIGPIPE and end the test program
  // before Writen returns.
  signal(SIGPIPE, SIG_IGN);
  int listener = Socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  // The bind asked for port 0, so the system chose one. It is read back here because the client
  // needs it to connect.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Listen(listener, 1);
  int client = Socket(AF_INET, SOCK_STREAM, 0);
  Connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int server = Accept(listener, nullptr, nullptr);
  linger lg{1, 0};  // close with a reset
  setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  Close(server);
  // Gives the reset time to reach the client before the first write.
  usleep(50 * 1000);
  // Keeps the write from blocking, so the error path is reached through a non-blocking socket.
  nonBlocking(client);
  testing::internal::CaptureStderr();
  const std::string data(1000, 'x');
  ssize_t rc = Writen(client, data.data(), data.size());
  if (rc >= 0) rc = Writen(client, data.data(), data.size());  // the first may land before the reset is seen
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -2);
  EXPECT_NE(err.find("mission_server write error"), std::string::npos) << err;
  EXPECT_FALSE(check_connection(client) && rc != -2);
  Close(client);
  Close(listener);
}

TEST(Writen, FullSocketGivesAShortCount) {
  Pair p(true);
  int small = 4096;
  // Nobody reads from the other end, so a small send buffer fills long before the 4 MiB are
  // written. That counts as a short count here, not as an error.
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const std::string data(4 * 1024 * 1024, 'y');
  const ssize_t rc = Writen(p.a, data.data(), data.size());
  EXPECT_GE(rc, 0);
  EXPECT_LT(rc, static_cast<ssize_t>(data.size()));
}

TEST(Readline, LinesEndOfStreamAndSmallBuffers) {
  Pair p(true);
  ASSERT_EQ(write(p.b, "ab\ncd", 5), 5);
  close(p.b);
  p.b = -1;
  // Back to blocking mode, so Readline sees data or end of stream and not "nothing there yet".
  fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) & ~O_NONBLOCK);
  char buf[10];
  // The newline is kept and counted, hence 3 for "ab\n". The last line has no newline and is still
  // returned, and only the call after it gives 0.
  EXPECT_EQ(Readline(p.a, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "ab\n");
  EXPECT_EQ(Readline(p.a, buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "cd");
  EXPECT_EQ(Readline(p.a, buf, sizeof(buf)), 0);

  Pair q(true);
  ASSERT_EQ(write(q.b, "uvwxyz", 6), 6);
  fcntl(q.a, F_SETFL, fcntl(q.a, F_GETFL) & ~O_NONBLOCK);
  // The size includes the terminating zero: 3 leaves room for two characters, and 1 leaves room
  // for none, which gives an empty string.
  EXPECT_EQ(Readline(q.a, buf, 3), 2);
  EXPECT_STREQ(buf, "uv");
  EXPECT_EQ(Readline(q.a, buf, 1), 0);
  EXPECT_STREQ(buf, "");
}

TEST(SetCalls, FailuresEndTheProcessWithStatusOne) {
  // Each of these runs in a child process, so the exit can be observed without ending the test
  // program.
  EXPECT_EXIT(Close(9999), testing::ExitedWithCode(1), "close error");
  EXPECT_EXIT(Accept(9999, nullptr, nullptr), testing::ExitedWithCode(1), "accept error");
  EXPECT_EXIT(Socket(-1, SOCK_STREAM, 0), testing::ExitedWithCode(1), "socket error");
  EXPECT_FALSE(check_connection(9999));
}
