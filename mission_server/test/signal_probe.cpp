// A small program with the mission server's start-up and shut-down order around an event loop,
// for the signal tests: signal_probe LOG_DIR PROPERTIES MODE.
//   idle   wait in the loop until SIGTERM, then delete a connection that is still busy
//   held   as idle, but the connection stays busy until the file LOG_DIR/release exists
//   pipe   write to a pipe whose reader has gone, then go on as idle
//   segv   fault on a second thread
//   throw  end with an uncaught exception
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/epoller.h"
#include "shared/zt_logger.h"

namespace {

// A connection whose last message finishes a little after the stop, or (with a release file)
// once that file exists.
struct SlowConnection : ClientConnection {
  std::string release_file;
  std::chrono::steady_clock::time_point done_at{};
  bool EverythingIsDone() override {
    if (!release_file.empty()) return access(release_file.c_str(), F_OK) == 0;
    if (done_at == std::chrono::steady_clock::time_point{})
      done_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    return std::chrono::steady_clock::now() >= done_at;
  }
  ~SlowConnection() override { ZtLogger("Socket").info("probe: connection deleted"); }
};

// A real memory fault, kept out of the undefined-behaviour checks of a sanitizer build: they would
// end the program before the fault reaches the signal handler under test.
__attribute__((no_sanitize("undefined"))) void WriteToNowhere() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s LOG_DIR PROPERTIES idle|held|pipe|segv|throw\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[3];
  ZtLogger::initialize("mission_server", argv[1], argv[2], 3000);
  CleanHandler::InitSignal();
  ZtLogger log("Socket");
  auto* connection = new SlowConnection;
  if (mode == "held") connection->release_file = std::string(argv[1]) + "/release";
  CleanHandler::SaveClient(connection);
  printf("ready %d\n", getpid());
  fflush(stdout);

  if (mode == "pipe") {
    int fds[2];
    if (pipe(fds) != 0) return 3;
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    log.info("probe: write to a closed pipe gave %zd (%s)", n, n < 0 ? strerror(errno) : "");
    close(fds[1]);
  } else if (mode == "segv") {
    std::thread(WriteToNowhere).join();
  } else if (mode == "throw") {
    throw std::runtime_error("probe");
  }

  Epoller epoller(100);
  // At least one wait, also when the stop came before the loop (it then ends by its time-out).
  do {
    if (epoller.WaitAndDispatch() <= 0) log.warn("probe: wait returned no event");
  } while (CleanHandler::run_loop.load());
  CleanHandler::CleanClients();
  log.info("probe: end of program");
  return 0;
}
