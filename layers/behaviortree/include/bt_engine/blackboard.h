// The blackboard: named values shared by the nodes of a tree. Each tree has one root blackboard;
// a SubTree gets a child blackboard whose remapped keys (and, with _autoremap, all keys it does
// not hold itself) live in its parent.
#pragma once

#include <any>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bt_engine/basic_types.h"

namespace BT {

namespace detail {

// An arithmetic value taken out of a std::any, whatever its exact type.
struct Number {
  enum Kind { SIGNED, UNSIGNED, FLOATING } kind = SIGNED;
  long long s = 0;
  unsigned long long u = 0;
  double d = 0.0;
};

std::optional<Number> numberOf(const std::any& value);
std::string numberText(const Number& number);

// The number as T when T holds it exactly (a float becomes an integer only when it is whole).
template <typename T>
std::optional<T> numberTo(const Number& n) {
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind == Number::SIGNED && (n.s == 0 || n.s == 1)) return n.s == 1;
    if (n.kind == Number::UNSIGNED && n.u <= 1) return n.u == 1;
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind == Number::SIGNED) return static_cast<T>(n.s);
    if (n.kind == Number::UNSIGNED) return static_cast<T>(n.u);
    return static_cast<T>(n.d);
  } else {
    using L = std::numeric_limits<T>;
    if (n.kind == Number::FLOATING) {
      if (!(n.d > -9.2e18 && n.d < 9.2e18) ||
          n.d != static_cast<double>(static_cast<long long>(n.d))) {
        return std::nullopt;
      }
      Number whole;
      whole.kind = Number::SIGNED;
      whole.s = static_cast<long long>(n.d);
      return numberTo<T>(whole);
    }
    if (n.kind == Number::SIGNED) {
      if (n.s < 0) {
        if (!L::is_signed || n.s < static_cast<long long>(L::min())) return std::nullopt;
        return static_cast<T>(n.s);
      }
      if (static_cast<unsigned long long>(n.s) > static_cast<unsigned long long>(L::max()))
        return std::nullopt;
      return static_cast<T>(n.s);
    }
    if (n.u > static_cast<unsigned long long>(L::max())) return std::nullopt;
    return static_cast<T>(n.u);
  }
}

// The value as T: the same type, a text converted with convertFromString<T>, or a number that
// T holds exactly.
template <typename T>
Expected<T> castAny(const std::any& value) {
  if (!value.has_value()) return makeUnexpected("the entry holds no value");
  if (value.type() == typeid(T)) return std::any_cast<T>(value);
  if constexpr (!std::is_same_v<T, std::string>) {
    if (value.type() == typeid(std::string)) {
      try {
        return convertFromString<T>(std::any_cast<const std::string&>(value));
      } catch (const std::exception& e) {
        return makeUnexpected(e.what());
      }
    }
  }
  if constexpr (std::is_arithmetic_v<T>) {
    if (auto number = numberOf(value)) {
      if (auto converted = numberTo<T>(*number)) return *converted;
      return makeUnexpected("the value " + numberText(*number) + " does not fit the type " +
                            demangle(typeid(T)));
    }
  }
  return makeUnexpected("the entry holds a " + demangle(value.type()) + ", not a " +
                        demangle(typeid(T)));
}

}  // namespace detail

class Blackboard {
 public:
  using Ptr = std::shared_ptr<Blackboard>;

  // A new blackboard; with a parent it is a SubTree's blackboard.
  static Ptr create(Ptr parent = {});

  Blackboard(const Blackboard&) = delete;
  Blackboard& operator=(const Blackboard&) = delete;

  template <typename T>
  void set(const std::string& key, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string> && !std::is_same_v<T, std::string>) {
      setAny(key, std::any(std::string(value)));
    } else {
      setAny(key, std::any(value));
    }
  }

  // The entry, or nothing when no blackboard on the key's path holds it.
  std::optional<std::any> getAny(const std::string& key) const;
  void setAny(const std::string& key, std::any value);

  // The entry as T (see detail::castAny), or why it cannot be had.
  template <typename T>
  Expected<T> tryGet(const std::string& key) const {
    auto entry = getAny(key);
    if (!entry) return makeUnexpected("the blackboard has no entry \"" + key + "\"");
    auto value = detail::castAny<T>(*entry);
    if (!value) return makeUnexpected("blackboard entry \"" + key + "\": " + value.error());
    return value;
  }

  // The entry as T; throws RuntimeError when it is missing or of another type.
  template <typename T>
  T get(const std::string& key) const {
    return tryGet<T>(key).value();
  }

  // The entry as T into value; false (value untouched) when it is missing or of another type.
  template <typename T>
  bool get(const std::string& key, T& value) const {
    auto got = tryGet<T>(key);
    if (!got) return false;
    value = std::move(*got);
    return true;
  }

  bool contains(const std::string& key) const { return getAny(key).has_value(); }
  // Removes a key held by this blackboard itself.
  void unset(const std::string& key);
  // The keys held by this blackboard itself.
  std::vector<std::string> getKeys() const;
  void clear();

  // Reads and writes of the internal key go to the parent's external key.
  void addSubtreeRemapping(const std::string& internal, const std::string& external);
  // Keys this blackboard does not hold itself are read from and written to the parent.
  void enableAutoRemapping(bool enable);
  Ptr parent() const { return parent_; }

 private:
  explicit Blackboard(Ptr parent) : parent_(std::move(parent)) {}
  // The parent's key that `key` is remapped to, if any; called with mutex_ held.
  std::optional<std::string> parentKey(const std::string& key) const;

  Ptr parent_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::any> storage_;
  std::unordered_map<std::string, std::string> remapping_;
  bool autoremap_ = false;
};

}  // namespace BT
