#include "mission_server/bridge/shell_worker.h"

#include <cstdio>

#include "shared/process_start.h"

namespace {

// Only an absolute program path: a relative one would be looked up on PATH.
bool IsFixedCommand(const ShellWorker::Command& command) {
  return !command.empty() && !command[0].empty() && command[0][0] == '/';
}

std::string Joined(const ShellWorker::Command& command) {
  std::string text;
  for (const std::string& part : command) text += (text.empty() ? "" : " ") + part;
  return text;
}

}  // namespace

std::string ShellWorker::ExecShell(const Command& command, std::chrono::milliseconds limit) {
  if (!IsFixedCommand(command)) return std::string();
  const nimb::ProgramResult result = nimb::RunProgram(command, limit);
  return result.started ? result.output : std::string();
}

void ShellWorker::HideExecShell(const Command& command, std::chrono::milliseconds limit) {
  // Not through a pipe: a command that leaves a job in the background ("nohup ... &") returns at
  // once, and the job keeps writing where this program writes.
  const nimb::ProgramResult result =
      IsFixedCommand(command) ? nimb::RunProgramInPlace(command, limit) : nimb::ProgramResult();
  if (!result.started) {
    fprintf(stderr, "Error executing command: %s\n", Joined(command).c_str());
  } else if (result.term_signal != 0) {
    fprintf(stderr, "Command terminated by signal: %d\n", result.term_signal);
  } else if (result.exit_status != 0) {
    fprintf(stderr, "Command exited with status: %d\n", result.exit_status);
  }
  fflush(stderr);
}
