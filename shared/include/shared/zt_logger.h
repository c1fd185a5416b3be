// ZtLogger: a named logger over the log4cplus root logger with one printf-style function per level.
//
// Each line's message is "] [<module>] " followed by the caller's formatted text (or
// ":0x<code>] [<module>] " for the coded warn). Routing, layout and thresholds come from the
// logging properties file that ZtLogger::initialize hands to log4cplus.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include <log4cplus/logger.h>

#define ZT_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

class ZtLogger {
 public:
  // Library level values of the level functions; notice sits between INFO and WARN.
  static constexpr int kTrace = 0;
  static constexpr int kDebug = 10000;
  static constexpr int kInfo = 20000;
  static constexpr int kNotice = 25000;
  static constexpr int kWarn = 30000;
  static constexpr int kError = 40000;
  static constexpr int kFatal = 50000;
  // Size of the buffer the line's format is composed in; a longer composition is cut to one less.
  static constexpr size_t kComposeBuffer = 1024;

  explicit ZtLogger(const std::string& module);
  ~ZtLogger();

  const std::string& module() const { return module_; }

  void trace(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kTrace, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  void debug(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kDebug, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  void info(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kInfo, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  // One text logged as it stands, without formatting.
  void info(const std::string& text) { emitText(kInfo, text, __FILE__, __LINE__, __func__); }
  void notice(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kNotice, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  void warn(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kWarn, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  void warn(uint16_t code, const char* fmt, ...) ZT_PRINTF_FORMAT(3, 4) {
    va_list a; va_start(a, fmt); emit(kWarn, &code, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  void error(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kError, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }
  void fatal(const char* fmt, ...) ZT_PRINTF_FORMAT(2, 3) {
    va_list a; va_start(a, fmt); emit(kFatal, nullptr, fmt, a, __FILE__, __LINE__, __func__); va_end(a);
  }

  // Sets log4cplus up once per process: resolves "default" paths from the program's own path,
  // gives the file appender the log directory and program name, reads the properties and starts
  // the watch thread that re-reads them every watch_ms milliseconds.
  static void initialize(const std::string& name, const std::string& log_dir,
                         const std::string& properties, uint32_t watch_ms);

  // Where initialize puts the log files and which properties file it reads.
  struct Paths {
    std::string log_dir;
    std::string properties;
  };
  // The base directory that "default" paths hang off, for a program at exe_path run in cwd.
  static std::string baseDirectory(const std::string& exe_path, const std::string& cwd);
  // The paths initialize uses; exe_path and cwd are consulted only for a "default" argument.
  static Paths resolvePaths(const std::string& log_dir, const std::string& properties,
                            const std::string& exe_path, const std::string& cwd);
  // The format text of one line: prefix and caller's format, cut to kComposeBuffer - 1 bytes.
  static std::string composeFormat(const std::string& module, const uint16_t* code, const char* fmt);

 private:
  void emit(int level, const uint16_t* code, const char* fmt, va_list args, const char* file, int line,
            const char* func) const;
  void emitText(int level, const std::string& text, const char* file, int line, const char* func) const;

  log4cplus::Logger logger_;
  std::string module_;
};
