#include "shared/zt_logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/loglevel.h>

namespace {

constexpr const char* kDefault = "default";

// Doubles every '%' so that a text placed into a format is shown as it stands.
std::string escapePercent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string readExePath() {
  char buf[1024] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) {
    fprintf(stderr, "Failed to get current working directory.\n");
    return std::string();
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string currentDirectory() {
  char buf[1024] = {0};
  if (getcwd(buf, sizeof(buf)) == nullptr) return std::string();
  return std::string(buf);
}

// The library has no level of its own between INFO and WARN; these give it a name.
const log4cplus::tstring& noticeName(log4cplus::LogLevel level) {
  static const log4cplus::tstring name = LOG4CPLUS_TEXT("NOTICE");
  static const log4cplus::tstring none;
  return level == ZtLogger::kNotice ? name : none;
}

log4cplus::LogLevel noticeLevel(const log4cplus::tstring& text) {
  return text == LOG4CPLUS_TEXT("NOTICE") ? ZtLogger::kNotice : log4cplus::NOT_SET_LOG_LEVEL;
}

}  // namespace

ZtLogger::ZtLogger(const std::string& module) : logger_(log4cplus::Logger::getRoot()), module_(module) {}

ZtLogger::~ZtLogger() = default;

std::string ZtLogger::composeFormat(const std::string& module, const uint16_t* code, const char* fmt) {
  std::string composed;
  if (code != nullptr) {
    char hex[16];
    snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(*code));
    composed = std::string(":0x") + hex;
  }
  composed += "] [" + escapePercent(module) + "] " + (fmt != nullptr ? fmt : "");
  if (composed.size() > kComposeBuffer - 1) {
    composed.resize(kComposeBuffer - 1);
    // A cut that leaves a lone '%' at the end would make the format invalid: drop it.
    size_t run = 0;
    for (auto it = composed.rbegin(); it != composed.rend() && *it == '%'; ++it) ++run;
    if (run % 2 == 1) composed.pop_back();
  }
  return composed;
}

void ZtLogger::emit(int level, const uint16_t* code, const char* fmt, va_list args, const char* file, int line,
                    const char* func) const {
  const std::string composed = composeFormat(module_, code, fmt);
  if (!logger_.isEnabledFor(level)) return;
  // The per-thread buffer grows until the whole message fits.
  log4cplus::helpers::snprintf_buf& buf = log4cplus::detail::get_macro_body_snprintf_buf();
  const char* message = nullptr;
  int ret;
  do {
    va_list copy;
    va_copy(copy, args);
    ret = buf.print_va_list(message, composed.c_str(), copy);
    va_end(copy);
  } while (ret == -1);
  log4cplus::detail::macro_forced_log(logger_, level, log4cplus::tstring(message), file, line, func);
}

void ZtLogger::emitText(int level, const std::string& text, const char* file, int line, const char* func) const {
  if (!logger_.isEnabledFor(level)) return;
  log4cplus::detail::macro_forced_log(logger_, level, "] [" + module_ + "] " + text, file, line, func);
}

std::string ZtLogger::baseDirectory(const std::string& exe_path, const std::string& cwd) {
  // The third component of the program's absolute path decides the base.
  const size_t first = exe_path.size() > 1 ? exe_path.find('/', 1) : std::string::npos;
  const size_t second = first == std::string::npos ? first : exe_path.find('/', first + 1);
  const size_t third = second == std::string::npos ? second : exe_path.find('/', second + 1);
  std::string component;
  if (second != std::string::npos && third != std::string::npos)
    component = exe_path.substr(second + 1, third - second - 1);
  if (component == "vq_exe") return exe_path.substr(0, third + 1);
  if (component == "vq_nimb" || component == "pell_nimb" || component == "vq_nimb_pell")
    return exe_path.substr(0, third + 1) + "system/";
  return cwd + "/";
}

ZtLogger::Paths ZtLogger::resolvePaths(const std::string& log_dir, const std::string& properties,
                                       const std::string& exe_path, const std::string& cwd) {
  Paths paths{log_dir, properties};
  if (log_dir == kDefault || properties == kDefault) {
    const std::string base = baseDirectory(exe_path, cwd);
    if (log_dir == kDefault) paths.log_dir = base + "log/";
    if (properties == kDefault) paths.properties = base + "/conf/log.properties";
  }
  if (properties != kDefault && properties.find("/log.properties") == std::string::npos)
    paths.properties = properties + "/log.properties";
  return paths;
}

void ZtLogger::initialize(const std::string& name, const std::string& log_dir, const std::string& properties,
                          uint32_t watch_ms) {
  std::string exe, cwd;
  if (log_dir == kDefault || properties == kDefault) {
    exe = readExePath();
    cwd = currentDirectory();
  }
  const Paths paths = resolvePaths(log_dir, properties, exe, cwd);

  // This log4cplus has no per-appender directory setting of its own: the properties file names its
  // files as ${LOG_PATH}/${LOG_NAME}.log, and the watch thread expands those from the environment.
  setenv("LOG_NAME", name.c_str(), 1);
  setenv("LOG_PATH", paths.log_dir.c_str(), 1);

  log4cplus::initialize();
  log4cplus::getLogLevelManager().pushToStringMethod(noticeName);
  log4cplus::getLogLevelManager().pushFromStringMethod(noticeLevel);
  // Made once and kept for the life of the process.
  new log4cplus::ConfigureAndWatchThread(paths.properties, watch_ms);
}
