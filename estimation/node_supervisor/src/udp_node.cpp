#include "node_supervisor/udp_node.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/net_address.h"
#include "shared/socket_helpers.h"

namespace {

// Commands longer than this are cut to it.
constexpr size_t kMaxCommand = 99;
// A stop waits at most this long for the killed child to go.
constexpr int kStopPolls = 90;
constexpr useconds_t kStopPollUs = 100 * 1000;

void statusLine(const char* text, pid_t pid) {
  printf("%s%d\n", text, static_cast<int>(pid));
  fflush(stdout);
}

}  // namespace

UdpNode::UdpNode(const std::string& name, const char* group, uint16_t port, NodeBody body, int argc,
                 char** argv, bool auto_start, int start_delay_s)
    : start_delay_s_(start_delay_s), name_(name), body_(std::move(body)), argc_(argc), argv_(argv),
      auto_start_(auto_start) {
  openSocket(group, port);
}

UdpNode::UdpNode(const std::string& name, uint16_t port, NodeBody body, int argc, char** argv,
                 bool auto_start, int start_delay_s)
    : UdpNode(name, nullptr, port, std::move(body), argc, argv, auto_start, start_delay_s) {}

UdpNode::~UdpNode() {
  if (fd_ > 0) Close(fd_);
}

void UdpNode::openSocket(const char* group, uint16_t port) {
  in_addr group_addr{};
  if (group && !nimb::ParseIpv4(group, &group_addr)) {
    fprintf(stderr, "multicast group is not an IPv4 address: %s\n", group);
    exit(1);
  }
  sockaddr_in local{};
  std::string why;
  if (!nimb::ParseIpv4Endpoint("0.0.0.0", port, &local, &why)) {
    fprintf(stderr, "bind error: %s\n", why.c_str());
    exit(1);
  }
  fd_ = Socket(AF_INET, SOCK_DGRAM, 0);
  if (group) {
    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
      perror("setsockopt SO_REUSEADDR");
      perr_exit("bind error");  // a shared port cannot be bound without it
    }
  }
  Bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  if (group) {
    ip_mreq membership{};
    membership.imr_multiaddr = group_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0) {
      // Without the group no command would ever arrive: end rather than idle for ever.
      perr_exit("setsockopt IP_ADD_MEMBERSHIP");
    }
  }
}

void UdpNode::ChildNodeStatusUpdate() {
  if (child_pid_ > 0) {
    int status = 0;
    const pid_t r = waitpid(child_pid_, &status, WNOHANG);
    if (r == child_pid_ || (r < 0 && errno == ECHILD)) child_pid_ = -1;  // ended, now reaped
  }
  const std::string proc = "/proc/" + std::to_string(child_pid_);
  alive_ = (child_pid_ > 0 && access(proc.c_str(), F_OK) == 0) ? 1 : 0;
}

void UdpNode::Start() {
  if (alive_ == 1) {
    statusLine("进程运行中 pid=", child_pid_);
    ChildNodeStatusUpdate();
    return;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) runChild();
  child_pid_ = pid;
  statusLine("进程启动 pid=", pid);
  ChildNodeStatusUpdate();
}

void UdpNode::runChild() {
  const pid_t supervisor = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != supervisor) _exit(0);  // the supervisor died before the request took effect
  // The command socket belongs to the supervisor; the body has no use for it.
  close(fd_);
  // Line by line: a child usually ends by SIGKILL, which would lose a full buffer of its output
  // (the body's log lines among it) when standard output is a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (start_delay_s_ > 0) sleep(static_cast<unsigned>(start_delay_s_));
  body_(argc_, argv_);
  exit(0);
}

void UdpNode::Stop() {
  if (child_pid_ < 1) return;
  const pid_t pid = child_pid_;
  kill(pid, SIGKILL);
  for (int pass = 0; pass < kStopPolls; ++pass) {
    ChildNodeStatusUpdate();
    if (alive_ != 1) {
      statusLine("进程退出 pid=", pid);
      child_pid_ = -1;
      return;
    }
    usleep(kStopPollUs);
  }
  // Still there: keep its id, so that a start does not run a second instance beside it.
  statusLine("进程退出超时 pid=", pid);
}

void UdpNode::Restart() {
  Stop();
  Start();
}

std::string UdpNode::Escape(const char* data, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char hex[5];
          snprintf(hex, sizeof(hex), "\\x%02X", c);
          out += hex;
        }
    }
  }
  return out;
}

void UdpNode::serveDatagram() {
  char buf[kMaxCommand + 1] = {0};
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n =
      recvfrom(fd_, buf, kMaxCommand, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno == EINTR) return;
    perror("recvfrom");
    sleep(1);  // a socket that keeps failing must not spin
    return;
  }
  if (n == 0) return;
  printf("命令: %s\n", Escape(buf, static_cast<size_t>(n)).c_str());
  fflush(stdout);
  ChildNodeStatusUpdate();  // the child may have ended while the supervisor waited
  const std::string command(buf, static_cast<size_t>(n));
  if (command == "start") {
    Start();
  } else if (command == "stop") {
    Stop();
  } else if (command == "restart") {
    Restart();
  }
  const char* answer = alive_ == 1 ? "lived" : "death";
  sendto(fd_, answer, 5, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
}

void UdpNode::Run() {
  if (auto_start_) Start();
  for (;;) {
    ChildNodeStatusUpdate();
    serveDatagram();
  }
}
