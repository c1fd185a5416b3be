// The loopback peers that later tests lean on: they record, time-stamp and answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_doubles/fake_peers.h"

using namespace std::chrono_literals;
using test_doubles::FakeTcpPeer;
using test_doubles::FakeUdpPeer;

TEST(FakePeers, UdpRecordsAndAnswersTheSender) {
  FakeUdpPeer server(0, [](const test_doubles::Received& r) -> std::optional<std::string> {
    // An empty optional means that the peer records the datagram but sends nothing back.
    if (r.bytes == "silent") return std::nullopt;
    return "re:" + r.bytes;
  });
  FakeUdpPeer client;
  ASSERT_TRUE(client.sendTo("ping", server.port()));
  ASSERT_TRUE(client.sendTo("silent", server.port()));
  ASSERT_TRUE(server.waitFor(2, 2s));
  ASSERT_TRUE(client.waitFor(1, 2s));
  // This wait is expected to run out: two datagrams went out, but only "ping" earns an answer. It
  // costs the test the full 200 ms.
  EXPECT_FALSE(client.waitFor(2, 200ms));
  const auto got = server.received();
  EXPECT_EQ(got[0].bytes, "ping");
  // The recorded address is in network byte order, while port() is in host order.
  EXPECT_EQ(ntohs(got[0].from.sin_port), client.port());
  EXPECT_LE(got[0].at, got[1].at);
  EXPECT_EQ(client.received()[0].bytes, "re:ping");
}

TEST(FakePeers, TcpRecordsBytesAcrossReconnects) {
  FakeTcpPeer server;
  size_t total = 0;
  for (const char* text : {"abc", "defg"}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    total += strlen(text);
    // The byte count is cumulative over connections, 3 and then 7. Waiting before the close and
    // the next connect keeps "abc" ahead of "defg" in the record.
    ASSERT_TRUE(server.waitForBytes(total, 2s));
    close(fd);
  }
  EXPECT_EQ(server.received(), "abcdefg");
  EXPECT_EQ(server.connections(), 2);
}
