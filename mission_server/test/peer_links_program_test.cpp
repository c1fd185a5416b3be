// The installed mission server in a private bundle against loopback fakes of the motion host, the
// docking node, the app link node and the launcher: what the service threads send and store, for
// the robot types that run them and for those that do not, and that SIGTERM ends the heartbeat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "shared/peer_records.h"
#include "test_doubles/fake_mission_peers.h"
#include "test_doubles/fake_motion_host.h"

extern char** environ;

using namespace std::chrono_literals;
using test_doubles::FakeAppLinkNode;
using test_doubles::FakeDockingNode;
using test_doubles::FakeLauncher;
using test_doubles::FakeMotionHost;

namespace {

const std::string kBundle = "/home/qel/vq_nimb";
constexpr uint32_t kHeartBeat = 0x31040001;

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

Json::Value Snapshot() {
  std::ifstream in(kBundle + "/system/data/mission_server/mission_server.json");
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &root, &errors)) return Json::Value();
  return root;
}

int64_t SnapshotInt(const char* group, const char* key) {
  const Json::Value root = Snapshot();
  if (!root.isObject() || !root[group].isObject() || !root[group][key].isIntegral()) return -1;
  return root[group][key].asInt64();
}

// One run of the installed program with its peers pointed at the fakes.
class Server {
 public:
  Server(const std::string& model, const FakeMotionHost& host, const FakeDockingNode& dock,
         const FakeAppLinkNode& vmap, const FakeLauncher& launcher)
      : port_(FreeTcpPort()) {
    std::ofstream(kBundle + "/system/conf/mission_server/config.toml", std::ios::trunc)
        << "HOST_PORT = " << port_ << "\nMOTION_PORT = " << host.port() << "\nCHARGE_PORT = " << dock.port()
        << "\nVMAP_PORT = " << vmap.port() << "\nLAUNCHER_VOS_PORT = " << launcher.port() << "\n";
    const std::string program = kBundle + "/app/lib/mission_server/mission_server";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(model.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitListening() {
    return pid_ > 0 && Eventually([&] { return Listening(port_) || waitpid(pid_, nullptr, WNOHANG) != 0; }, 30s) &&
           Listening(port_);
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally within 60 s).
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

class PeerLinksProgramTest : public ::testing::Test {
 protected:
  FakeMotionHost host_{false};
  FakeDockingNode dock_;
  FakeAppLinkNode vmap_;
  FakeLauncher launcher_;
};

TEST_F(PeerLinksProgramTest, ServiceThreadsTalkToEveryPeerAndStopOnSigterm) {
  dock_.set_status(2);
  Server server("m41", host_, dock_, vmap_, launcher_);
  ASSERT_TRUE(server.WaitListening());

  // The docking status lands in the live state (seen in the snapshot file).
  ASSERT_TRUE(Eventually([&] { return SnapshotInt("CallState", "ChargeState") == 2; }));
  EXPECT_EQ(SnapshotInt("BasicStateInfo", "OnDockState"), 1);
  EXPECT_EQ(dock_.requests(peer_code::CHARGE_STATUS)[0].from_port, 43900);
  ASSERT_TRUE(Eventually([&] { return !launcher_.received(peer_code::LAUNCHER_HEARTBEAT).empty(); }));
  EXPECT_EQ(launcher_.received(peer_code::LAUNCHER_HEARTBEAT)[0].from_port, 43902);

  // The app link node is probed; once it has answered, its reports land in PerceptionState.
  ASSERT_TRUE(Eventually([&] { return !vmap_.received(peer_code::VMAP_PROBE).empty(); }));
  EXPECT_EQ(vmap_.received(peer_code::VMAP_PROBE)[0].from_port, 43901);
  ASSERT_TRUE(Eventually([&] {
    vmap_.Report(peer_code::VMAP_REPORT_INPUT_SOURCE, 2);
    return SnapshotInt("PerceptionState", "VMapInputSource") == 2;
  }));

  ASSERT_TRUE(host_.waitFor(kHeartBeat, 10, 20s));
  const int status = server.Stop();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(status, 0);
  std::this_thread::sleep_for(1s);
  const auto beats = host_.frames(kHeartBeat);
  std::vector<double> gaps;
  for (size_t k = 1; k < beats.size(); ++k) gaps.push_back(std::chrono::duration<double>(beats[k].at - beats[k - 1].at).count());
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 0.3, 0.05);
  for (const auto& beat : beats) {
    EXPECT_EQ(beat.length, 12u);
    EXPECT_EQ(beat.value, 0);
    EXPECT_EQ(beat.type, 0);
    EXPECT_LT(beat.at, ended);  // nothing after SIGTERM has ended the program
  }
}

TEST_F(PeerLinksProgramTest, RobotTypesFourAndFiveRunNoServiceThreads) {
  for (const char* model : {"m27qv", "m41v"}) {
    host_.clear();
    dock_.peer().clear();
    Server server(model, host_, dock_, vmap_, launcher_);
    ASSERT_TRUE(server.WaitListening()) << model;
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(host_.count(kHeartBeat), 0u) << model;
    EXPECT_TRUE(dock_.requests().empty()) << model;
    EXPECT_TRUE(vmap_.received().empty()) << model;
    EXPECT_TRUE(launcher_.received().empty()) << model;
    EXPECT_EQ(server.Stop(), 0) << model;
  }
}

}  // namespace
