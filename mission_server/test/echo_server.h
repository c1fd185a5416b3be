// A bare edge-triggered epoll echo server with the operator framing: the baseline the operator
// link's benchmarks measure against in the same run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>

// The bare baseline: one thread, edge-triggered reads until EAGAIN, each whole frame sent back.
class EchoServer {
 public:
  EchoServer() {
    // No port is set, so bind picks a free one and getsockname reads it back. The socket already
    // listens when the thread starts, so port() is valid and clients can connect once the
    // constructor returns.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 16);
    epfd_ = epoll_create1(0);
    // The listening socket is level-triggered, unlike the clients: Run accepts one connection per
    // event, and any still waiting are reported again.
    epoll_event ev{EPOLLIN, {}};
    ev.data.fd = listen_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    // The 100 ms timeout in Run bounds how long this goes unnoticed. The join must come before the
    // closes, because the thread uses the descriptors and input_ without a lock.
    stop_ = true;
    thread_.join();
    for (auto& [fd, buffer] : input_) close(fd);
    close(listen_);
    close(epfd_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    epoll_event events[16];
    while (!stop_) {
      int n = epoll_wait(epfd_, events, 16, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_) {
          int c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) continue;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{EPOLLIN | EPOLLET, {}};
          ev.data.fd = c;
          epoll_ctl(epfd_, EPOLL_CTL_ADD, c, &ev);
          // Creates the empty buffer; the keys of this map are also the list of clients that the
          // destructor closes.
          input_[c];
          continue;
        }
        Serve(fd);
      }
    }
  }
  void Serve(int fd) {
    std::string& in = input_[fd];
    char block[65536];
    for (;;) {
      // An edge-triggered descriptor is not reported again for bytes left unread, so reading goes
      // on until EAGAIN. End of stream or another error drops the client with its buffer.
      ssize_t r = recv(fd, block, sizeof block, 0);
      if (r > 0) {
        in.append(block, r);
        continue;
      }
      if (r < 0 && errno == EAGAIN) break;
      close(fd);
      input_.erase(fd);
      return;
    }
    while (in.size() >= 16) {
      // The body length is in bytes 4 and 5, low byte first: 0x2C and 0x01 give 44 + 256 = 300, a
      // frame of 316 bytes. The casts keep bytes above 127 from turning negative. An incomplete
      // frame stays buffered for the next event.
      size_t length = static_cast<unsigned char>(in[4]) + 256u * static_cast<unsigned char>(in[5]);
      if (in.size() < 16 + length) break;
      (void)!send(fd, in.data(), 16 + length, MSG_NOSIGNAL);
      in.erase(0, 16 + length);
    }
  }

  int listen_, epfd_, port_;
  std::atomic<bool> stop_{false};
  std::map<int, std::string> input_;
  std::thread thread_;
};
