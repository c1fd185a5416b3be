/*
 * Turns the launcher's TOML file into a checked LauncherConfig, or throws a ConfigError whose text
 * names the file. Values are fetched through typed readers that share Require for presence and
 * Fail for the wording; the port range and the address form are checked only after that. The
 * script keys come from ScriptKeys, so the keys loaded here are exactly the ones it lists.
 */
#include "launcher_config.h"

#include <toml.hpp>

#include "shared/net_address.h"

namespace {

using Document = toml::basic_value<toml::discard_comments>;

[[noreturn]] void Fail(const std::string& path, const std::string& key, const std::string& problem) {
  throw ConfigError("configuration file " + path + ": key " + key + " " + problem);
}

// The result refers into doc, so it can be used only while the caller's document lives.
const Document& Require(const Document& doc, const std::string& path, const std::string& key) {
  if (!doc.contains(key)) Fail(path, key, "is missing");
  return doc.at(key);
}

int64_t RequireInteger(const Document& doc, const std::string& path, const std::string& key) {
  const Document& v = Require(doc, path, key);
  if (!v.is_integer()) Fail(path, key, "must be an integer");
  return v.as_integer();
}

std::string RequireString(const Document& doc, const std::string& path, const std::string& key) {
  const Document& v = Require(doc, path, key);
  if (!v.is_string()) Fail(path, key, "must be a string");
  return v.as_string().str;
}

}  // namespace

std::vector<std::string> ScriptKeys() {
  std::vector<std::string> keys;
  for (int module = 1; module <= 4; ++module) {
    // Module 2 gives "modoules2_path_on" and "modoules2_path_off". The Manager builds the same
    // keys from its own prefixes, so both spellings must change together.
    const std::string prefix = "modoules" + std::to_string(module) + "_path";
    keys.push_back(prefix + "_on");
    keys.push_back(prefix + "_off");
  }
  return keys;
}

LauncherConfig LoadLauncherConfig(const std::string& path) {
  Document doc;
  try {
    doc = toml::parse(path);
  } catch (const std::exception& e) {
    throw ConfigError("cannot read configuration file " + path + ": " + e.what());
  }
  if (!doc.is_table()) throw ConfigError("configuration file " + path + " is not a table of keys");

  LauncherConfig config;
  config.dest_port = RequireInteger(doc, path, "dest_port");
  config.recv_port = RequireInteger(doc, path, "recv_port");
  config.dest_ip = RequireString(doc, path, "dest_ip");
  // Tested on the 64-bit value, before the Manager narrows it to int: 70000 is an integer but
  // stops here.
  if (!nimb::IsValidPort(config.recv_port)) Fail(path, "recv_port", "must be a UDP port (1 to 65535)");
  if (!nimb::ParseIpv4(config.dest_ip, &config.dest_address)) Fail(path, "dest_ip", "must be a dotted IPv4 address");
  // Every switch is checked now, so that a missing one is not first met when a request needs it.
  for (const std::string& key : ScriptKeys()) config.scripts[key] = RequireString(doc, path, key);
  return config;
}
