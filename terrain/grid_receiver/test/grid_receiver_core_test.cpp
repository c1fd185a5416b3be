// The layer package reader on well-formed and damaged packages, and the socket class library on
// loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "grid_receiver/PracticalSocket.h"
#include "grid_receiver/grid_layer_package.h"

namespace {

// Builds a package field by field. Each call returns the object, so a chain reads in the order of
// the bytes, and wrong lengths can be written as easily as right ones.
class Package {
 public:
  Package& word(uint32_t v) { return raw(&v, 4); }
  Package& value(float v) { return raw(&v, 4); }
  Package& text(const std::string& s) { return raw(s.data(), s.size()); }
  Package& layer(const std::string& name, int values) {
    // The matrix length counts bytes, so four values are announced as 16.
    word(static_cast<uint32_t>(name.size())).text(name).word(static_cast<uint32_t>(4 * values));
    for (int k = 0; k < values; ++k) value(0.5f * k);
    return *this;
  }
  std::vector<uint8_t> padded() const {
    std::vector<uint8_t> out = bytes_;
    // Rounds up to whole chunks: 53 bytes become 1024, while 1024 stay as they are and an empty
    // package stays empty.
    out.resize((out.size() + 1023) / 1024 * 1024, 0);
    return out;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Package& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

std::string Print(const std::vector<uint8_t>& buffer, bool* ok = nullptr) {
  std::ostringstream out;
  const bool parsed = grid_receiver::PrintGridLayerPackage(buffer, out);
  if (ok) *ok = parsed;
  return out.str();
}

TEST(GridLayerPackageTest, PrintsEveryLayerAndTheFirstTwoPositions) {
  Package p;
  // 77 does not match the real size, which shows that the payload length is printed but not
  // enforced. The 8 is the byte length of the two positions. Printed lengths include their own
  // word, hence 13 for the nine letters of the name and 20 for the 16 matrix bytes.
  p.word(77).word(1).layer("elevation", 4).word(8).value(1.5f).value(-2.25f);
  bool ok = false;
  EXPECT_EQ(Print(p.padded(), &ok),
            "payload_len:  77\nlen_layer_size = 1\nelevation: 13\nlen_matrix = 20\n"
            "positions[0] = 1.5\npositions[1] = -2.25\n");
  EXPECT_TRUE(ok);
  // A matrix of 36 or 40 bytes is 3 x 3; the reader moves on by the whole count either way, and
  // more than four positions are cut to four.
  Package q;
  // Layer "bc" has 40 bytes. Had the reader moved on by only the 36 of a 3 x 3 matrix, it would
  // take a matrix value for the position length. The 24 announces six positions.
  q.word(1).word(2).layer("a", 9).layer("bc", 10).word(24);
  for (int k = 0; k < 6; ++k) q.value(k + 0.25f);
  EXPECT_EQ(Print(q.padded()), "payload_len:  1\nlen_layer_size = 2\na: 5\nlen_matrix = 40\nbc: 6\nlen_matrix = 44\n"
                               "positions[0] = 0.25\npositions[1] = 1.25\n");
}

TEST(GridLayerPackageTest, LengthsPastTheBufferSkipThePackage) {
  struct Case {
    const char* what;
    Package package;
    // The line expected directly before the skip message, which shows how far the reader got.
    const char* last_good_line;
  };
  std::vector<Case> cases;
  // Layer 0 is complete and prints; the walk fails at layer 1, where the bytes end.
  cases.push_back({"layer count", Package().word(1).word(100000).layer("x", 1), "len_matrix = 8\n"});
  cases.push_back({"name length", Package().word(1).word(1).word(0xFFFFFFF0u), "len_layer_size = 1\n"});
  // The name is printed before the matrix length is checked, so "m: 5" is still in the output.
  cases.push_back({"matrix count", Package().word(1).word(1).word(1).text("m").word(0x7FFFFFFFu), "m: 5\n"});
  cases.push_back({"position count", Package().word(1).word(0).word(5000), "len_layer_size = 0\n"});
  for (const auto& c : cases) {
    // Uses the unpadded bytes, since zero padding would read as further layers with empty names
    // and matrices.
    const std::vector<uint8_t>& buffer = c.package.bytes();
    bool ok = true;
    const std::string printed = Print(buffer, &ok);
    EXPECT_FALSE(ok) << c.what;
    const size_t skip = printed.find("package skipped: ");
    ASSERT_NE(skip, std::string::npos) << c.what << ": " << printed;
    EXPECT_EQ(printed.substr(skip - std::strlen(c.last_good_line), std::strlen(c.last_good_line)), c.last_good_line)
        << c.what;
  }
  // A package without room for its payload length (no chunks at all).
  EXPECT_EQ(Print({}).rfind("package skipped: no payload length", 0), 0u);
}

TEST(PracticalSocketTest, TcpAndUdpOnLoopback) {
  // Port 0 lets the system pick a free port, which getLocalPort then reports to the client.
  TCPServerSocket server("127.0.0.1", 0, 5);
  // The listen queue completes the handshake before accept is called, so one thread can play both
  // sides.
  auto client = std::make_unique<TCPSocket>("127.0.0.1", server.getLocalPort());
  std::unique_ptr<TCPSocket> accepted(server.accept());
  EXPECT_EQ(accepted->getForeignPort(), client->getLocalPort());
  EXPECT_EQ(accepted->getForeignAddress(), "127.0.0.1");
  client->send("abc", 3);
  char buffer[8] = {};
  EXPECT_EQ(accepted->recv(buffer, sizeof(buffer)), 3);
  // The buffer started as zeros, so the three received bytes are already terminated.
  EXPECT_STREQ(buffer, "abc");
  client.reset();  // the destructor closes: the other side reads 0
  EXPECT_EQ(accepted->recv(buffer, sizeof(buffer)), 0);

  UDPSocket a("127.0.0.1", 0), b("127.0.0.1", 0);
  // Socket b is bound since its construction, so the datagram waits in its queue until recvFrom.
  a.sendTo("xyz", 3, "127.0.0.1", b.getLocalPort());
  std::string from;
  unsigned short from_port = 0;
  EXPECT_EQ(b.recvFrom(buffer, sizeof(buffer), from, from_port), 3);
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(from_port, a.getLocalPort());
  EXPECT_NO_THROW(a.disconnect());
  // The first call needs the entry in the services database; the second finds no such service and
  // falls back to the decimal number.
  EXPECT_EQ(Socket::resolveService("http"), 80);
  EXPECT_EQ(Socket::resolveService("49999"), 49999);
}

TEST(PracticalSocketTest, FailuresThrowWithTheCallAndTheReason) {
  unsigned short port = 0;
  {
    // The probe finds a free port and releases it at the end of the block, so nothing listens
    // there when the connect below expects a refusal.
    TCPServerSocket probe("127.0.0.1", 0, 1);
    port = probe.getLocalPort();
  }
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const SocketException& e) {
      return std::string(e.what());
    }
    // A missing throw becomes a text that fails the comparison instead of passing unnoticed.
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { TCPSocket("127.0.0.1", port); }), "Connect failed (connect()): Connection refused");
  // The .invalid domain is reserved and never resolves. No system reason follows, as the resolver
  // does not report through errno.
  EXPECT_EQ(message([] { TCPSocket("no-such-host.invalid", 1); }), "Failed to resolve name (gethostbyname())");
  // Has to stay in scope, as its open socket is what makes the second bind fail.
  TCPServerSocket taken("127.0.0.1", 0, 1);
  EXPECT_EQ(message([&] { TCPServerSocket("127.0.0.1", taken.getLocalPort(), 1); }),
            "Set of local address and port failed (bind()): Address already in use");
}

}  // namespace
