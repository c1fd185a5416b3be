// Basic vocabulary of the behaviour-tree engine: node answers, errors, the expected-value type,
// conversion of port texts to values, and port declarations.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>

namespace BT {

using StringView = std::string_view;

// What a node answers to a tick. IDLE is the state of a node that has not been ticked since it
// was built or halted; a tick never answers IDLE.
enum class NodeStatus { IDLE = 0, RUNNING, SUCCESS, FAILURE };

enum class NodeType { UNDEFINED = 0, ACTION, CONDITION, CONTROL, DECORATOR, SUBTREE };

enum class PortDirection { INPUT, OUTPUT, INOUT };

const char* toStr(NodeStatus status);
const char* toStr(NodeType type);
std::ostream& operator<<(std::ostream& os, NodeStatus status);

// Readable name of a C++ type, for error texts.
std::string demangle(const std::type_info& type);

// Errors of the engine. Everything it throws derives from std::runtime_error or std::logic_error.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A programming error of a node or of a registration (e.g. RUNNING from a synchronous action).
class LogicError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A tree document that cannot be turned into a tree: bad XML, unknown node type, undeclared
// port, missing main tree, wrong number of children.
class BuildError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A node threw while it was ticked. Tree::tickOnce/tickWhileRunning halt the whole tree and
// rethrow this; what() names the node and carries the original message, original() the
// original exception.
class NodeExecutionError : public RuntimeError {
 public:
  NodeExecutionError(std::string node_name, std::string registration_id, const std::string& what,
                     std::exception_ptr original);
  const std::string& nodeName() const { return node_name_; }
  const std::string& registrationId() const { return registration_id_; }
  std::exception_ptr original() const { return original_; }

 private:
  std::string node_name_;
  std::string registration_id_;
  std::exception_ptr original_;
};

// The error side of an Expected.
struct Unexpected {
  std::string error;
};

inline Unexpected makeUnexpected(std::string error) { return Unexpected{std::move(error)}; }

// A value or the text of why there is none.
template <typename T>
class Expected {
 public:
  Expected(const T& value) : value_(value) {}  // NOLINT(runtime/explicit): used as a result type
  Expected(T&& value) : value_(std::move(value)) {}  // NOLINT
  Expected(Unexpected unexpected) : error_(std::move(unexpected.error)) {}  // NOLINT

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const { return error_; }

  const T& value() const& {
    if (!value_) throw RuntimeError(error_);
    return *value_;
  }
  T& value() & {
    if (!value_) throw RuntimeError(error_);
    return *value_;
  }
  T value() && {
    if (!value_) throw RuntimeError(error_);
    return std::move(*value_);
  }
  template <typename U>
  T value_or(U&& other) const {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(other));
  }
  const T& operator*() const { return value(); }
  T& operator*() { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success or the text of a failure.
using Result = Expected<std::monostate>;
inline Result resultOk() { return Result(std::monostate{}); }

// Conversion of a port's literal text to a value. Specialised below for the built-in types;
// give a custom type its own specialisation before the first use:
//   namespace BT { template <> Point convertFromString<Point>(StringView text) { ... } }
// A type without one cannot be written as a literal (reading it from the blackboard still works).
template <typename T>
inline T convertFromString(StringView text) {
  throw RuntimeError("no conversion from the text \"" + std::string(text) + "\" to the type " +
                     demangle(typeid(T)));
}

// Integers: decimal, or hexadecimal with a 0x prefix; surrounding blanks are allowed; the value
// must fit the type. bool: true/false, 1/0 (also True/TRUE/False/FALSE). Floats: the whole text.
template <> std::string convertFromString<std::string>(StringView text);
template <> bool convertFromString<bool>(StringView text);
template <> char convertFromString<char>(StringView text);
template <> signed char convertFromString<signed char>(StringView text);
template <> unsigned char convertFromString<unsigned char>(StringView text);
template <> short convertFromString<short>(StringView text);
template <> unsigned short convertFromString<unsigned short>(StringView text);
template <> int convertFromString<int>(StringView text);
template <> unsigned convertFromString<unsigned>(StringView text);
template <> long convertFromString<long>(StringView text);
template <> unsigned long convertFromString<unsigned long>(StringView text);
template <> long long convertFromString<long long>(StringView text);
template <> unsigned long long convertFromString<unsigned long long>(StringView text);
template <> float convertFromString<float>(StringView text);
template <> double convertFromString<double>(StringView text);
template <> NodeStatus convertFromString<NodeStatus>(StringView text);

// True when the text names a blackboard entry as "{key}"; the key is stored in *key.
bool isBlackboardPointer(StringView text, std::string* key = nullptr);

// One declared port of a node type.
struct PortInfo {
  PortDirection direction = PortDirection::INPUT;
  const std::type_info* type = &typeid(void);
  std::string description;
  std::any default_value;  // empty when the port has no default
};

using PortsList = std::unordered_map<std::string, PortInfo>;

namespace detail {
template <typename T>
std::pair<std::string, PortInfo> makePort(PortDirection direction, StringView name,
                                          StringView description, std::any default_value = {}) {
  if (name.empty() || name == "name" || name == "ID" || name.front() == '_' ||
      name.find_first_of("{} ") != StringView::npos) {
    throw LogicError("invalid port name \"" + std::string(name) + "\"");
  }
  PortInfo info;
  info.direction = direction;
  info.type = &typeid(T);
  info.description = std::string(description);
  info.default_value = std::move(default_value);
  return {std::string(name), std::move(info)};
}
}  // namespace detail

template <typename T = std::string>
std::pair<std::string, PortInfo> InputPort(StringView name, StringView description = {}) {
  return detail::makePort<T>(PortDirection::INPUT, name, description);
}

template <typename T = std::string>
std::pair<std::string, PortInfo> InputPort(StringView name, const T& default_value,
                                           StringView description) {
  return detail::makePort<T>(PortDirection::INPUT, name, description, std::any(default_value));
}

template <typename T = std::string>
std::pair<std::string, PortInfo> OutputPort(StringView name, StringView description = {}) {
  return detail::makePort<T>(PortDirection::OUTPUT, name, description);
}

template <typename T = std::string>
std::pair<std::string, PortInfo> BidirectionalPort(StringView name, StringView description = {}) {
  return detail::makePort<T>(PortDirection::INOUT, name, description);
}

}  // namespace BT
