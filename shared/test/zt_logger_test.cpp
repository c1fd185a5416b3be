// The logging wrapper: line texts and levels through a capturing appender, path resolution, and a
// real set-up that writes the expected file from the shipped properties.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include "shared/zt_logger.h"

namespace {

// Holds copies of the parts the tests compare, so they stay valid after the logging call that
// produced them has returned.
struct Event {
  int level;
  std::string message;
  std::string file;
};

class CaptureAppender : public log4cplus::Appender {
 public:
  // log4cplus needs this call in the most derived destructor, because it closes the appender
  // through a virtual function that must still belong to this class.
  ~CaptureAppender() override { destructorImpl(); }
  void close() override {}
  // Returns a copy made under the lock, so a test can examine it while other threads may still
  // append.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({e.getLogLevel(), e.getMessage(), e.getFile()});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class ZtLoggerLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared pointer owns the appender. The plain pointer is kept only to read the events
    // back, and is valid as long as ptr_ holds it.
    appender_ = new CaptureAppender;
    ptr_ = log4cplus::SharedAppenderPtr(appender_);
    root_ = log4cplus::Logger::getRoot();
    // The root logger is shared by the whole process. Appenders left on it by earlier code would
    // also receive these lines.
    root_.removeAllAppenders();
    root_.addAppender(ptr_);
    root_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  }
  // Detaches the appender from the global root, so later tests do not write into this fixture's
  // list.
  void TearDown() override { root_.removeAllAppenders(); }

  CaptureAppender* appender_;
  log4cplus::SharedAppenderPtr ptr_;
  log4cplus::Logger root_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST_F(ZtLoggerLines, LevelsAndTexts) {
  ZtLogger socket("Socket"), bt("BtDoing");
  socket.info("a=%d b=%s", 5, "x");
  // The overload with a leading number puts it into the prefix as lowercase hex, so 0xA301 appears
  // as ":0xa301". Zero is not treated as absent and gives ":0x0".
  bt.warn(0x2302, "text");
  bt.warn(0, "zero");
  bt.warn(0xA301, "%d", 3);
  socket.trace("t");
  socket.debug("d");
  socket.notice("n");
  socket.error("e");
  socket.fatal("f");
  // A std::string is taken as finished text, so its percent signs come out unchanged. The const
  // char* overload formats its arguments.
  socket.info(std::string("plain 100% %s"));
  const auto ev = appender_->events();
  ASSERT_EQ(ev.size(), 10u);
  // Notice is a level of its own at 25000, between info at 20000 and warn at 30000. The texts
  // begin with the closing bracket because the wrapper puts its prefix into the message itself.
  const std::vector<std::pair<int, std::string>> want = {
      {20000, "] [Socket] a=5 b=x"},   {30000, ":0x2302] [BtDoing] text"}, {30000, ":0x0] [BtDoing] zero"},
      {30000, ":0xa301] [BtDoing] 3"}, {0, "] [Socket] t"},               {10000, "] [Socket] d"},
      {25000, "] [Socket] n"},         {40000, "] [Socket] e"},            {50000, "] [Socket] f"},
      {20000, "] [Socket] plain 100% %s"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ev[i].level, want[i].first) << i;
    EXPECT_EQ(ev[i].message, want[i].second) << i;
  }
  // The event's source is the wrapper's own header, not the caller.
  EXPECT_NE(ev[0].file.find("zt_logger.h"), std::string::npos);
}

TEST_F(ZtLoggerLines, ThresholdDecidesNotice) {
  ZtLogger log("Socket");
  // At info (20000) notice passes and debug (10000) does not. At warn (30000) both notice and the
  // std::string form of info are held back, which leaves one event.
  root_.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  log.notice("shown");
  log.debug("hidden");
  root_.setLogLevel(log4cplus::WARN_LOG_LEVEL);
  log.notice("suppressed");
  log.info(std::string("suppressed too"));
  const auto ev = appender_->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "] [Socket] shown");
}

TEST_F(ZtLoggerLines, DataIsNeverAFormat) {
  // The module name becomes part of the format, so its percent sign has to be escaped there.
  // Otherwise the "%s" in the name would use up the argument meant for the text.
  ZtLogger log("Xml%sWorker");
  log.info("got %s", "<a>%s%n%d</a>");
  const auto ev = appender_->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "] [Xml%sWorker] got <a>%s%n%d</a>");
}

TEST_F(ZtLoggerLines, LongFormatIsCutLongArgumentIsNot) {
  ZtLogger log("M");
  const std::string long_format(2000, 'f');
  // The composed format, prefix included, is limited to 1023 characters. The limit does not apply
  // to what the arguments expand to, so the 2000 character argument below is logged whole.
  EXPECT_EQ(ZtLogger::composeFormat("M", nullptr, long_format.c_str()).size(), 1023u);
  const std::string long_arg(2000, 'a');
  log.info("%s", long_arg.c_str());
  // A cut that would end on a lone '%' drops it rather than leave a broken conversion.
  std::string percent_tail(1019, 'p');
  percent_tail += "%d";
  EXPECT_EQ(ZtLogger::composeFormat("M", nullptr, percent_tail.c_str()).back(), 'p');
  const auto ev = appender_->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "] [M] " + long_arg);
}

TEST_F(ZtLoggerLines, ManyThreadsOneLogger) {
  ZtLogger log("Pool");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.info("thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  const auto ev = appender_->events();
  EXPECT_EQ(ev.size(), 1600u);
  // rfind with position 0 tests for a prefix. Along with the count of 8 times 200 lines, it shows
  // that no line was lost or began with another's text.
  for (const auto& e : ev) EXPECT_EQ(e.message.rfind("] [Pool] thread ", 0), 0u);
}

TEST(ZtLoggerPaths, ResolvesDefaultsFromTheProgramPath) {
  struct Case {
    const char* exe;
    const char* log_dir;
    const char* props;
  } cases[] = {
      {"/home/qel/vq_exe/bin/app", "/home/qel/vq_exe/log/", "/home/qel/vq_exe//conf/log.properties"},
      {"/home/qel/pell_nimb/lib/app/app", "/home/qel/pell_nimb/system/log/",
       "/home/qel/pell_nimb/system//conf/log.properties"},
      {"/home/qel/vq_nimb/app/lib/mission_server/mission_server", "/home/qel/vq_nimb/system/log/",
       "/home/qel/vq_nimb/system//conf/log.properties"},
      {"/home/qel/vq_nimb_pell/x", "/home/qel/vq_nimb_pell/system/log/",
       "/home/qel/vq_nimb_pell/system//conf/log.properties"},
      {"/usr/bin/app", "/tmp/w/log/", "/tmp/w//conf/log.properties"},
      {"/opt/other/place/app", "/tmp/w/log/", "/tmp/w//conf/log.properties"},
      {"", "/tmp/w/log/", "/tmp/w//conf/log.properties"},
  };
  for (const auto& c : cases) {
    // With both paths given as "default", the program path selects the base. The vq_exe tree logs
    // directly under its root, the nimb and pell trees under "system", and other or empty program
    // paths fall back to the working directory passed last. The double slash in the properties
    // path is part of the expected text.
    const auto p = ZtLogger::resolvePaths("default", "default", c.exe, "/tmp/w");
    EXPECT_EQ(p.log_dir, c.log_dir) << c.exe;
    EXPECT_EQ(p.properties, c.props) << c.exe;
  }
}

TEST(ZtLoggerPaths, GivenPathsStayAndPropertiesDirectoriesGetTheFileName) {
  const auto a = ZtLogger::resolvePaths("/var/log/x", "/etc/app", "/home/qel/vq_exe/bin/app", "/tmp");
  EXPECT_EQ(a.log_dir, "/var/log/x");
  // A properties argument without the file name is taken as a directory and gets "/log.properties"
  // appended. One that already contains the name, even followed by ".old", is left alone.
  EXPECT_EQ(a.properties, "/etc/app/log.properties");
  EXPECT_EQ(ZtLogger::resolvePaths("d", "/etc/app/log.properties", "", "").properties, "/etc/app/log.properties");
  EXPECT_EQ(ZtLogger::resolvePaths("d", "/etc/app/log.properties.old", "", "").properties,
            "/etc/app/log.properties.old");
  // Only the "default" argument is resolved.
  const auto b = ZtLogger::resolvePaths("/var/log/x", "default", "/usr/bin/app", "/w");
  EXPECT_EQ(b.log_dir, "/var/log/x");
  EXPECT_EQ(b.properties, "/w//conf/log.properties");
}

// Child mode: the test program copied into a bundle-like tree initialises with "default" paths.
static int childMain() {
  // Runs in a process of its own, since the set-up changes process-wide logging state that the
  // other tests rely on. "default" is resolved from the path of the copied program.
  ZtLogger::initialize("zt_child", "default", "default", 3000);
  ZtLogger log("Socket");
  log.info("child fd=%d", 7);
  log.notice("child notice");
  return 0;
}

TEST(ZtLoggerSetUp, DefaultPathsWriteOneFilePerProgramUnderTheBundle) {
  char tmpl[] = "/tmp/zt_logger_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = std::string(tmpl) + "/vq_nimb";
  const std::string bin = root + "/app/lib/prog";
  const std::string conf = root + "/system/conf";
  // Only the program and configuration directories are created. The log directory has to come from
  // the logger's set-up.
  ASSERT_EQ(system(("mkdir -p " + bin + " " + conf).c_str()), 0);
  const std::string props = SHIPPED_LOG_PROPERTIES;
  // The test's own pid is written into the /proc path, because "self" would refer to the cp
  // process and copy the wrong program.
  ASSERT_EQ(system(("cp " + props + " " + conf + "/log.properties && cp /proc/" + std::to_string(getpid()) +
                    "/exe " + bin + "/prog")
                       .c_str()),
            0);
  pid_t pid = fork();
  if (pid == 0) {
    // A fork alone would keep the original program path. Running the copy gives the child a path
    // below vq_nimb, which resolves to root + "/system".
    execl((bin + "/prog").c_str(), "prog", "--zt-child", nullptr);
    // Reached only if the copy could not be run. _exit leaves without the parent's exit handlers
    // or buffered output, and 127 then fails the status check below.
    _exit(127);
  }
  int status = 0;
  // The file is read only after the child has ended, when its lines have been written.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = readFile(root + "/system/log/zt_child.log");
  EXPECT_NE(text.find("] [Socket] child fd=7"), std::string::npos) << text;
  EXPECT_NE(text.find("NOTICE"), std::string::npos) << text;
  system(("rm -rf " + std::string(tmpl)).c_str());
}

int main(int argc, char** argv) {
  // Checked before the test framework starts. Otherwise the copy would run the tests itself,
  // including the one that launches it.
  if (argc > 1 && std::string(argv[1]) == "--zt-child") return childMain();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
