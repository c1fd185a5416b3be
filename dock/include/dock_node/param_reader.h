// Reading of the docking node's required private parameters with their TOML overrides.
#pragma once

#include <stdexcept>
#include <string>

#include <ros/ros.h>

#include "dock_node/toml_overrides.h"
#include "shared/net_address.h"
#include "shared/zt_logger.h"

// Thrown when the node cannot start (a required parameter is missing, the TOML file is unusable);
// main logs nothing more and ends with a non-zero status.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Texts logged for one parameter: after the override (info), when missing, on a TOML type error;
// the last two may be empty (nothing logged).
struct ParamTexts {
  const char* info;
  const char* missing;
  const char* typeError;
};

// Reads "~toml_file", the path of the override file. Missing: logged at error, StartupError.
inline std::string ReadTomlFileParam(ZtLogger& logger) {
  static const char* const kMissing = "Load toml file error! Checkout your launch file first please.";
  std::string path;
  if (!ros::NodeHandle("~").getParam("toml_file", path)) {
    logger.error("%s", kMissing);
    throw StartupError(kMissing);
  }
  return path;
}

class ParamReader {
 public:
  ParamReader(const TomlOverrides& toml, ZtLogger& logger) : mToml(toml), mLogger(logger) {}

  // Reads "~<name>", applies the override under <name> and logs the value in use.
  // Missing: logs texts.missing at error and throws StartupError.
  template <typename T>
  void Read(const std::string& name, T& value, const ParamTexts& texts) {
    if (!mPrivate.getParam(name, value)) {
      if (texts.missing && *texts.missing) mLogger.error("%s", texts.missing);
      throw StartupError(texts.missing ? texts.missing : ("missing parameter ~" + name));
    }
    try {
      mToml.Override(name, value);
    } catch (const std::exception& e) {
      if (texts.typeError && *texts.typeError) LogError(texts.typeError, e.what());
      return;
    }
    if (texts.info && *texts.info) LogValue(texts.info, value);
  }

  // Read, then the value must be a port of 1 to 65535 (a wider int would be cut to 16 bits).
  void ReadPort(const std::string& name, int& value, const ParamTexts& texts) {
    Read(name, value, texts);
    if (!nimb::IsValidPort(value)) Refuse(name, std::to_string(value) + " is not a port (1 to 65535)");
  }
  // Read, then the value must be a dotted IPv4 address.
  void ReadIpv4(const std::string& name, std::string& value, const ParamTexts& texts) {
    Read(name, value, texts);
    in_addr address{};
    if (!nimb::ParseIpv4(value, &address)) Refuse(name, "\"" + value + "\" is not an IPv4 address");
  }

 private:
  // The texts hold exactly one conversion of the value's kind, so they are formats of our own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  void LogError(const char* fmt, const char* text) { mLogger.error(fmt, text); }
  void LogValue(const char* fmt, const std::string& v) { mLogger.info(fmt, v.c_str()); }
  void LogValue(const char* fmt, int v) { mLogger.info(fmt, v); }
  void LogValue(const char* fmt, float v) { mLogger.info(fmt, static_cast<double>(v)); }
#pragma GCC diagnostic pop

  void Refuse(const std::string& name, const std::string& why) {
    const std::string text = "Parameter " + name + ": " + why + ".";
    mLogger.error("%s", text.c_str());
    throw StartupError(text);
  }

  const TomlOverrides& mToml;
  ZtLogger& mLogger;
  ros::NodeHandle mPrivate{"~"};
};
