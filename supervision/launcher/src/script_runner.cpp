#include "script_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void ReportErrno(int fd) {
  const int e = errno;
  ssize_t ignored = write(fd, &e, sizeof(e));
  (void)ignored;
}

// In the grandchild: set up like a background job of a non-interactive shell, then run the script.
[[noreturn]] void ExecBackgroundJob(char* const argv[], int report_fd) {
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    if (devnull != STDIN_FILENO) close(devnull);
  }
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv);
  ReportErrno(report_fd);  // only reached when exec failed
  _exit(127);
}

}  // namespace

int StartScriptInBackground(const std::string& script, std::string* error) {
  struct stat st {};
  if (script.empty() || stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "script not found: " + script;
    return -1;
  }
  // The write end closes on a successful exec: end of file on the read end means "started".
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot start script: ") + std::strerror(errno);
    return -1;
  }
  std::string path = script;
  char nohup[] = "nohup";
  char bash[] = "bash";
  char* const argv[] = {nohup, bash, &path[0], nullptr};

  const pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot start script: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    // The intermediate child leaves at once, so the script is not ours to reap.
    close(report[0]);
    const pid_t job = fork();
    if (job < 0) {
      ReportErrno(report[1]);
      _exit(1);
    }
    if (job > 0) _exit(0);
    ExecBackgroundJob(argv, report[1]);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    *error = std::string("cannot start nohup bash for ") + script + ": " + std::strerror(child_errno);
    return -1;
  }
  return 0;
}
