// The LED serial link against a pseudo terminal (the test reads the exact frames on the master
// side), its monitor thread against a real store, and the fixed-command runner against real
// programs.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "mission_server/bridge/serial_worker.h"
#include "mission_server/bridge/shell_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"

using namespace std::chrono_literals;

namespace {

std::string Hex(const std::string& bytes) {
  std::string text;
  char piece[4];
  for (unsigned char c : bytes) {
    snprintf(piece, sizeof(piece), "%s%02X", text.empty() ? "" : " ", c);
    text += piece;
  }
  return text;
}

// A pty whose slave path stands in for the LED device; the master side is read by the test.
class LedPty {
 public:
  LedPty() {
    char name[256] = {0};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    // Cooked mode on the slave side, as a fresh device may be: the worker must set raw mode.
    termios t{};
    tcgetattr(slave_, &t);
    t.c_oflag |= OPOST | ONLCR;
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~LedPty() {
    close(master_);
    close(slave_);
  }
  const std::string& path() const { return path_; }
  // Every byte that arrives within the wait.
  std::string Read(std::chrono::milliseconds wait) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return bytes;
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  // The next frame (7 bytes), waiting up to the limit.
  std::string Frame(std::chrono::milliseconds limit = 5s) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < 7 && std::chrono::steady_clock::now() < end) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char c;
      if (read(master_, &c, 1) == 1) bytes.push_back(c);
    }
    return Hex(bytes);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

class SerialWorkerTest : public ::testing::Test {
 protected:
  void Build(const char* model, const std::string& device) {
    ConfTree::Write(tree_.override_dir() + "config.toml", "LED_SERIAL = \"" + device + "\"\n");
    config_ = std::make_unique<TomlWorker>(model, tree_.program_dir());
    store_ = std::make_unique<DataWorker>(config_.get());
    worker_ = std::make_unique<SerialWorker>(config_.get(), store_.get());
  }
  void TearDown() override {
    CleanHandler::run_loop = false;
    if (monitor_.joinable()) monitor_.join();
    CleanHandler::run_loop = true;
  }
  void StartMonitor() {
    monitor_ = std::thread([this] { SerialWorker::LedMonitor(worker_.get()); });
  }
  void Set(const char* group, const char* key, int32_t value) { store_->UpdateData(group, key, value); }

  LedPty pty_;
  ConfTree tree_;
  std::unique_ptr<TomlWorker> config_;
  std::unique_ptr<DataWorker> store_;
  std::unique_ptr<SerialWorker> worker_;
  std::thread monitor_;
};

TEST_F(SerialWorkerTest, FramesGoOutByteForByte) {
  Build("m41", pty_.path());
  ASSERT_TRUE(worker_->IsOpen());
  const struct {
    uint8_t r, g, b, period, lum;
    const char* bytes;
  } cases[] = {
      {0, 255, 0, 1, 100, "FA 00 FF 00 01 64 64"},
      {255, 255, 0, 1, 100, "FA FF FF 00 01 64 63"},  // the checksum wraps
      {44, 255, 0, 1, 100, "FA 2C FF 00 01 64 90"},
      {10, 13, 0, 0, 0, "FA 0A 0D 00 00 00 17"},      // raw mode: no line-end translation
  };
  for (const auto& c : cases) {
    worker_->LedControl(c.r, c.g, c.b, c.period, c.lum);
    EXPECT_EQ(pty_.Frame(), c.bytes);
  }
  EXPECT_EQ(pty_.Read(200ms), "");
}

TEST_F(SerialWorkerTest, DescriptorZeroIsAnOpenDevice) {
  // With standard input closed the device gets descriptor 0, which must still be written.
  const int saved = dup(0);
  close(0);
  Build("m41", pty_.path());
  const bool open = worker_->IsOpen();
  worker_->LedControl(0, 255, 0, 1, 100);
  worker_.reset();
  dup2(saved, 0);
  close(saved);
  EXPECT_TRUE(open);
  EXPECT_EQ(pty_.Frame(), "FA 00 FF 00 01 64 64");
}

TEST_F(SerialWorkerTest, OtherRobotTypesOpenNothing) {
  Build("m27", pty_.path());
  EXPECT_FALSE(worker_->IsOpen());
  worker_->LedControl(255, 0, 0, 1, 100);
  StartMonitor();
  EXPECT_EQ(pty_.Read(500ms), "");

  // A device that cannot be opened drops frames without failing.
  TearDown();
  Build("m41", tree_.root() + "/no-such-device");
  EXPECT_FALSE(worker_->IsOpen());
  worker_->LedControl(255, 0, 0, 1, 100);
}

TEST_F(SerialWorkerTest, MonitorShowsTheRobotsCondition) {
  Build("m41", pty_.path());
  const int low = static_cast<int>(config_->RequireInteger(TomlWorker::Doc::kRobot, {"LOW_BATTERY_LEVEL"}));
  StartMonitor();
  // At start: steady green at once, whatever the device showed before.
  EXPECT_EQ(pty_.Frame(1s), "FA 00 FF 00 00 64 63");
  // A battery level never reported is not low; the same state sends nothing more.
  EXPECT_EQ(pty_.Read(4500ms), "");

  const struct {
    int charge, level, obstacle;
    const char* bytes;
  } steps[] = {
      {0, 50, 1, "FA FF FF 00 01 64 63"},       // obstacle: blinking yellow
      {0, 50, 0, "FA 00 FF 00 00 64 63"},       // cleared: steady green
      {0, low - 1, 1, "FA FF 00 00 01 64 64"},  // low battery wins over the obstacle
      {1, low - 1, 1, "FA 00 FF 00 01 64 64"},  // charging wins over both
  };
  for (const auto& step : steps) {
    Set("BasicStateInfo", "ChargeState", step.charge);
    Set("BasicStateInfo", "Electricity", step.level);
    Set("PerceptionStateInfo", "ObsState", step.obstacle);
    EXPECT_EQ(pty_.Frame(), step.bytes) << step.charge << " " << step.level << " " << step.obstacle;
  }
  // Level equal to the limit is not low: from charging back to normal, one frame for seconds.
  Set("BasicStateInfo", "ChargeState", 0);
  Set("BasicStateInfo", "Electricity", low);
  Set("PerceptionStateInfo", "ObsState", 0);
  EXPECT_EQ(pty_.Frame(), "FA 00 FF 00 00 64 63");
  EXPECT_EQ(pty_.Read(2500ms), "");
}

TEST(ShellWorkerTest, OutputOfFixedCommands) {
  const std::string line(300, 'x');
  EXPECT_EQ(ShellWorker::ExecShell({"/usr/bin/printf", "%s\\n", line}), line + "\n");
  EXPECT_EQ(ShellWorker::ExecShell({"/bin/true"}), "");
  // Neither a relative program nor one that does not exist runs; text stays an argument.
  EXPECT_EQ(ShellWorker::ExecShell({"printf", "x"}), "");
  EXPECT_EQ(ShellWorker::ExecShell({"/no/such/program"}), "");
  EXPECT_EQ(ShellWorker::ExecShell({"/bin/echo", "a; /bin/echo b"}), "a; /bin/echo b\n");
  EXPECT_EQ(ShellWorker::ExecShell({}), "");
}

TEST(ShellWorkerTest, FailuresAreReportedOnStandardError) {
  const struct {
    ShellWorker::Command command;
    std::string report;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "Command exited with status: 3\n"},
      {{"/bin/sh", "-c", "kill -9 $$"}, "Command terminated by signal: 9\n"},
      {{"/no/such/program", "x"}, "Error executing command: /no/such/program x\n"},
      {{"/bin/true"}, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ShellWorker::HideExecShell(c.command);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
  testing::internal::CaptureStderr();
  ShellWorker::HideExecShell({"/bin/sleep", "5"}, 200ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Command terminated by signal: 9\n");
}

}  // namespace
