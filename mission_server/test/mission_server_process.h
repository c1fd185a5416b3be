// Runs the installed mission server in a private bundle with its peers pointed at loopback
// ports, for tests and benchmarks of its service threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <json/json.h>

// Runs the installed program as a child process and supplies what a test needs around it: a
// polling wait, loopback port helpers and readers for the JSON file the bundle keeps under its
// data directory. Server writes the configuration, spawns the program with the caller's
// environment and owns the pid until Stop or the destructor reaps it. Call WaitListening and check
// its result before connecting clients.
extern char** environ;

namespace ms_process {

using namespace std::chrono_literals;

inline const std::string kBundle = "/home/qel/vq_nimb";
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return condition();
}

inline uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel pick a free one; getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool Listening(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

inline Json::Value Snapshot() {
  std::ifstream in(kBundle + "/system/data/mission_server/mission_server.json");
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  // A missing file or one that does not parse gives a null value, which SnapshotInt turns into -1,
  // so callers can simply poll again.
  if (!in || !Json::parseFromStream(builder, in, &root, &errors)) return Json::Value();
  return root;
}

inline int64_t SnapshotInt(const char* group, const char* key) {
  const Json::Value root = Snapshot();
  if (!root.isObject() || !root[group].isObject() || !root[group][key].isIntegral()) return -1;
  return root[group][key].asInt64();
}

// One run of the installed program with its peers pointed at the fakes.
class Server {
 public:
  // ports: configuration keys (MOTION_PORT, CHARGE_PORT, ...) and their values; HOST_PORT is free.
  Server(const std::string& model, const std::map<std::string, uint16_t>& ports) : port_(FreeTcpPort()) {
    // The path is fixed, so each new Server replaces the configuration of the one before.
    std::ofstream config(kBundle + "/system/conf/mission_server/config.toml", std::ios::trunc);
    config << "HOST_PORT = " << port_ << "\n";
    for (const auto& [key, value] : ports) config << key << " = " << value << "\n";
    config.close();
    const std::string program = kBundle + "/app/lib/mission_server/mission_server";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(model.c_str()), nullptr};
    // A pid of -1 marks a failed spawn: WaitListening then returns false at once and the
    // destructor signals nothing.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitListening() {
    // waitpid returns nonzero once the child has ended, which cuts the 30 s wait short; the second
    // Listening call tells that case from success.
    return pid_ > 0 && Eventually([&] { return Listening(port_) || waitpid(pid_, nullptr, WNOHANG) != 0; }, 30s) &&
           Listening(port_);
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally within 60 s).
  uint16_t port() const { return port_; }
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) return -1;
    // The child has been reaped, so the destructor must not signal this pid. After a timeout pid_
    // stays set and the destructor kills the process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace ms_process
