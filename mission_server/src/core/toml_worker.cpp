// The only source file that includes the TOML library.
#include "mission_server/core/toml_worker.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <toml.hpp>

#include "mission_server/core/atomic_file.h"
#include "shared/bundle_paths.h"
#include "shared/net_address.h"
#include "shared/zt_logger.h"

namespace {

// The six models in the order the argument is compared with them, and the ROBOT_TYPE of each.
struct ModelEntry {
  const char* name;
  // Also selects the format file and the module file in Load.
  int robot_type;
};
constexpr ModelEntry kModels[] = {{"m27", 1}, {"m27q", 3}, {"m27qv", 4}, {"m33", 2}, {"m41", 0}, {"m41v", 5}};

// A configuration error: printed and logged, then the program ends. A required key may first be
// read after ROS and service threads have started, so the end skips the static destructors (they
// would tear down what those threads still use) and leaves with status 1 at once.
[[noreturn]] void ConfigFatal(const std::string& message) {
  fprintf(stderr, "mission_server configuration error: %s\n", message.c_str());
  ZtLogger("Socket").fatal("configuration error: %s", message.c_str());
  // _exit does not flush stdio buffers, so this must come first or buffered output is lost.
  fflush(nullptr);
  _exit(1);
}

// Returns only a fully parsed document. A missing file is as fatal as a syntax error, so the
// override files must exist too, even if they hold nothing.
toml::value ParseFile(const std::string& path) {
  try {
    return toml::parse(path);
  } catch (const std::exception& e) {
    ConfigFatal("cannot load " + path + ": " + e.what());
  }
}

// Every top-level key of the override replaces the default's value under that key, whole.
toml::value Merge(toml::value base, const toml::value& override_doc) {
  if (!base.is_table()) base = toml::table{};
  if (override_doc.is_table()) {
    // With A = {x = 1, y = 2} in the default and A = {x = 5} in the override, the result is A = {x
    // = 5}: y is gone. An override must therefore repeat each key of the table that it wants to
    // keep.
    for (const auto& [key, value] : override_doc.as_table()) base.as_table()[key] = value;
  }
  return base;
}

// Follows the keys one table at a time and returns a pointer into doc, valid only while that
// document stays unchanged. A missing key and a step into something that is not a table both give
// nullptr; an empty path gives the document itself.
const toml::value* Walk(const toml::value& doc, const TomlWorker::KeyPath& path) {
  const toml::value* v = &doc;
  for (const auto& key : path) {
    if (!v->is_table()) return nullptr;
    const auto& table = v->as_table();
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    v = &it->second;
  }
  return v;
}

// Joins the keys for error messages: {"0", "map_path"} becomes "0.map_path".
std::string PathText(const TomlWorker::KeyPath& path) {
  std::string text;
  for (const auto& key : path) text += (text.empty() ? "" : ".") + key;
  return text;
}

// One element that is not a string rejects the whole array. An empty array is accepted and gives
// an empty vector, which callers can tell from nullopt.
std::optional<std::vector<std::string>> StringArray(const toml::value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string().str);
  }
  return out;
}

}  // namespace

// Defined here so that the library's value type stays inside this source file; the class reaches
// the documents through the docs_ pointer. A document that Load does not fill stays an empty
// value, in which Walk finds nothing.
struct TomlWorker::Documents {
  toml::value config, robot, format, map, type, data, module, nav_config, nav_config_new;

  toml::value& Of(Doc doc) {
    switch (doc) {
      case Doc::kConfig: return config;
      case Doc::kRobot: return robot;
      case Doc::kFormat: return format;
      case Doc::kMap: return map;
      case Doc::kType: return type;
      case Doc::kData: return data;
      case Doc::kModule: return module;
      case Doc::kNavConfig: return nav_config;
      case Doc::kNavConfigNew: return nav_config_new;
    }
    return config;
  }
};

const char* TomlWorker::DocName(Doc doc) {
  switch (doc) {
    case Doc::kConfig: return "config";
    case Doc::kRobot: return "robot";
    case Doc::kFormat: return "format";
    case Doc::kMap: return "map";
    case Doc::kType: return "type";
    case Doc::kData: return "data";
    case Doc::kModule: return "module";
    case Doc::kNavConfig: return "nav_config";
    case Doc::kNavConfigNew: return "nav_config_new";
  }
  return "?";
}

// The match is exact and case-sensitive: "m27q" gives 3, while "M27Q" gives -1, which Load treats
// as fatal.
int TomlWorker::RobotTypeOf(const std::string& model) {
  for (const auto& m : kModels)
    if (model == m.name) return m.robot_type;
  return -1;
}

// Takes 64 bits so that a huge number in the configuration is compared as it stands and cannot be
// narrowed into a valid type first. Returns nullptr when no model has the number.
const char* TomlWorker::ModelOfRobotType(int64_t robot_type) {
  for (const auto& m : kModels)
    if (m.robot_type == robot_type) return m.name;
  return nullptr;
}

// Locates the files by the running executable, so the working directory does not matter. For
// /opt/app/bin/server the result is "/opt/app/bin", without the final slash; on failure it is
// empty.
std::string TomlWorker::ProgramDirectory() {
  char buf[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the length comes from its return value.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

TomlWorker::TomlWorker(const char* model) : TomlWorker(model, ProgramDirectory()) {}

// A null model becomes an empty string, which Load refuses with a proper message. The constructor
// returns only when the whole set has been loaded and checked; otherwise the process has ended.
TomlWorker::TomlWorker(const char* model, const std::string& program_dir)
    : model_(model != nullptr ? model : ""), program_dir_(program_dir), docs_(new Documents) {
  Load();
}

// Defaulted here, where Documents is a complete type, as a smart pointer needs in order to delete
// it.
TomlWorker::~TomlWorker() = default;

std::string TomlWorker::DefaultDir() const { return program_dir_ + bundle::kMissionServerDefaultConf; }
std::string TomlWorker::ConfigureDir() const { return program_dir_ + bundle::kMissionServerConfigureConf; }
std::string TomlWorker::OverrideDir() const { return program_dir_ + bundle::kMissionServerOverrideConf; }

// The order matters: the merged config supplies ROBOT_TYPE, which decides the format and module
// files, and IndexFormat runs last because it relies on the checks made before it.
void TomlWorker::Load() {
  const int model_type = RobotTypeOf(model_);
  if (model_type < 0) ConfigFatal("unknown robot model \"" + model_ + "\" (m27, m27q, m27qv, m33, m41 or m41v)");
  const std::string def = DefaultDir(), conf = ConfigureDir(), over = OverrideDir();
  Documents& d = *docs_;

  d.config = Merge(ParseFile(def + "config_" + model_ + ".toml"), ParseFile(over + "config.toml"));
  // m27 and m33 share one robot file and the other four models share the second. The override must
  // carry the same file name.
  const std::string robot_file = (model_ == "m27" || model_ == "m33") ? "robot_m27.toml" : "robot_m41.toml";
  d.robot = Merge(ParseFile(def + robot_file), ParseFile(over + robot_file));

  // Read from the merged config rather than taken from the argument, so an override can change it.
  // Started as m27 with ROBOT_TYPE = 3 in the override, the server uses format_m27q.toml but keeps
  // config_m27.toml and robot_m27.toml.
  const toml::value* type_value = Walk(d.config, {"ROBOT_TYPE"});
  if (type_value == nullptr || !type_value->is_integer())
    ConfigFatal("config: ROBOT_TYPE is missing or not an integer");
  const int64_t robot_type = type_value->as_integer();
  const char* format_model = ModelOfRobotType(robot_type);
  if (format_model == nullptr) ConfigFatal("config: ROBOT_TYPE " + std::to_string(robot_type) + " is not 0 to 5");
  robot_type_ = static_cast<int>(robot_type);
  d.format = ParseFile(def + "format_" + format_model + ".toml");

  // The map, data and navigation documents take their base from the configure directory, not from
  // the default one.
  d.map = Merge(ParseFile(conf + "map.toml"), ParseFile(over + "map.toml"));
  d.type = ParseFile(def + "type.toml");
  d.data = Merge(ParseFile(conf + "data.toml"), ParseFile(over + "data.toml"));
  d.nav_config = Merge(ParseFile(conf + "nav_config.toml"), ParseFile(over + "nav_config.toml"));
  d.nav_config_new = Merge(ParseFile(conf + "nav_config_new.toml"), ParseFile(over + "nav_config_new.toml"));
  // Types 1 and 2 load no module document. For them GetModuleInfo returns an empty record and
  // GetModules ends the program.
  if (robot_type_ == 0 || robot_type_ == 3) d.module = ParseFile(def + "module_nos.toml");
  if (robot_type_ == 4 || robot_type_ == 5) d.module = ParseFile(def + "module_vos.toml");

  // Keys read at start-up by the server's parts: refuse the set now, naming the key, rather
  // than after the server has begun to serve.
  RequireStringArray(Doc::kFormat, {"BASIC"});
  const toml::value* mapping = Walk(d.format, {"MAPPING"});
  if (mapping == nullptr || !mapping->is_table()) ConfigFatal("format: MAPPING is missing or not a table");
  // IndexFormat converts these values without testing them, so a value of another type has to be
  // stopped here.
  for (const auto& [key, value] : mapping->as_table())
    if (!value.is_string()) ConfigFatal("format: MAPPING." + key + " is not a string");
  for (const char* table : {"RECV_ITEMS", "SEND_ITEMS"}) {
    const toml::value* v = Walk(d.format, {table});
    if (v == nullptr || !v->is_table()) ConfigFatal(std::string("format: ") + table + " is missing or not a table");
  }
  for (const char* list : {"FloatData", "StrData", "TypeKeyStrData"}) RequireStringArray(Doc::kType, {list});
  CheckEndpoints();
  if (robot_type_ == 0) RequireString(Doc::kConfig, {"LED_SERIAL"});
  RequireInteger(Doc::kRobot, {"LOW_BATTERY_LEVEL"});
  RequireFloat(Doc::kRobot, {"MOTOR_MAX_TEMPTURE"});
  RequireFloat(Doc::kRobot, {"MOTOR_RECOVER_TEMPTURE"});
  RequireString(Doc::kMap, {"0", "map_path"});
  RequireString(Doc::kMap, {"0", "map_perfix"});
  if (RequireStringArray(Doc::kMap, {"0", "map_suffix"}).size() < 3)
    ConfigFatal("map: 0.map_suffix needs three suffixes");
  IndexFormat();
}

// Resolves the endpoints only for the fatal error that a bad one raises; the addresses are
// discarded.
void TomlWorker::CheckEndpoints() const {
  // Every address and port the server binds or sends to; the peer links bind LOCAL_PORT and the
  // two ports after it.
  struct Endpoint {
    const char* ip;
    const char* port;
    // Ports checked upwards from the configured one: with LOCAL_PORT = 7000, offsets 0 to 2 check
    // 7000, 7001 and 7002.
    int ports_used;
  };
  for (const Endpoint& e : {Endpoint{"HOST_IP", "HOST_PORT", 1}, Endpoint{"LOCAL_IP", "LOCAL_PORT", 3},
                            Endpoint{"CHARGE_IP", "CHARGE_PORT", 1}, Endpoint{"VMAP_IP", "VMAP_PORT", 1},
                            Endpoint{"LAUNCHER_VOS_IP", "LAUNCHER_VOS_PORT", 1},
                            Endpoint{"MOTION_IP", "MOTION_PORT", 1}})
    for (int offset = 0; offset < e.ports_used; ++offset) RequireEndpoint(e.ip, e.port, offset);
}

sockaddr_in TomlWorker::RequireEndpoint(const std::string& ip_key, const std::string& port_key,
                                        int port_offset) const {
  const std::string ip = RequireString(Doc::kConfig, {ip_key});
  // The sum stays in 64 bits, so an out-of-range port reaches the parser as it is instead of
  // wrapping to a valid one.
  const int64_t port = RequireInteger(Doc::kConfig, {port_key}) + port_offset;
  sockaddr_in endpoint{};
  std::string why;
  if (!nimb::ParseIpv4Endpoint(ip, port, &endpoint, &why))
    ConfigFatal("config: " + ip_key + " / " + port_key + (port_offset ? " + " + std::to_string(port_offset) : "") +
                ": " + why);
  return endpoint;
}

// For the other documents the returned lock owns no mutex, so each reader can hold it in the same
// way. The data mutex is not recursive: code that already holds it must not call a Find or Require
// method on the data document.
std::unique_lock<std::mutex> TomlWorker::LockFor(Doc doc) const {
  // Only the data document changes after loading.
  return doc == Doc::kData ? std::unique_lock<std::mutex>(data_mutex_) : std::unique_lock<std::mutex>();
}

bool TomlWorker::Contains(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  return Walk(docs_->Of(doc), path) != nullptr;
}

// Returns a copy, so the result outlives the lock. A missing key and a value of another type both
// give nullopt, here and in the Find methods below.
std::optional<std::string> TomlWorker::FindString(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  const toml::value* v = Walk(docs_->Of(doc), path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string().str;
}

std::optional<int64_t> TomlWorker::FindInteger(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  const toml::value* v = Walk(docs_->Of(doc), path);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_integer();
}

// An integer is not converted: 80 is refused where 80.0 is accepted, and RequireFloat inherits
// this.
std::optional<double> TomlWorker::FindFloat(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  const toml::value* v = Walk(docs_->Of(doc), path);
  if (v == nullptr || !v->is_floating()) return std::nullopt;
  return v->as_floating();
}

std::optional<bool> TomlWorker::FindBool(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  const toml::value* v = Walk(docs_->Of(doc), path);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->as_boolean();
}

std::optional<std::vector<std::string>> TomlWorker::FindStringArray(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  return StringArray(Walk(docs_->Of(doc), path));
}

std::optional<TomlWorker::Entries> TomlWorker::FindTable(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  const toml::value* v = Walk(docs_->Of(doc), path);
  if (v == nullptr || !v->is_table()) return std::nullopt;
  // The map puts the entries in key order, so the result does not depend on how the library stores
  // a table. Arrays, nested tables and dates match no branch below and are left out.
  std::map<std::string, Scalar> sorted;
  for (const auto& [key, e] : v->as_table()) {
    if (e.is_boolean()) sorted.emplace(key, e.as_boolean());
    else if (e.is_integer()) sorted.emplace(key, static_cast<int64_t>(e.as_integer()));
    else if (e.is_floating()) sorted.emplace(key, e.as_floating());
    else if (e.is_string()) sorted.emplace(key, e.as_string().str);
  }
  return Entries(sorted.begin(), sorted.end());
}

// Lists each key whatever the type of its value, so it can return more keys than FindTable does
// for the same table.
std::optional<std::vector<std::string>> TomlWorker::FindKeys(Doc doc, const KeyPath& path) const {
  auto lock = LockFor(doc);
  const toml::value* v = Walk(docs_->Of(doc), path);
  if (v == nullptr || !v->is_table()) return std::nullopt;
  std::map<std::string, int> sorted;
  for (const auto& entry : v->as_table()) sorted.emplace(entry.first, 0);
  std::vector<std::string> keys;
  for (const auto& entry : sorted) keys.push_back(entry.first);
  return keys;
}

// The Require methods wrap their Find counterparts and never return without a value: they end the
// program with a message such as "map: 0.map_path is missing or not a string". Use Find for keys
// that may be absent.
std::string TomlWorker::RequireString(Doc doc, const KeyPath& path) const {
  auto v = FindString(doc, path);
  if (!v) ConfigFatal(std::string(DocName(doc)) + ": " + PathText(path) + " is missing or not a string");
  return *v;
}

int64_t TomlWorker::RequireInteger(Doc doc, const KeyPath& path) const {
  auto v = FindInteger(doc, path);
  if (!v) ConfigFatal(std::string(DocName(doc)) + ": " + PathText(path) + " is missing or not an integer");
  return *v;
}

double TomlWorker::RequireFloat(Doc doc, const KeyPath& path) const {
  auto v = FindFloat(doc, path);
  if (!v) ConfigFatal(std::string(DocName(doc)) + ": " + PathText(path) + " is missing or not a float");
  return *v;
}

std::vector<std::string> TomlWorker::RequireStringArray(Doc doc, const KeyPath& path) const {
  auto v = FindStringArray(doc, path);
  if (!v) ConfigFatal(std::string(DocName(doc)) + ": " + PathText(path) + " is missing or not an array of strings");
  return *v;
}

// Copies the lists and mappings into hash maps once, so that lookups need neither a walk through
// the document nor a lock.
void TomlWorker::IndexFormat() {
  // The format document never changes after loading; every message looks it up several times.
  format_ = std::make_unique<FormatIndex>();
  format_->basic = RequireStringArray(Doc::kFormat, {"BASIC"});
  // Dereferenced without a test because Load has already refused a MAPPING that is missing or not
  // a table.
  for (const auto& [key, value] : Walk(docs_->format, {"MAPPING"})->as_table())
    format_->mapping.emplace(key, value.as_string().str);
  struct Table {
    const char* name;
    std::unordered_map<std::string, std::vector<std::string>>* lists;
  };
  for (const Table& t : {Table{"SUBITEMS", &format_->subitems}, Table{"RECV_ITEMS", &format_->recv},
                         Table{"SEND_ITEMS", &format_->send}}) {
    const toml::value* table = Walk(docs_->format, {t.name});
    // This matters for SUBITEMS, which Load does not check: without it the index stays empty. An
    // entry that is not an array of strings is skipped in the same way, and looks like an absent
    // one to the getters.
    if (table == nullptr || !table->is_table()) continue;
    for (const auto& [key, value] : table->as_table())
      if (auto list = StringArray(&value)) t.lists->emplace(key, std::move(*list));
  }
}

namespace {
const std::vector<std::string>& ListOf(const std::unordered_map<std::string, std::vector<std::string>>& lists,
                                       const std::string& key) {
  // One shared empty list gives an unknown key a valid reference too. References into the index
  // also stay valid, since it is not changed after loading, but they must not outlive the
  // TomlWorker.
  static const std::vector<std::string> kNone;
  auto it = lists.find(key);
  return it == lists.end() ? kNone : it->second;
}
}  // namespace

const std::vector<std::string>& TomlWorker::GetBasicParameter() const { return format_->basic; }

// The key is both parts joined by a hyphen: type "2" and command "1" look up "2-1". An unknown
// pair gives an empty string.
std::string TomlWorker::GetMapping(const std::string& type, const std::string& command) const {
  auto it = format_->mapping.find(type + "-" + command);
  return it == format_->mapping.end() ? std::string() : it->second;
}

const std::vector<std::string>& TomlWorker::GetSubItems(const std::string& kind) const {
  return ListOf(format_->subitems, kind);
}

const std::vector<std::string>& TomlWorker::GetRecvParameters(const std::string& kind) const {
  return ListOf(format_->recv, kind);
}

const std::vector<std::string>& TomlWorker::GetSendParameters(const std::string& kind) const {
  return ListOf(format_->send, kind);
}

// A flag that is absent or not a boolean counts as off.
bool TomlWorker::GetFeatureFlag(const std::string& name) const {
  return FindBool(Doc::kNavConfigNew, {"FEATURE_CONFIG", name}).value_or(false);
}

// Copies the value under the lock, since SetData may replace the whole document. An absent key, a
// boolean, an array or a table gives a default DataValue.
DataValue TomlWorker::GetData(const std::string& group, const std::string& key) {
  std::lock_guard<std::mutex> lock(data_mutex_);
  const toml::value* v = Walk(docs_->data, {group, key});
  if (v == nullptr) return DataValue();
  if (v->is_integer()) {
    // An integer beyond int32 saturates rather than wrapping.
    const int64_t i = v->as_integer();
    // 3000000000 becomes 2147483647.
    return DataValue::Integer(static_cast<int32_t>(
        i > INT32_MAX ? INT32_MAX : (i < INT32_MIN ? INT32_MIN : i)));
  }
  if (v->is_floating()) return DataValue::Float(static_cast<float>(v->as_floating()));
  if (v->is_string()) return DataValue::Text(v->as_string().str);
  return DataValue();
}

// Works on a copy, writes the file, and only then replaces the document in memory, so a failed
// write leaves the old values in use. The lock is held throughout: two calls cannot lose each
// other's changes, and readers of the data document wait for the write.
bool TomlWorker::SetData(const std::string& group, const Entries& values) {
  std::lock_guard<std::mutex> lock(data_mutex_);
  toml::value updated = docs_->data;
  if (!updated.is_table()) updated = toml::table{};
  // The subscript creates a missing group. Keys already in the group and not named in values are
  // kept.
  toml::value& table = updated.as_table()[group];
  if (!table.is_table()) table = toml::table{};
  for (const auto& [key, value] : values) {
    // The visitor runs with the type the scalar actually holds, so an integer is stored as a TOML
    // integer and a string as a string.
    std::visit([&](const auto& v) { table.as_table()[key] = toml::value(v); }, value);
  }
  std::ostringstream text;
  // Seventeen significant digits are enough to read any double back unchanged.
  text << std::setw(0) << std::setprecision(17) << updated;
  // The whole merged document goes into the override, not just the changed group. At the next
  // start its groups therefore replace those of the configure file, including groups this call did
  // not touch.
  const std::string path = OverrideDir() + "data.toml";
  std::string error;
  if (!WriteFileAtomically(path, text.str(), &error)) {
    ZtLogger("Socket").error("data.toml not written, charge point kept as before: %s", error.c_str());
    return false;
  }
  docs_->data = std::move(updated);
  return true;
}

// An unknown module gives a default record, and missing fields become empty or zero, so nothing
// here ends the program.
Common::ModuleInfo TomlWorker::GetModuleInfo(const std::string& name) const {
  Common::ModuleInfo info;
  const toml::value* entry = Walk(docs_->module, {"Module", name});
  if (entry == nullptr || !entry->is_table()) return info;
  auto text = [&](const char* key) {
    const toml::value* v = Walk(*entry, {key});
    return v != nullptr && v->is_string() ? v->as_string().str : std::string();
  };
  // Accepts integers as well as floats, unlike FindFloat: MinFrequency = 10 and 10.0 both give
  // 10.0f.
  auto number = [](const toml::value& t, const char* key) {
    const toml::value* v = Walk(t, {key});
    if (v == nullptr) return 0.0f;
    if (v->is_floating()) return static_cast<float>(v->as_floating());
    if (v->is_integer()) return static_cast<float>(v->as_integer());
    return 0.0f;
  };
  // With skip_unnamed, entries without a string Name are dropped; otherwise an empty TopicInfo
  // holds their place, so positions still match the file. Three entries with the middle one
  // unnamed give two input topics but three output topics.
  auto topics = [&](const char* key, bool skip_unnamed) {
    std::vector<Common::TopicInfo> out;
    const toml::value* list = Walk(*entry, {key});
    if (list == nullptr || !list->is_array()) return out;
    for (const auto& t : list->as_array()) {
      const toml::value* topic_name = Walk(t, {"Name"});
      if (topic_name == nullptr || !topic_name->is_string()) {
        if (skip_unnamed) continue;
        out.push_back(Common::TopicInfo{});
        continue;
      }
      out.push_back({topic_name->as_string().str, number(t, "MinFrequency"), number(t, "MaxFrequency")});
    }
    return out;
  };
  info.StartShell = text("StartShell");
  info.StopShell = text("StopShell");
  info.Depends = StringArray(Walk(*entry, {"Depends"})).value_or(std::vector<std::string>());
  info.InputTopics = topics("InputTopics", true);
  info.OutputTopics = topics("OutputTopics", false);
  return info;
}

std::vector<std::string> TomlWorker::GetModules(const std::string& key) const {
  return RequireStringArray(Doc::kModule, {key});
}
