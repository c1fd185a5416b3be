// The launcher's settings, read once at start-up from its TOML file.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct LauncherConfig {
  int64_t dest_port = 0;  // the mission server's port; checked, not used further
  int64_t recv_port = 0;  // the UDP port the launcher receives on
  std::string dest_ip;    // the only address requests are taken from
  in_addr dest_address{};  // dest_ip parsed
  // Script path of every module switch, by key ("modoules1_path_on" .. "modoules4_path_off").
  std::map<std::string, std::string> scripts;
};

// A configuration that cannot be used; the text names the file and the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The eight script keys, module 1 to 4, "_on" before "_off".
std::vector<std::string> ScriptKeys();

// Parses and checks the file: every key present with its type, recv_port a UDP port, dest_ip a
// dotted IPv4 address. Throws ConfigError otherwise.
LauncherConfig LoadLauncherConfig(const std::string& path);
