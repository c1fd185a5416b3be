/*
 * Samples the machine's load about once a second with ordinary command line tools and writes the
 * readings to the log. Each reading takes the same path: a shell command is run, its output is
 * collected as text, parsed where a number is needed, and logged. A command that gives nothing
 * costs only its own entry, and the cycle goes on. All the work happens on the calling thread, so
 * a slow command delays everything after it.
 */
#include "cpu_watch.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "shared/bundle_paths.h"

namespace {

// The value is the third word of "CPU MHz: 2400.000" but the fourth of "CPU max MHz: 4000.0000". A
// system that does not print the line gives empty output, which is what triggers the fallback.
constexpr const char* kCurrentMhz = "lscpu | grep 'CPU MHz' | awk '{print $3}'";
constexpr const char* kMaxMhz = "lscpu | grep 'CPU max' | awk '{print $4}'";

}  // namespace

CpuWatch::CpuWatch() {
  // The logging set-up comes first, so that the logger created next already writes to the
  // configured place.
  ZtLogger::initialize("cpu_watch", bundle::kLogDir, bundle::kLogProperties, 3000);
  logger_ = std::make_shared<ZtLogger>("cpu_watch");
}

void CpuWatch::run() {
  while (true) {
    runCycle();
    // The pause is added to the time the commands take, so the period is longer than one second.
    sleep(1);
  }
}

void CpuWatch::runCycle() {
  log("=============================分割线===============================");
  const std::vector<ProcessEntry> by_cpu = getTopProcesses(5);
  log("Top 5 processes with highest CPU usage:");
  logProcesses(by_cpu, "CPU usage");

  // Only selects the label. getCPUFrequency runs the command again and falls back to the maximum
  // by the same test for empty output.
  const bool has_current = !executeCommand(kCurrentMhz).empty();
  const float frequency = getCPUFrequency();
  log((has_current ? "CPU frequency: " : "CPU max frequency: ") + std::to_string(frequency));

  getTemperature();
  getMemoryUsage();

  const std::vector<ProcessEntry> by_memory = getTopProcessesByMemory(5);
  log("Top 5 processes with highest memory usage:");
  logProcesses(by_memory, "Memory usage");
}

void CpuWatch::log(const std::string& text) {
  if (logger_) logger_->info(text);
}

std::string CpuWatch::executeCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // One command that cannot be started costs its entry, not the watch.
    log("popen() failed!");
    return std::string();
  }
  std::string output;
  // A line longer than 127 characters arrives in several pieces, which the appending joins again.
  char buffer[128];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // Waits for the command to finish. Its exit status is not used, so callers recognise a failure
  // only by empty or unusable output.
  pclose(pipe);
  return output;
}

std::string CpuWatch::getProcessName(int pid) {
  // The equals sign after comm suppresses the heading. If the process has ended since it was
  // listed, the name is empty.
  return executeCommand("ps -p " + std::to_string(pid) + " -o comm=");
}

std::vector<CpuWatch::ProcessEntry> CpuWatch::getTopProcesses(int n) { return topProcesses("%cpu", n); }

std::vector<CpuWatch::ProcessEntry> CpuWatch::getTopProcessesByMemory(int n) { return topProcesses("%mem", n); }

std::vector<CpuWatch::ProcessEntry> CpuWatch::topProcesses(const std::string& column, int n) {
  // One line more than n is taken because ps prints a heading first: for n = 5, head keeps 6
  // lines. The minus before the column sorts the highest share to the top.
  const std::string output =
      executeCommand("ps -eo pid," + column + " --sort=-" + column + " | head -n " + std::to_string(n + 1));
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line);  // the column heading
  std::vector<ProcessEntry> entries;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ProcessEntry entry;
    // Lines without a pid and a number are skipped, so the result can hold fewer than n entries,
    // or none if ps failed.
    if (!(fields >> entry.pid >> entry.share)) continue;
    entry.name = getProcessName(entry.pid);
    entries.push_back(entry);
  }
  return entries;
}

void CpuWatch::logProcesses(const std::vector<ProcessEntry>& entries, const std::string& label) {
  for (const ProcessEntry& e : entries)
    log("Process: " + e.name + ", PID: " + std::to_string(e.pid) + ", " + label + ": " + std::to_string(e.share));
}

float CpuWatch::getCPUFrequency() {
  std::string output = executeCommand(kCurrentMhz);
  if (output.empty()) output = executeCommand(kMaxMhz);
  try {
    // Reads the leading number and ignores the rest, such as the newline. If both commands gave
    // nothing, stof throws invalid_argument, and the result is 0 with a line in the log.
    return std::stof(output);
  } catch (const std::invalid_argument&) {
    log("Invalid argument: std::stof");
  } catch (const std::out_of_range&) {
    log("Out of range: std::stof");
  }
  return 0.0f;
}

std::string CpuWatch::getCPUSensorsOutput() { return executeCommand("sensors"); }

void CpuWatch::getTemperature() {
  const std::string output = getCPUSensorsOutput();
  log("CPU temperature:");
  // The tool's text is logged unparsed as one entry, and is empty if sensors printed nothing.
  log(output);
}

void CpuWatch::getMemoryUsage() {
  const std::string output = executeCommand("free -h");
  log("Memory usage:");
  log(output);
}
