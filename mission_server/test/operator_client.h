// A blocking operator connection for tests and benchmarks: framed XML requests out, framed
// replies in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

class OperatorClient {
 public:
  // A failed connect does not throw; callers must look at connected() before relying on the link.
  explicit OperatorClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~OperatorClient() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  OperatorClient(const OperatorClient&) = delete;
  OperatorClient& operator=(const OperatorClient&) = delete;
  bool connected() const { return connected_; }

  // The items go in unescaped and must already be well-formed XML.
  static std::string Xml(int type, int command, const std::string& items = "") {
    return "<?xml version='1.0' encoding='utf-8'?><PatrolDevice><Type>" + std::to_string(type) +
           "</Type><Command>" + std::to_string(command) + "</Command><Time>2024-01-01 00:00:00</Time>" + items +
           "</PatrolDevice>";
  }
  // The length field has 16 bits, so the XML must not exceed 65535 bytes. A partial send counts as
  // failure, and MSG_NOSIGNAL turns a closed peer into false instead of a SIGPIPE that ends the
  // test program.
  bool Send(const std::string& xml, uint16_t id) {
    std::string frame = "\xEB\x90\xEB\x90";
    const uint16_t length = static_cast<uint16_t>(xml.size());
    frame.append(reinterpret_cast<const char*>(&length), 2);
    frame.append(reinterpret_cast<const char*>(&id), 2);
    frame.append(8, '\0');
    frame += xml;
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The next reply's XML ("" after timeout_ms without one); its frame id in *id.
  std::string Reply(uint16_t* id = nullptr, int timeout_ms = 30000) {
    char head[16];
    // The length sits at offset 4 of the head and the id at offset 6. A closed connection also
    // gives an empty string, just like a timeout.
    if (!Read(head, sizeof(head), timeout_ms)) return "";
    uint16_t length = 0;
    std::memcpy(&length, head + 4, 2);
    if (id != nullptr) std::memcpy(id, head + 6, 2);
    std::string body(length, '\0');
    if (!Read(&body[0], length, timeout_ms)) return "";
    return body;
  }
  // The text of the first element of this name in a reply.
  static std::string Field(const std::string& xml, const std::string& name) {
    const size_t begin = xml.find("<" + name + ">");
    if (begin == std::string::npos) return "";
    // The 2 covers the angle brackets. If the text starts with a Type element holding 1001, the
    // value starts at 6 and the closing tag at 10, so four characters are returned. Without a
    // closing tag the rest of the text is returned.
    const size_t start = begin + name.size() + 2;
    return xml.substr(start, xml.find("</" + name + ">", start) - start);
  }

 private:
  bool Read(char* into, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout applies to each wait for more bytes, not to the whole read, so a reply that
      // trickles in can take longer than timeout_ms.
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t r = recv(fd_, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};
