/*
 * Stores named values as std::any behind a mutex and passes reads and writes on to a parent board
 * where a key is shared with it. Reads and writes first look for an explicit remapping, then for
 * an own entry, and only then follow automatic remapping to the parent. Both release their own
 * lock before forwarding, so a chain of boards is walked with one board's lock held at a time. The
 * number helpers turn a stored number into one tagged form and print it.
 */
#include "bt_engine/blackboard.h"

#include <cstdint>
#include <typeindex>

namespace BT {

namespace detail {

namespace {
// Matches the exact stored type, so a value of another type is left for the next instantiation to
// try. bool does not count as signed and takes the last branch: true becomes UNSIGNED with u = 1.
template <typename T>
bool takeNumber(const std::any& value, Number* number) {
  if (value.type() != typeid(T)) return false;
  const T v = std::any_cast<T>(value);
  if constexpr (std::is_floating_point_v<T>) {
    number->kind = Number::FLOATING;
    number->d = static_cast<double>(v);
  } else if constexpr (std::is_signed_v<T>) {
    number->kind = Number::SIGNED;
    number->s = static_cast<long long>(v);
  } else {
    number->kind = Number::UNSIGNED;
    number->u = static_cast<unsigned long long>(v);
  }
  return true;
}
}  // namespace

std::optional<Number> numberOf(const std::any& value) {
  Number n;
  const bool found =
      takeNumber<bool>(value, &n) || takeNumber<char>(value, &n) ||
      takeNumber<signed char>(value, &n) || takeNumber<unsigned char>(value, &n) ||
      takeNumber<short>(value, &n) || takeNumber<unsigned short>(value, &n) ||
      takeNumber<int>(value, &n) || takeNumber<unsigned>(value, &n) ||
      takeNumber<long>(value, &n) || takeNumber<unsigned long>(value, &n) ||
      takeNumber<long long>(value, &n) || takeNumber<unsigned long long>(value, &n) ||
      takeNumber<float>(value, &n) || takeNumber<double>(value, &n);
  if (!found) return std::nullopt;
  return n;
}

std::string numberText(const Number& number) {
  switch (number.kind) {
    case Number::SIGNED: return std::to_string(number.s);
    case Number::UNSIGNED: return std::to_string(number.u);
    case Number::FLOATING: return std::to_string(number.d);
  }
  return "?";
}

}  // namespace detail

Blackboard::Ptr Blackboard::create(Ptr parent) { return Ptr(new Blackboard(std::move(parent))); }

// Takes no lock itself: getAny and setAny call it with mutex_ held, because it reads remapping_.
std::optional<std::string> Blackboard::parentKey(const std::string& key) const {
  if (!parent_) return std::nullopt;
  auto remapped = remapping_.find(key);
  if (remapped == remapping_.end()) return std::nullopt;
  return remapped->second;
}

std::optional<std::any> Blackboard::getAny(const std::string& key) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto external = parentKey(key)) {
    lock.unlock();
    return parent_->getAny(*external);
  }
  auto entry = storage_.find(key);
  if (entry != storage_.end()) return entry->second;
  if (autoremap_ && parent_) {
    lock.unlock();
    return parent_->getAny(key);
  }
  return std::nullopt;
}

void Blackboard::setAny(const std::string& key, std::any value) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto external = parentKey(key)) {
    lock.unlock();
    parent_->setAny(*external, std::move(value));
    return;
  }
  // An own entry shadows the parent: with auto-remapping on, a key already in storage_ is updated
  // here, while a new key is written to the parent.
  if (autoremap_ && parent_ && storage_.count(key) == 0) {
    lock.unlock();
    parent_->setAny(key, std::move(value));
    return;
  }
  storage_[key] = std::move(value);
}

// Erases this board's own entry without following remappings, so a value held by the parent stays.
void Blackboard::unset(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  storage_.erase(key);
}

std::vector<std::string> Blackboard::getKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(storage_.size());
  for (const auto& entry : storage_) keys.push_back(entry.first);
  return keys;
}

void Blackboard::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  storage_.clear();
}

void Blackboard::addSubtreeRemapping(const std::string& internal, const std::string& external) {
  std::lock_guard<std::mutex> lock(mutex_);
  remapping_[internal] = external;
}

void Blackboard::enableAutoRemapping(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoremap_ = enable;
}

}  // namespace BT
