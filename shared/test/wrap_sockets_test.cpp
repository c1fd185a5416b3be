// The supervisor programs' socket helpers on real socket pairs and loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "shared/socket_helpers.h"
#include "socket_pair.h"

namespace {

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process instead
// of interrupting the read.
void onSignal(int) {}

}  // namespace

TEST(WrapReadn, ShortStreamGivesTheCountSoFar) {
  Pair p;
  nonBlocking(p.a);
  ASSERT_EQ(write(p.b, "abcd", 4), 4);
  char buf[16];
  EXPECT_EQ(Readn(p.a, buf, 10), 4);  // nothing more comes: the count so far, not success
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_EQ(write(p.b, "xy", 2), 2);
  close(p.b);
  p.b = -1;
  // Data followed by the peer's close also gives the count so far, so a caller must compare the
  // result with the requested length to detect an incomplete block.
  EXPECT_EQ(Readn(p.a, buf, 10), 2);  // end of stream
  EXPECT_EQ(Readn(p.a, buf, 0), 0);
  EXPECT_EQ(Readn(-1, buf, 4), -1);
}

TEST(WrapReadn, InterruptedReadIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the blocking read fails with EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  Pair p;
  const pthread_t reader = pthread_self();
  std::thread other([&] {
    // The first pause lets the main thread block in its read, and the second keeps the socket
    // empty when the signal arrives. The read is therefore interrupted before it has any data.
    usleep(100 * 1000);
    // Aimed at the reading thread. A signal sent to the whole process could be delivered to this
    // helper thread and leave the read undisturbed.
    pthread_kill(reader, SIGUSR1);
    usleep(100 * 1000);
    ASSERT_EQ(write(p.b, "0123456789", 10), 10);
  });
  char buf[10];
  EXPECT_EQ(Readn(p.a, buf, 10), 10);
  other.join();
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  signal(SIGUSR1, SIG_DFL);
}

TEST(WrapWriten, RefusalsGiveMinusOneSilentlyAndErrorsSayWriteError) {
  Pair p;
  nonBlocking(p.a);
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const std::string data(4 * 1024 * 1024, 'y');
  testing::internal::CaptureStderr();
  // The full buffer stops the write after part of the data, and the result is still -1. The caller
  // does not learn how much was sent, and nothing is printed.
  EXPECT_EQ(Writen(p.a, data.data(), data.size()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The peer of q is closed, so the write fails with a broken pipe. Ignoring the signal turns that
  // into an error return, which unlike the full buffer is also printed.
  signal(SIGPIPE, SIG_IGN);
  Pair q;
  close(q.b);
  q.b = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Writen(q.a, "abc", 3), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("write error"), std::string::npos);

  Pair r;
  EXPECT_EQ(Writen(r.a, "abc", 3), 3);
  char buf[3];
  EXPECT_EQ(read(r.b, buf, 3), 3);
}

TEST(WrapReadline, EachDescriptorKeepsItsOwnReadAhead) {
  Pair p, q;
  ASSERT_EQ(write(p.b, "p1\np2\n", 6), 6);
  ASSERT_EQ(write(q.b, "q1\nq2\n", 6), 6);
  char buf[10];
  // The first call may take all six bytes from the socket and keep "p2\n" for later. With one
  // buffer shared by all descriptors, the next call on q would return p's line.
  EXPECT_EQ(Readline(p.a, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "p1\n");
  EXPECT_EQ(Readline(q.a, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "q1\n");
  EXPECT_EQ(Readline(p.a, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "p2\n");
  EXPECT_EQ(Readline(q.a, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "q2\n");

  // A descriptor number reused after Close starts without the old connection's bytes.
  Pair r;
  ASSERT_EQ(write(r.b, "old\nleft", 8), 8);
  EXPECT_EQ(Readline(r.a, buf, sizeof(buf)), 4);
  // Close must drop the four bytes "left" that may still be held for this number. Otherwise the
  // read on the new pair would give "leftnew\n".
  const int number = r.a;
  Close(r.a);
  close(r.b);
  r.a = r.b = -1;
  Pair s;
  // New descriptors take the lowest free number, so the reuse is expected, and the case proves
  // something only if it really happened.
  ASSERT_EQ(s.a, number);
  ASSERT_EQ(write(s.b, "new\n", 4), 4);
  EXPECT_EQ(Readline(s.a, buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "new\n");
}

TEST(WrapClose, ClosingTwiceIsReportedNotFatal) {
  testing::internal::CaptureStderr();  // before the socket, so that it cannot take the number
  int fd = Socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(Close(fd), 0);
  EXPECT_EQ(Close(fd), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("close error"), std::string::npos);
  // Unlike Close, a failing Bind ends the process, so this one is run in a child.
  EXPECT_EXIT(Bind(9999, nullptr, 0), testing::ExitedWithCode(1), "bind error");
}
