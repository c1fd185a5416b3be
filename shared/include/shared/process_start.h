// Starting other programs without a shell: the argument list goes to exec as it is, so no text
// from configuration or from a peer can change what runs. The child inherits no descriptor but
// standard input (/dev/null), output and error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nimb {

struct ProgramResult {
  bool started = false;     // exec succeeded
  bool timed_out = false;   // killed at the time limit
  int exit_status = -1;     // the exit status, or -1 when it did not exit normally
  int term_signal = 0;      // the signal that ended it (SIGKILL at the time limit), else 0
  std::string output;       // standard output and error, interleaved
  std::string error;        // why it could not be started
};

// Runs argv (argv[0] looked up on PATH) and waits for it at most `limit`; a program still running
// then is killed (SIGKILL) and reaped.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The same wait, but the program writes straight to this program's own standard output and error
// (`output` stays empty): a background job it leaves behind holds no pipe of ours, so the wait
// ends when the program itself ends.
ProgramResult RunProgramInPlace(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts argv in the background like a shell's `&` job: not waited for (double fork, so nothing is
// left to reap), standard input /dev/null, SIGINT and SIGQUIT ignored. True once exec succeeded;
// false with the reason in *error.
bool StartDetached(const std::vector<std::string>& argv, std::string* error);

}  // namespace nimb
