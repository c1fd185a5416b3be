// Runs fixed commands for the module watchdog. A command is an argument list whose first entry is
// an absolute program path; it runs without a shell and with a time limit, so no text that
// reaches the server can change what runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class ShellWorker {
 public:
  using Command = std::vector<std::string>;
  static constexpr std::chrono::milliseconds kDefaultLimit{10000};

  // The command's whole standard output; the empty text when it cannot be started (a relative
  // program path included).
  static std::string ExecShell(const Command& command, std::chrono::milliseconds limit = kDefaultLimit);
  // Runs the command; its output goes straight to the program's own standard output and error,
  // and the wait ends when the command itself ends, background jobs left aside. A failure is
  // reported on standard error: "Error executing command: ", "Command exited with status: " or
  // "Command terminated by signal: " (a command killed at the time limit counts as signal 9).
  static void HideExecShell(const Command& command, std::chrono::milliseconds limit = kDefaultLimit);
};
