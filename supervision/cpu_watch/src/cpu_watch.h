// CpuWatch: logs a snapshot of the computer's load once a second, learnt from shell commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/zt_logger.h"

class CpuWatch {
 public:
  // One process of a top list; share is the percentage of processor time or memory ps reports.
  struct ProcessEntry {
    std::string name;  // as ps prints it, line end included; empty once the process has ended
    int pid = 0;
    float share = 0.0f;
  };

  CpuWatch();

  // Logs a snapshot, sleeps 1 s, and again, until the process is killed.
  [[noreturn]] void run();
  // One snapshot, without the pause.
  void runCycle();

  void log(const std::string& text);
  // The command's standard output; empty (and logged) when it cannot be started.
  std::string executeCommand(const std::string& command);
  std::string getProcessName(int pid);
  std::vector<ProcessEntry> getTopProcesses(int n);
  std::vector<ProcessEntry> getTopProcessesByMemory(int n);
  // MHz from "CPU MHz", else from "CPU max"; 0 when neither gives a number.
  float getCPUFrequency();
  std::string getCPUSensorsOutput();
  void getTemperature();
  void getMemoryUsage();

 private:
  std::vector<ProcessEntry> topProcesses(const std::string& column, int n);
  void logProcesses(const std::vector<ProcessEntry>& entries, const std::string& label);

  std::shared_ptr<ZtLogger> logger_;
};
