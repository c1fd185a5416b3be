// The launcher's configuration checks and its background start of module scripts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_config.h"
#include "receive_loop.h"
#include "script_runner.h"

namespace {

// A fresh directory for one test, deleted with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/launcher-units-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// A complete configuration with at most one key changed. With drop alone the key is left out; with
// replace its value is written as raw TOML, so ("recv_port", "70000") gives an integer and
// "\"43002\"" a string.
std::string ValidToml(const std::string& drop = "", const std::string& replace = "") {
  std::ostringstream s;
  auto line = [&](const std::string& key, const std::string& value) {
    if (key == drop) {
      if (!replace.empty()) s << key << " = " << replace << "\n";
      return;
    }
    s << key << " = " << value << "\n";
  };
  line("dest_port", "43001");
  line("recv_port", "43002");
  line("dest_ip", "\"127.0.0.1\"");
  for (const std::string& key : ScriptKeys()) line(key, "\"/opt/" + key + ".sh\"");
  return s.str();
}

// The ConfigError text, or "" when the file loads. Another exception type is not caught and fails
// the test.
std::string ErrorOf(const std::string& file) {
  try {
    LoadLauncherConfig(file);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

bool WaitForFile(const std::string& path) {
  // 400 tries 25 ms apart wait about 10 s at most, so a slow machine does not fail the test.
  for (int i = 0; i < 400; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(LauncherConfig, ReadsEveryKey) {
  TempDir dir;
  const LauncherConfig c = LoadLauncherConfig(dir.write("l.toml", ValidToml()));
  EXPECT_EQ(c.dest_port, 43001);
  EXPECT_EQ(c.recv_port, 43002);
  EXPECT_EQ(c.dest_ip, "127.0.0.1");
  // Four modules with two switches each.
  ASSERT_EQ(c.scripts.size(), 8u);
  EXPECT_EQ(c.scripts.at("modoules1_path_on"), "/opt/modoules1_path_on.sh");
  EXPECT_EQ(c.scripts.at("modoules4_path_off"), "/opt/modoules4_path_off.sh");
}

// Each row spoils one key of an otherwise valid file, so the message can come only from that key.
// The rows cover the different checks: missing, wrong type, and right type with an unusable value.
TEST(LauncherConfig, EveryFaultNamesFileAndKey) {
  struct Case {
    std::string drop, replace, expected;
  } cases[] = {
      {"dest_port", "", "key dest_port is missing"},
      {"recv_port", "\"43002\"", "key recv_port must be an integer"},
      {"recv_port", "70000", "key recv_port must be a UDP port"},
      {"dest_ip", "3", "key dest_ip must be a string"},
      {"dest_ip", "\"robot.local\"", "key dest_ip must be a dotted IPv4 address"},
      {"modoules2_path_on", "", "key modoules2_path_on is missing"},
      {"modoules4_path_off", "4", "key modoules4_path_off must be a string"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string file = dir.write("bad.toml", ValidToml(c.drop, c.replace));
    const std::string error = ErrorOf(file);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.drop << ": " << error;
    EXPECT_NE(error.find(file), std::string::npos) << error;
  }
  // A file that is absent or does not parse has no key to name, so only the file name is expected.
  EXPECT_NE(ErrorOf(dir.path() + "/absent.toml").find("absent.toml"), std::string::npos);
  EXPECT_NE(ErrorOf(dir.write("syntax.toml", "recv_port = = 3\n")).find("syntax.toml"), std::string::npos);
}

TEST(ScriptRunner, StartsTheScriptWithItsPathAsOneArgument) {
  TempDir dir;
  // Blanks, a ";" and "$(...)" in the path are characters of a file name, not shell syntax.
  const std::string marker = dir.path() + "/marker";
  // The script writes its own $0 to the marker, which shows the path as bash received it. Had a
  // shell read the path, it would have been split at the blank and the touch commands would have
  // run.
  const std::string script = dir.write("a b;touch INJECTED $(touch SUBST).sh", "echo \"$0\" > '" + marker + "'\n");
  std::string error;
  ASSERT_EQ(StartScriptInBackground(script, &error), 0) << error;
  ASSERT_TRUE(WaitForFile(marker));
  // The redirection creates the marker before echo fills it, so its existence does not yet mean
  // that the text is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ReadFile(marker), script + "\n");
  EXPECT_NE(access((dir.path() + "/INJECTED").c_str(), F_OK), 0);
  // An injected touch would use a relative name, so the working directory is checked as well as
  // the script's directory.
  EXPECT_NE(access("INJECTED", F_OK), 0);
  EXPECT_NE(access("SUBST", F_OK), 0);
}

TEST(ScriptRunner, DoesNotWaitForTheScript) {
  TempDir dir;
  const std::string release = dir.path() + "/release", done = dir.path() + "/done";
  // The script cannot create done until release exists, and release is written only after the
  // start has returned. A start that waited for the script would therefore never come back.
  const std::string script = dir.write("slow.sh", "while [ ! -e '" + release + "' ]; do sleep 0.05; done\ntouch '" +
                                                      done + "'\n");
  std::string error;
  ASSERT_EQ(StartScriptInBackground(script, &error), 0) << error;
  EXPECT_NE(access(done.c_str(), F_OK), 0);  // returned while the script still waits
  std::ofstream(release) << "";
  EXPECT_TRUE(WaitForFile(done));
}

// Three ways to fail the check made before the start: stat finds nothing, the path is not a
// regular file, or it is empty.
TEST(ScriptRunner, AMissingScriptIsAFailure) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(StartScriptInBackground(dir.path() + "/absent.sh", &error), -1);
  EXPECT_NE(error.find("absent.sh"), std::string::npos);
  EXPECT_EQ(StartScriptInBackground(dir.path(), &error), -1);  // a directory is no script
  EXPECT_EQ(StartScriptInBackground("", &error), -1);
}

namespace {

// Stops the loop after `limit` from now.
std::function<bool()> For(std::chrono::milliseconds limit) {
  // The deadline is fixed when For is called, not at the first test, and is copied into the
  // returned function.
  const auto end = std::chrono::steady_clock::now() + limit;
  return [end] { return std::chrono::steady_clock::now() < end; };
}

}  // namespace

TEST(ReceiveLoop, ASocketThatKeepsFailingIsNotSpunOn) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  close(fd);  // every receive on it now fails (EBADF)
  int failures = 0, handled = 0;
  ReceiveSteps steps;
  steps.keep_going = For(std::chrono::milliseconds(1000));
  steps.receive = [fd](char* buffer, size_t size) { return static_cast<int>(recv(fd, buffer, size, 0)); };
  steps.handle = [&](const char*, int) { ++handled; };
  steps.failed = [&](int error) {
    EXPECT_EQ(error, EBADF);
    ++failures;
  };
  RunReceiveLoop(steps, std::chrono::milliseconds(200));
  // Two at once, then one per pause: about six in the second.
  EXPECT_GE(failures, 2);
  // Failures are due at about 0, 0, 200, 400, 600 and 800 ms, which makes six; the limit leaves
  // room for one more. A loop without the pause would go far beyond it.
  EXPECT_LE(failures, 7);
  EXPECT_EQ(handled, 0);
}

// Each failure here follows a success, which clears the loop's memory of the failure before it, so
// the pause is never due.
TEST(ReceiveLoop, ASingleFailureBetweenDatagramsIsRetriedAtOnce) {
  const std::vector<std::string> script = {"a", "", "b", "", "c"};  // "" fails
  size_t next = 0;
  std::vector<std::string> handled;
  int failures = 0;
  ReceiveSteps steps;
  const auto in_time = For(std::chrono::milliseconds(3000));
  // Ends the loop after the last item, which also keeps script[next++] in range; the time limit
  // ends it if items are left over.
  steps.keep_going = [&] { return next < script.size() && in_time(); };
  steps.receive = [&](char* buffer, size_t size) {
    const std::string& item = script[next++];
    if (item.empty()) {
      errno = EINTR;
      return -1;
    }
    // copy adds no terminating zero, so the handler has to rely on the length it is given.
    item.copy(buffer, size);
    return static_cast<int>(item.size());
  };
  steps.handle = [&](const char* data, int length) { handled.emplace_back(data, static_cast<size_t>(length)); };
  steps.failed = [&](int) { ++failures; };
  // A pause after a lone failure would outlast the three seconds and lose "b" and "c".
  RunReceiveLoop(steps, std::chrono::milliseconds(60000));
  EXPECT_EQ(handled, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(failures, 2);
}
