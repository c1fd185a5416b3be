/*
 * Publishes the facts of the current map (size in cells, origin, resolution) to the store, in
 * cells and in world units. FindEntry takes the file names from the map configuration, ReadFacts
 * reads and checks the image header and the YAML description, and Write stores the result. The
 * constructor, UpdateMap and SwitchMap run this chain under one mutex, and nothing is stored until
 * all facts have passed. The line, split and Base64 helpers at the end do not touch the map state.
 */
#include "mission_server/bridge/map_worker.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"

namespace {

bool Readable(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}

// A whole decimal integer, above 0.
bool ParseCells(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // The number must reach the end of the text, so "384x" is refused, as are "0" and values above
  // 1000000. Within that limit the later conversion to float in Write is exact.
  if (errno != 0 || *end != '\0' || v <= 0 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

MapWorker::MapWorker(TomlWorker* config, DataWorker* store) : config_(config), store_(store), logger_("RosData") {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a usable entry 0 the paths stay empty, and UpdateMap fails until a SwitchMap succeeds.
  if (!FindEntry(0, entry_)) return;
  map_image_path_ = entry_.File(0);
  map_yaml_path_ = entry_.File(1);
  map_third_path_ = entry_.File(2);
  MapFacts facts;
  // The entry and paths are already set here, so files that cannot be read yet only leave the
  // store unfilled, and a later UpdateMap can still succeed.
  if (Readable(map_image_path_) && Readable(map_yaml_path_) && ReadFacts(entry_, facts)) Write(entry_, facts);
}

// The index in decimal is the key of the map's table. An absent table fails without a log line, an
// incomplete one is logged, and entry is written only on success.
bool MapWorker::FindEntry(int index, Entry& entry) {
  const std::string name = std::to_string(index);
  if (!config_->Contains(TomlWorker::Doc::kMap, {name})) return false;
  auto path = config_->FindString(TomlWorker::Doc::kMap, {name, "map_path"});
  auto prefix = config_->FindString(TomlWorker::Doc::kMap, {name, "map_perfix"});
  auto suffixes = config_->FindStringArray(TomlWorker::Doc::kMap, {name, "map_suffix"});
  // Three suffixes are required because the callers take File(0), File(1) and File(2) as image,
  // description and third file.
  if (!path || !prefix || !suffixes || suffixes->size() < 3) {
    logger_.error("地图配置 %s 不完整(map_path, map_perfix, map_suffix)", name.c_str());
    return false;
  }
  entry = Entry{*path, *prefix, *suffixes};
  return true;
}

bool MapWorker::ReadFacts(const Entry& entry, MapFacts& facts) {
  const std::string image = entry.File(0);
  const std::string yaml = entry.File(1);
  const std::vector<std::string> cells = Split(ReadLine(image.c_str(), 3), " ");
  if (cells.size() < 2 || !ParseCells(cells[0], facts.width) || !ParseCells(cells[1], facts.height)) {
    logger_.error("地图图像第3行不是宽高: %s", image.c_str());
    return false;
  }
  // Both loading the file and converting a value with as<float>() report errors by exception.
  try {
    const YAML::Node doc = YAML::LoadFile(yaml);
    const YAML::Node origin = doc["origin"];
    const YAML::Node resolution = doc["resolution"];
    if (!origin || !origin.IsSequence() || origin.size() < 2 || !resolution) {
      logger_.error("地图描述缺少 origin 或 resolution: %s", yaml.c_str());
      return false;
    }
    facts.origin_x = origin[0].as<float>();
    facts.origin_y = origin[1].as<float>();
    facts.resolution = resolution.as<float>();
  } catch (const std::exception& e) {
    logger_.error("地图描述无法读取: %s (%s)", yaml.c_str(), e.what());
    return false;
  }
  // YAML can spell infinity and NaN as valid floats, and NaN would slip through the test for <= 0,
  // since comparing with it is false.
  if (!std::isfinite(facts.origin_x) || !std::isfinite(facts.origin_y) || !std::isfinite(facts.resolution) ||
      facts.resolution <= 0.0f) {
    logger_.error("地图描述数值无效: %s", yaml.c_str());
    return false;
  }
  return true;
}

void MapWorker::Write(const Entry& entry, const MapFacts& facts) {
  const float r = facts.resolution;
  const float w = static_cast<float>(facts.width);
  const float h = static_cast<float>(facts.height);
  store_->UpdateData("BasicStateInfo", "H", int32_t{facts.height});
  store_->UpdateData("BasicStateInfo", "X0", facts.origin_x);
  store_->UpdateData("BasicStateInfo", "Y0", facts.origin_y);
  store_->UpdateData("BasicStateInfo", "Res", r);
  store_->UpdateData("MapInfo", "MapPath", entry.path.c_str());
  store_->UpdateData("MapInfo", "MapName", (entry.prefix + entry.suffixes[0]).c_str());
  store_->UpdateData("MapInfo", "MapWidth", w * r);
  store_->UpdateData("MapInfo", "MapHeight", h * r);
  store_->UpdateData("MapInfo", "MapShiftX", facts.origin_x);
  // The origin is the lower left corner of the map, so adding the height gives the upper edge.
  // With 608 rows, resolution 0.05 and origin -12 that is 30.4 - 12 = 18.4.
  store_->UpdateData("MapInfo", "MapShiftY", h * r + facts.origin_y);
}

// Reads the files of the current map again, for when their content has changed under the same
// names. On failure the store keeps the previous facts.
bool MapWorker::UpdateMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  MapFacts facts;
  if (entry_.suffixes.size() < 3 || !ReadFacts(entry_, facts)) return false;
  Write(entry_, facts);
  return true;
}

// Returns 1 after a switch, 0 if the map is already current and -1 on failure, with the old map
// kept. The mutex stays locked while load runs, so load must not call back into this object: the
// getters take the same mutex and would block forever.
int8_t MapWorker::SwitchMap(int index, const MapLoader& load) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index == map_index_) return 0;
  Entry entry;
  if (!FindEntry(index, entry)) return -1;
  if (!Readable(entry.File(0)) || !Readable(entry.File(1))) {
    logger_.error("地图文件无法打开: %s / %s", entry.File(0).c_str(), entry.File(1).c_str());
    return -1;
  }
  MapFacts facts;
  // Read before load is called, so a map with a faulty description never reaches the navigation
  // stack.
  if (!ReadFacts(entry, facts)) return -1;
  // Committed only once the navigation stack has the new map.
  if (load && !load(entry.File(1))) return -1;
  entry_ = entry;
  map_image_path_ = entry.File(0);
  map_yaml_path_ = entry.File(1);
  map_third_path_ = entry.File(2);
  map_index_ = index;
  Write(entry_, facts);
  return 1;
}

int MapWorker::map_index() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_index_;
}

// Returns a copy made under the lock, which stays valid when a switch replaces the path.
std::string MapWorker::map_yaml_path() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_yaml_path_;
}

std::string MapWorker::map_image_path() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_image_path_;
}

// Lines count from 1. A file with fewer than n lines gives an empty string.
std::string MapWorker::ReadLine(const char* path, int n) {
  std::ifstream in(path);
  if (!in.is_open()) return "Error 2: 文件不存在。";
  std::string line;
  for (int i = 0; i < n; ++i) {
    if (!std::getline(in, line)) return std::string();
  }
  // In a file with CRLF line ends the height would otherwise read "608\r" and fail in ParseCells.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> MapWorker::Split(std::string text, std::string sep) {
  std::vector<std::string> pieces;
  if (sep.empty()) return {text};
  // The added separator closes the last piece, so the loop needs no special case after it: "384
  // 608" becomes "384 608 " and yields two pieces. Neighbouring separators yield an empty piece
  // between them.
  text += sep;
  size_t start = 0;
  for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  return pieces;
}

std::string MapWorker::Base64Encode(const std::string& data) {
  std::string out;
  size_t line = 0;
  auto put = [&](char c) {
    out += c;
    // Breaks after every 76 characters, also when the text ends there: 57 bytes give 76 characters
    // followed by a line break.
    if (++line == 76) {
      out += "\r\n";
      line = 0;
    }
  };
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t b0 = static_cast<uint8_t>(data[i]);
    const uint32_t b1 = i + 1 < data.size() ? static_cast<uint8_t>(data[i + 1]) : 0;
    const uint32_t b2 = i + 2 < data.size() ? static_cast<uint8_t>(data[i + 2]) : 0;
    // Three bytes form 24 bits, read out as four groups of 6. The single byte "M" (77) gives
    // 0x4D0000, so groups 19 and 16, "TQ", and two padding signs.
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    put(i + 2 < data.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::string MapWorker::Base64Decode(const std::string& text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const char* at = strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte needs its own test.
    // Other characters outside the alphabet are skipped.
    if (at == nullptr || c == '\0') continue;
    // Decoding "TQ" gathers 12 bits with value 1232; shifting out the 4 surplus bits leaves 77,
    // "M". The mask keeps old bits from piling up.
    v = ((v << 6) | static_cast<uint32_t>(at - kAlphabet)) & 0xFFFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}
