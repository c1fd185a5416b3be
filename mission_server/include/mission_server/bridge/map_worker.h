// The stored maps: which entry of the map document is in force, switching to another one, and the
// current map's size, origin and resolution in the live state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/zt_logger.h"

class TomlWorker;
class DataWorker;

class MapWorker {
 public:
  // Hands the new map's YAML path to the navigation stack; true when it took the map.
  using MapLoader = std::function<bool(const std::string& yaml_path)>;

  // Entry "0" is in force; its keys are written when its image and description can be read.
  MapWorker(TomlWorker* config, DataWorker* store);
  MapWorker(const MapWorker&) = delete;
  MapWorker& operator=(const MapWorker&) = delete;

  // 0 when `index` is in force already; -1 for a missing or malformed entry, unreadable files or
  // a loader that refused the map (nothing changes, so the same index can be tried again); else
  // the entry becomes current, its keys are written and 1 is returned. The loader runs under the
  // map lock, before anything is committed.
  int8_t SwitchMap(int index, const MapLoader& load = MapLoader());
  // Reads the current map's files and writes its keys; false (logged, nothing written) when they
  // cannot be read.
  bool UpdateMap();

  int map_index();
  std::string map_yaml_path();
  std::string map_image_path();

  // Line n (1-based) of a text file without its line end; "Error 2: 文件不存在。" when the file
  // cannot be opened, the empty text when it has fewer lines.
  static std::string ReadLine(const char* path, int n);
  // Cuts text + sep at every sep, keeping the pieces before each one (empty pieces included).
  static std::vector<std::string> Split(std::string text, std::string sep);
  static std::string Base64Encode(const std::string& data);
  static std::string Base64Decode(const std::string& text);

 private:
  struct Entry {
    std::string path, prefix;
    std::vector<std::string> suffixes;
    std::string File(size_t i) const { return path + prefix + suffixes[i]; }
  };
  struct MapFacts {
    int width = 0, height = 0;
    float origin_x = 0, origin_y = 0, resolution = 0;
  };
  bool FindEntry(int index, Entry& entry);
  // Reads and checks both files of the entry; false with a log line when they are not usable.
  bool ReadFacts(const Entry& entry, MapFacts& facts);
  void Write(const Entry& entry, const MapFacts& facts);

  int map_index_ = 0;
  std::string map_image_path_;
  std::string map_yaml_path_;
  std::string map_third_path_;
  Entry entry_;
  TomlWorker* config_;
  DataWorker* store_;
  ZtLogger logger_;
  std::mutex mutex_;
};
