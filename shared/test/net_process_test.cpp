/*
 * Checks the address helpers on real UDP sockets and the program starters on real child processes,
 * so the results depend on the system's own sockets, shell and signals. The address tests pin down
 * which texts and ports are accepted and that a refusal gives a reason. The process tests run
 * small shell scripts and look at status, output, elapsed time and files the children leave
 * behind. Time bounds sit well below the children's 30 second sleeps, so a wait that followed the
 * sleep would fail the test.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shared/net_address.h"
#include "shared/process_start.h"

using namespace std::chrono_literals;

// Ports 1 to 65535 pass and the address must be exactly four decimal parts: a host name, a hex
// part, a trailing space or an empty text is refused. The port is a long long, so -1 and 65536
// arrive as they are instead of wrapping to a valid 16-bit number.
TEST(NetAddress, EndpointsFromConfigurationText) {
  struct Case {
    std::string ip;
    long long port;
    bool ok;
  } cases[] = {
      {"127.0.0.1", 43900, true},  {"0.0.0.0", 1, true},         {"10.1.2.3", 65535, true},
      {"127.0.0.1", 0, false},     {"127.0.0.1", 65536, false},   {"127.0.0.1", 70000, false},
      {"127.0.0.1", -1, false},    {"", 80, false},               {"localhost", 80, false},
      {"127.0.0", 80, false},      {"127.0.0.1 ", 80, false},     {"256.0.0.1", 80, false},
      {"0x7f.0.0.1", 80, false},   {"127.0.0.1; touch x", 80, false},
  };
  for (const Case& c : cases) {
    sockaddr_in endpoint{};
    // A marker, stored without byte swapping, that shows whether a refused parse wrote to the
    // caller's endpoint.
    endpoint.sin_port = 7;
    std::string why;
    EXPECT_EQ(nimb::ParseIpv4Endpoint(c.ip, c.port, &endpoint, &why), c.ok) << c.ip << ":" << c.port;
    if (c.ok) {
      EXPECT_EQ(nimb::EndpointText(endpoint), c.ip + ":" + std::to_string(c.port));
    } else {
      EXPECT_EQ(endpoint.sin_port, 7) << "left as it was";
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(NetAddress, BindReportsTheReason) {
  const int a = socket(AF_INET, SOCK_DGRAM, 0);
  const int b = socket(AF_INET, SOCK_DGRAM, 0);
  std::string why;
  // Two neighbouring ports derived from the process id are tried, so one busy port does not fail
  // the test. A pid of 30000 gives 11024, then 11025.
  ASSERT_TRUE(nimb::BindIpv4(a, "127.0.0.1", 0 + 1024 + (getpid() % 20000), &why) ||
              nimb::BindIpv4(a, "127.0.0.1", 0 + 1025 + (getpid() % 20000), &why))
      << why;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Either attempt may have won, so the port really held is read back from the socket before b
  // tries it.
  getsockname(a, reinterpret_cast<sockaddr*>(&bound), &len);
  EXPECT_FALSE(nimb::BindIpv4(b, "127.0.0.1", ntohs(bound.sin_port), &why));
  EXPECT_NE(why.find("bind 127.0.0.1:"), std::string::npos) << why;
  EXPECT_FALSE(nimb::BindIpv4(b, "127.0.0.1", 70000, &why));
  EXPECT_NE(why.find("port"), std::string::npos) << why;
  close(a);
  close(b);
}

TEST(ProcessStart, RunsWithoutShellAndCapturesOutput) {
  // A shell would split at the semicolon and expand $HOME. Here both reach echo as plain
  // arguments, and echo joins them with one space.
  auto r = nimb::RunProgram({"echo", "a; touch /tmp/never", "$HOME"}, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "a; touch /tmp/never $HOME\n");

  // Standard error is captured together with standard output. The two words are searched
  // separately, so their order in the output does not matter.
  r = nimb::RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_NE(r.output.find("out"), std::string::npos);
  EXPECT_NE(r.output.find("err"), std::string::npos);

  r = nimb::RunProgram({"/nonexistent/program"}, 5s);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
}

TEST(ProcessStart, TimeLimitKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output open: the limit must still end the wait.
  auto r = nimb::RunProgram({"sh", "-c", "sleep 30 & sleep 30"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessStart, InPlaceRunEndsWithTheProgramNotItsBackgroundJob) {
  char dir[] = "/tmp/process_start_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string job_file = std::string(dir) + "/job";
  const auto start = std::chrono::steady_clock::now();
  // Through a pipe this wait would last until the job's end or the limit.
  auto r = nimb::RunProgramInPlace({"sh", "-c", "sleep 30 & echo $! > " + job_file}, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
  std::ifstream in(job_file);
  // Stays 0 if the file holds no number. The check before kill matters, because kill with pid 0
  // would signal the test's own process group.
  pid_t job = 0;
  in >> job;
  ASSERT_GT(job, 0);
  EXPECT_EQ(kill(job, SIGKILL), 0);  // the job outlived the run
  unlink(job_file.c_str());
  rmdir(dir);

  r = nimb::RunProgramInPlace({"sleep", "30"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(nimb::RunProgramInPlace({"/nonexistent/program"}, 5s).started);
}

// Lists the descriptors the child sees, through a file the child writes.
std::string ChildDescriptors(bool detached, const std::string& file) {
  // The list is written under a temporary name and then renamed in the same directory, so whoever
  // sees the final name sees the complete list.
  const std::vector<std::string> argv = {"sh", "-c", "ls /proc/$$/fd > " + file + ".tmp; mv " + file + ".tmp " + file};
  if (detached) {
    std::string error;
    EXPECT_TRUE(nimb::StartDetached(argv, &error)) << error;
    // A detached child cannot be waited for, so its file is polled, for about 5 seconds at most.
    // If it never appears the result is empty and the caller's search for 0, 1 and 2 fails.
    for (int i = 0; i < 500 && access(file.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  } else {
    EXPECT_EQ(nimb::RunProgram(argv, 5s).exit_status, 0);
  }
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  std::string names = s.str();
  // With spaces for newlines, and one more put in front by the caller, a search for " 57 " matches
  // that whole number and not 157.
  for (char& c : names)
    if (c == '\n') c = ' ';
  return names;
}

TEST(ProcessStart, ChildInheritsOnlyStandardDescriptors) {
  // Deliberately without close-on-exec, and at a number the shell does not use for itself.
  const int leaked = dup2(open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  char dir[] = "/tmp/process_start_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (bool detached : {false, true}) {
    const std::string file = std::string(dir) + (detached ? "/detached" : "/waited");
    // The shell's own descriptors may appear; the leaked one must not.
    const std::string fds = " " + ChildDescriptors(detached, file);
    EXPECT_EQ(fds.find(" 57 "), std::string::npos) << (detached ? "detached: " : "waited: ") << fds;
    for (const char* standard : {" 0 ", " 1 ", " 2 "}) EXPECT_NE(fds.find(standard), std::string::npos) << fds;
  }
  close(leaked);
}

TEST(ProcessStart, DetachedStartReportsAMissingProgram) {
  std::string error;
  // Even without waiting for the program, the starter must report a failed start to its caller,
  // naming the path.
  EXPECT_FALSE(nimb::StartDetached({"/nonexistent/program"}, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
}
