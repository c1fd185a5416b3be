// UdpNode: starts, stops and restarts a node body in a forked child on UDP command datagrams
// ("start", "stop", "restart"), answering each with "lived" or "death".
//
// main() hands the node's body to UdpNode and calls Run(), which never returns. Every start forks
// a fresh child, so each run of the body begins with fresh process state; the child is killed by
// the kernel when the supervisor dies. The supervisor is single-threaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

class UdpNode {
 public:
  // The node's main(): called in the child with the supervisor's own arguments; its result is
  // ignored and the child ends with status 0 when it returns.
  using NodeBody = std::function<int(int, char**)>;

  // Multicast form: binds 0.0.0.0:port with SO_REUSEADDR (several supervisors share the port on
  // one host) and joins the group on any interface. A socket, bind or group-join failure ends the
  // process with status 1 after the system error on standard error.
  UdpNode(const std::string& name, const char* group, uint16_t port, NodeBody body, int argc,
          char** argv, bool auto_start, int start_delay_s);
  // Plain form: a unicast port on all interfaces.
  UdpNode(const std::string& name, uint16_t port, NodeBody body, int argc, char** argv,
          bool auto_start, int start_delay_s);
  ~UdpNode();
  UdpNode(const UdpNode&) = delete;
  UdpNode& operator=(const UdpNode&) = delete;

  // Reaps the child if it has ended; alive = 1 while it exists, else 0.
  void ChildNodeStatusUpdate();
  void Start();
  void Stop();
  void Restart();
  // The command loop: serves one datagram after the other, for ever.
  [[noreturn]] void Run();

  int alive() const { return alive_; }
  pid_t child() const { return child_pid_; }
  const std::string& name() const { return name_; }

  // The received bytes as one printable line: \n, \r, \t, \\ and \xNN for the other bytes.
  static std::string Escape(const char* data, size_t len);

 private:
  void openSocket(const char* group, uint16_t port);
  [[noreturn]] void runChild();
  void serveDatagram();

  int fd_ = -1;
  int alive_ = 0;
  int start_delay_s_;
  std::string name_;
  NodeBody body_;
  int argc_;
  char** argv_;
  bool auto_start_;
  pid_t child_pid_ = -1;
};
