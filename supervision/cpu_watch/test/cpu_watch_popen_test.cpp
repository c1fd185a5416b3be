// A command that cannot be started is logged and the snapshot goes on. Runs in a private bundle
// copy, since the watch logs to the bundle's fixed log directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "cpu_watch.h"

namespace {

std::string LogText() {
  std::ifstream in("/home/qel/vq_nimb/system/log/cpu_watch.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// While it lives, every descriptor the process may open is taken, so no pipe can be made.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      closedir(d);
    }
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace

TEST(CpuWatch, ACommandThatCannotStartIsLoggedAndTheCycleGoesOn) {
  CpuWatch watch;
  {
    NoFreeDescriptors exhausted;
    EXPECT_EQ(watch.executeCommand("echo started"), "");
    watch.runCycle();  // returns: every entry is empty, nothing ends the program
  }
  EXPECT_EQ(watch.executeCommand("echo started"), "started\n");

  const std::string log = LogText();
  EXPECT_NE(log.find("popen() failed!"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid argument: std::stof"), std::string::npos) << log;
  EXPECT_NE(log.find("CPU max frequency: 0.000000"), std::string::npos) << log;
  EXPECT_NE(log.find("Top 5 processes with highest memory usage:"), std::string::npos) << log;
}
