// The live-state store: one JSON document of groups, each group an object of keys holding an
// integer, a float or a text. The kind in which a key is read is declared by the type document.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <json/value.h>

#include "shared/common_records.h"

class TomlWorker;

class DataWorker {
 public:
  enum class Kind { kInteger, kFloat, kText };

  // Creates a null group for every message kind of the format's MAPPING and loads the kind lists
  // FloatData, StrData and TypeKeyStrData of the type document.
  explicit DataWorker(TomlWorker* config);
  DataWorker(const DataWorker&) = delete;
  DataWorker& operator=(const DataWorker&) = delete;

  // The value in its declared kind; tag 0 when the group or key is absent. A stored value of
  // another kind is converted, never refused: numbers beyond int32 saturate, a text read as a
  // number is parsed as atoi/atof would (0 when unreadable), a number read as text is its decimal
  // text.
  DataValue GetData(const std::string& group, const std::string& key);

  void UpdateData(const std::string& group, const std::string& key, int32_t value);
  void UpdateData(const std::string& group, const std::string& key, int64_t value);
  void UpdateData(const std::string& group, const std::string& key, uint32_t value);
  void UpdateData(const std::string& group, const std::string& key, float value);
  // Keeps full double precision (RTK coordinates and times).
  void UpdateData(const std::string& group, const std::string& key, double value);
  // Stored by the key's declared kind: the text, its atof value or its atoi value.
  void UpdateData(const std::string& group, const std::string& key, const char* value);

  // Writes `value` only when the key's integer (0 when absent) equals `expected`, as one step
  // with respect to every other access; true when written. For marks that several threads set
  // and clear, where a plain read followed by a write could lose a change made in between.
  bool CompareAndUpdate(const std::string& group, const std::string& key, int32_t expected, int32_t value);
  // Time since group/key was last written, or -1 ms when it never was. Lets readers tell a state
  // that its source stopped reporting from a current one.
  std::chrono::milliseconds AgeOf(const std::string& group, const std::string& key);

  // The declared kind of group/key.
  Kind KindOf(const std::string& group, const std::string& key) const;

  // The whole document as the snapshot shows it (tab indentation, sorted members).
  std::string GetSnapshotText();
  void Print();
  // Replaces the snapshot file at path with GetSnapshotText(); false when it could not be written.
  bool WriteSnapshot(const std::string& path);
  // The snapshot thread: writes the snapshot file every second while CleanHandler::run_loop holds.
  static void* SaveData(void* store);

 private:
  template <typename T>
  void Store(const std::string& group, const std::string& key, T value);
  // The stored value or null; the caller holds mutex_.
  const Json::Value* FindLocked(const std::string& group, const std::string& key) const;
  // Writes one value and its time; the caller holds mutex_.
  void PutLocked(const std::string& group, const std::string& key, Json::Value value);

  Json::Value document_;
  TomlWorker* config_;
  std::unordered_set<std::string> float_data_;
  std::unordered_set<std::string> str_data_;
  std::unordered_set<std::string> type_key_str_data_;
  // "group/key" -> time of its last write (not part of the document or the snapshot).
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> written_;
  std::mutex mutex_;
};
