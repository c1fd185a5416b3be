/*
 * Holds a two-level JSON document of groups and keys that several threads share, and converts each
 * value read to the type the configuration gives its key. Reads and writes take mutex_ and go
 * through FindLocked and PutLocked, and each write also stamps the key with a monotonic time, from
 * which AgeOf is computed. The key sets behind KindOf are filled in the constructor and only read
 * after it, so they are used without the lock. SaveData is a thread body that writes the document
 * to a snapshot file about once a second while run_loop is true.
 */
#include "mission_server/core/data_worker.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <json/writer.h>

#include "mission_server/core/atomic_file.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/toml_worker.h"
#include "shared/bundle_paths.h"

namespace {

// Casting a double outside the int32 range is undefined, so the limits are tested first: 3e9 gives
// 2147483647 and -2.7 gives -2. NaN would pass both range tests and needs its own.
int32_t Saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);  // toward zero
}

// atoi without its undefined overflow: digits as far as they read, saturated to int32.
int32_t TextToInt(const char* text) {
  errno = 0;
  // strtoll clamps to the long long range itself, and Saturate then narrows the result: "12abc"
  // gives 12, "abc" gives 0 and "99999999999" gives 2147483647.
  long long v = strtoll(text, nullptr, 10);
  return Saturate(static_cast<double>(v));
}

// The stored number (or the text read as a number) as int32, saturating.
int32_t AsInteger(const Json::Value& v) {
  if (v.isInt()) return v.asInt();
  // The integer tests go from the narrowest range to the widest, so a value gets here only when
  // int32 cannot hold it.
  if (v.isInt64()) return Saturate(static_cast<double>(v.asInt64()));
  if (v.isUInt64()) return Saturate(static_cast<double>(v.asUInt64()));
  if (v.isDouble()) return Saturate(v.asDouble());
  if (v.isString()) return TextToInt(v.asCString());
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return 0;
}

float AsFloat(const Json::Value& v) {
  if (v.isNumeric()) return static_cast<float>(v.asDouble());
  if (v.isString()) return static_cast<float>(atof(v.asCString()));
  return 0.0f;
}

// Null, arrays and objects give empty text; asString() would throw for the last two.
std::string AsText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNumeric() || v.isBool()) return v.asString();
  return std::string();
}

std::string Serialise(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, document);
}

}  // namespace

DataWorker::DataWorker(TomlWorker* config) : document_(Json::nullValue), config_(config) {
  if (auto mapping = config_->FindTable(TomlWorker::Doc::kFormat, {"MAPPING"})) {
    for (const auto& entry : *mapping) {
      // The group starts as null, so the snapshot names it before any data has come; the first
      // PutLocked makes it an object.
      if (const auto* kind = std::get_if<std::string>(&entry.second)) document_[*kind] = Json::Value(Json::nullValue);
    }
  }
  for (const auto& k : config_->RequireStringArray(TomlWorker::Doc::kType, {"FloatData"})) float_data_.insert(k);
  for (const auto& k : config_->RequireStringArray(TomlWorker::Doc::kType, {"StrData"})) str_data_.insert(k);
  for (const auto& k : config_->RequireStringArray(TomlWorker::Doc::kType, {"TypeKeyStrData"}))
    type_key_str_data_.insert(k);
}

DataWorker::Kind DataWorker::KindOf(const std::string& group, const std::string& key) const {
  // The group/key entry is tested before the plain key sets, so a key listed as float can still be
  // text in one group.
  if (type_key_str_data_.count(group + "/" + key) != 0) return Kind::kText;
  if (float_data_.count(key) != 0) return Kind::kFloat;
  if (str_data_.count(key) != 0) return Kind::kText;
  return Kind::kInteger;
}

DataValue DataWorker::GetData(const std::string& group, const std::string& key) {
  const Kind kind = KindOf(group, key);
  std::lock_guard<std::mutex> lock(mutex_);
  const Json::Value* v = FindLocked(group, key);
  // A missing group or key gives a default DataValue, not a converted zero.
  if (v == nullptr) return DataValue();
  switch (kind) {
    case Kind::kText: return DataValue::Text(AsText(*v));
    case Kind::kFloat: return DataValue::Float(AsFloat(*v));
    case Kind::kInteger: break;
  }
  return DataValue::Integer(AsInteger(*v));
}

template <typename T>
void DataWorker::Store(const std::string& group, const std::string& key, T value) {
  std::lock_guard<std::mutex> lock(mutex_);
  PutLocked(group, key, Json::Value(value));
}

// The caller holds mutex_ and uses the result only while holding it, since the pointer leads into
// document_. A group that is still null counts as missing.
const Json::Value* DataWorker::FindLocked(const std::string& group, const std::string& key) const {
  if (!document_.isObject()) return nullptr;
  const Json::Value* g = document_.find(group.data(), group.data() + group.size());
  if (g == nullptr || !g->isObject()) return nullptr;
  return g->find(key.data(), key.data() + key.size());
}

// The caller holds mutex_. The time is renewed even when the value stays the same, so AgeOf tells
// how long ago the key was written, not when it last changed.
void DataWorker::PutLocked(const std::string& group, const std::string& key, Json::Value value) {
  Json::Value& g = document_[group];
  if (!g.isObject()) g = Json::Value(Json::objectValue);
  g[key] = std::move(value);
  written_[group + '/' + key] = std::chrono::steady_clock::now();
}

// Test and write share one lock, so of two threads that both ask for 0 to become 1, one gets true
// and the other finds 1 and gets false. A missing key counts as 0.
bool DataWorker::CompareAndUpdate(const std::string& group, const std::string& key, int32_t expected,
                                  int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Json::Value* v = FindLocked(group, key);
  if ((v == nullptr ? 0 : AsInteger(*v)) != expected) return false;
  PutLocked(group, key, Json::Value(static_cast<Json::Int>(value)));
  return true;
}

std::chrono::milliseconds DataWorker::AgeOf(const std::string& group, const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = written_.find(group + '/' + key);
  // -1 marks a key that has not been written through PutLocked.
  if (it == written_.end()) return std::chrono::milliseconds(-1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second);
}

void DataWorker::UpdateData(const std::string& group, const std::string& key, int32_t value) {
  Store(group, key, static_cast<Json::Int>(value));
}

void DataWorker::UpdateData(const std::string& group, const std::string& key, int64_t value) {
  // The document keeps all 64 bits; a read as an integer saturates to int32.
  Store(group, key, static_cast<Json::Int64>(value));
}

void DataWorker::UpdateData(const std::string& group, const std::string& key, uint32_t value) {
  Store(group, key, static_cast<Json::UInt>(value));
}

void DataWorker::UpdateData(const std::string& group, const std::string& key, float value) {
  Store(group, key, static_cast<double>(value));
}

void DataWorker::UpdateData(const std::string& group, const std::string& key, double value) {
  Store(group, key, value);
}

// Text is converted to the key's kind before it is stored, so "12" for an integer key goes into
// the document as the number 12. A null pointer counts as empty text.
void DataWorker::UpdateData(const std::string& group, const std::string& key, const char* value) {
  const char* text = value != nullptr ? value : "";
  switch (KindOf(group, key)) {
    case Kind::kText: Store(group, key, std::string(text)); break;
    case Kind::kFloat: Store(group, key, atof(text)); break;
    case Kind::kInteger: Store(group, key, static_cast<Json::Int>(TextToInt(text))); break;
  }
}

std::string DataWorker::GetSnapshotText() {
  // Only the copy holds the lock: writers (the ROS spin thread among them) wait for a copy of a
  // few kilobytes, not for the serialisation.
  Json::Value copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = document_;
  }
  return Serialise(copy);
}

void DataWorker::Print() { std::cout << GetSnapshotText() << std::endl; }

bool DataWorker::WriteSnapshot(const std::string& path) {
  const std::string text = GetSnapshotText();
  return WriteFileAtomically(path, text);
}

void* DataWorker::SaveData(void* store) {
  auto* self = static_cast<DataWorker*>(store);
  while (CleanHandler::run_loop.load()) {
    // A directory that is missing is tried again at the next pass; nothing is reported.
    self->WriteSnapshot(bundle::kMissionServerSnapshot);
    // The flag is looked at once per pass, so the thread may take about a second to end after a
    // stop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return nullptr;
}
