// The configuration set of one robot model: nine TOML documents, loaded once at start-up from the
// default, configure and override directories beside the program. The TOML library stays inside
// toml_worker.cpp; callers read the documents through the typed lookups below.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "shared/common_records.h"

class TomlWorker {
 public:
  enum class Doc { kConfig, kRobot, kFormat, kMap, kType, kData, kModule, kNavConfig, kNavConfigNew };
  // A scalar entry of a table: TOML boolean, integer, float or string.
  using Scalar = std::variant<bool, int64_t, double, std::string>;
  using Entries = std::vector<std::pair<std::string, Scalar>>;
  // Keys from the document's top level down, e.g. {"0", "map_path"} in the map document.
  using KeyPath = std::vector<std::string>;

  // The six model names, and the ROBOT_TYPE that numbers each.
  static int RobotTypeOf(const std::string& model);  // -1 for an unknown model
  static const char* ModelOfRobotType(int64_t robot_type);  // nullptr outside 0..5

  // Loads the set for the model, the program directory taken from "/proc/self/exe". Every
  // configuration error (missing or invalid file, unknown model, bad ROBOT_TYPE, missing or
  // ill-typed required key) prints a message naming the file or key and ends the program with
  // exit status 1.
  explicit TomlWorker(const char* model);
  // The same with the program directory given (no trailing "/").
  TomlWorker(const char* model, const std::string& program_dir);
  ~TomlWorker();
  TomlWorker(const TomlWorker&) = delete;
  TomlWorker& operator=(const TomlWorker&) = delete;

  // The directory of the running executable, without a trailing "/"; empty when unreadable.
  static std::string ProgramDirectory();

  const std::string& model() const { return model_; }
  int robot_type() const { return robot_type_; }
  std::string DefaultDir() const;
  std::string ConfigureDir() const;
  std::string OverrideDir() const;

  // Message format lookups.
  // From an index built at load; the lists stay valid as long as the set.
  const std::vector<std::string>& GetBasicParameter() const;
  std::string GetMapping(const std::string& type, const std::string& command) const;  // "" if absent
  const std::vector<std::string>& GetSubItems(const std::string& kind) const;  // empty if absent
  const std::vector<std::string>& GetRecvParameters(const std::string& kind) const;
  const std::vector<std::string>& GetSendParameters(const std::string& kind) const;
  // True only for a boolean true under nav_config_new's FEATURE_CONFIG table.
  bool GetFeatureFlag(const std::string& name) const;

  // Stored values: tag 1 integer, 2 float, 3 text, 0 for anything else or absent. Never fails.
  DataValue GetData(const std::string& group, const std::string& key);
  // Sets the entries under the data document's table group and replaces the override "data.toml"
  // with the whole document. When the file cannot be written the failure is logged, neither the
  // document nor the file changes and false is returned.
  bool SetData(const std::string& group, const Entries& values);

  Common::ModuleInfo GetModuleInfo(const std::string& name) const;
  // The module document's array of texts under key; a missing key is a configuration error.
  std::vector<std::string> GetModules(const std::string& key) const;

  // Typed lookups of any document. Find* give nothing for a missing key or another kind (an
  // integer is not a float); Require* end the program naming the document and key instead.
  bool Contains(Doc doc, const KeyPath& path) const;
  std::optional<std::string> FindString(Doc doc, const KeyPath& path) const;
  std::optional<int64_t> FindInteger(Doc doc, const KeyPath& path) const;
  std::optional<double> FindFloat(Doc doc, const KeyPath& path) const;
  std::optional<bool> FindBool(Doc doc, const KeyPath& path) const;
  std::optional<std::vector<std::string>> FindStringArray(Doc doc, const KeyPath& path) const;
  // The scalar entries of a table, ordered by key; entries of other kinds (arrays, tables) are left out.
  std::optional<Entries> FindTable(Doc doc, const KeyPath& path) const;
  // The keys of a table, ordered; nothing when path names no table.
  std::optional<std::vector<std::string>> FindKeys(Doc doc, const KeyPath& path) const;
  std::string RequireString(Doc doc, const KeyPath& path) const;
  int64_t RequireInteger(Doc doc, const KeyPath& path) const;
  double RequireFloat(Doc doc, const KeyPath& path) const;
  std::vector<std::string> RequireStringArray(Doc doc, const KeyPath& path) const;
  // The config document's dotted IPv4 address under ip_key and port under port_key (plus
  // port_offset); an address that does not parse or a port outside 1 to 65535 ends the program
  // naming both keys, like a missing key.
  sockaddr_in RequireEndpoint(const std::string& ip_key, const std::string& port_key, int port_offset = 0) const;

  // The file name of a document ("config", "robot", ...), as it appears in messages.
  static const char* DocName(Doc doc);

 private:
  struct Documents;
  // The message format tables, copied out of the format document once it is checked.
  struct FormatIndex {
    std::vector<std::string> basic;
    std::unordered_map<std::string, std::string> mapping;
    std::unordered_map<std::string, std::vector<std::string>> subitems, recv, send;
  };
  void Load();
  void IndexFormat();
  // Every address and port key of the config document parses and is in range.
  void CheckEndpoints() const;
  std::unique_lock<std::mutex> LockFor(Doc doc) const;

  std::string model_;
  std::string program_dir_;
  int robot_type_ = -1;
  std::unique_ptr<Documents> docs_;
  std::unique_ptr<FormatIndex> format_;
  mutable std::mutex data_mutex_;  // the data document's reads and its rewrite
};
