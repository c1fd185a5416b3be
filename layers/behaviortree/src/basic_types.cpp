/*
 * Turns port texts into typed values and enum values or C++ types into readable names. The
 * numeric, bool and NodeStatus conversions trim surrounding blanks, require the whole remaining
 * text to match, and report failure by throwing through badText with the untrimmed text quoted.
 * TreeNode::getInput and detail::castAny catch that exception and hand its message on as an
 * Unexpected. No state is kept between calls.
 */
#include "bt_engine/basic_types.h"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

namespace BT {

const char* toStr(NodeStatus status) {
  switch (status) {
    case NodeStatus::IDLE: return "IDLE";
    case NodeStatus::RUNNING: return "RUNNING";
    case NodeStatus::SUCCESS: return "SUCCESS";
    case NodeStatus::FAILURE: return "FAILURE";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

const char* toStr(NodeType type) {
  switch (type) {
    case NodeType::UNDEFINED: return "Undefined";
    case NodeType::ACTION: return "Action";
    case NodeType::CONDITION: return "Condition";
    case NodeType::CONTROL: return "Control";
    case NodeType::DECORATOR: return "Decorator";
    case NodeType::SUBTREE: return "SubTree";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, NodeStatus status) { return os << toStr(status); }

std::string demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
  // raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The base class is initialised before the members, so the message is built from both names before
// they are moved from.
NodeExecutionError::NodeExecutionError(std::string node_name, std::string registration_id,
                                       const std::string& what, std::exception_ptr original)
    : RuntimeError("tree node \"" + node_name + "\" (" + registration_id + ") failed: " + what),
      node_name_(std::move(node_name)),
      registration_id_(std::move(registration_id)),
      original_(std::move(original)) {}

namespace {

// The result is a view into the caller's characters, empty when the text is all blanks. For "
// 42\n", first is 1 and last is 2, giving "42".
StringView trimmed(StringView text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == StringView::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

[[noreturn]] void badText(StringView text, const char* what) {
  throw RuntimeError("the text \"" + std::string(text) + "\" is not " + what);
}

// A whole integer text: optional sign, decimal digits or 0x and hexadecimal digits.
template <typename T>
T parseInteger(StringView original, const char* what) {
  const std::string text(trimmed(original));
  if (text.empty()) badText(original, what);
  const bool negative = text[0] == '-';
  size_t pos = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  int base = 10;
  // Needs at least one character after the prefix; a bare "0x" stays decimal and is refused at its
  // 'x'.
  if (text.size() > pos + 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  // strtoull would itself skip blanks and take a second sign, so "--5" or "- 5" must be stopped
  // here.
  if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos]))) {
    badText(original, what);
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(text.c_str() + pos, &end, base);
  if (*end != '\0' || errno == ERANGE) badText(original, what);
  using L = std::numeric_limits<T>;
  if (negative) {
    if (!L::is_signed) badText(original, what);
    // The size of the minimum, computed without overflow: for signed char, -(-128 + 1) + 1 = 128.
    // A magnitude equal to it returns L::min() directly, because negating it as a long long would
    // overflow for the widest type.
    const unsigned long long limit = static_cast<unsigned long long>(-(L::min() + 1)) + 1;
    if (magnitude > limit) badText(original, what);
    return magnitude == limit ? L::min() : static_cast<T>(-static_cast<long long>(magnitude));
  }
  if (magnitude > static_cast<unsigned long long>(L::max())) badText(original, what);
  return static_cast<T>(magnitude);
}

template <typename T>
T parseFloat(StringView original, const char* what) {
  const std::string text(trimmed(original));
  // Without this, strtold would stop at the terminator of an empty text and the result would pass
  // as 0.
  if (text.empty()) badText(original, what);
  errno = 0;
  char* end = nullptr;
  const long double value = std::strtold(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE) badText(original, what);
  return static_cast<T>(value);
}

}  // namespace

// Kept exactly as given, blanks included.
template <> std::string convertFromString<std::string>(StringView text) { return std::string(text); }

template <> bool convertFromString<bool>(StringView original) {
  const StringView text = trimmed(original);
  if (text == "true" || text == "True" || text == "TRUE" || text == "1") return true;
  if (text == "false" || text == "False" || text == "FALSE" || text == "0") return false;
  badText(original, "a boolean (true/false)");
}

// One line per integer type: the text must be a whole integer that fits the type.
#define BT_INTEGER_FROM_STRING(Type, what) \
  template <> Type convertFromString<Type>(StringView text) { return parseInteger<Type>(text, what); }
// The char types are read as numbers too: "65" gives the character with code 65, while "A" is
// refused.
BT_INTEGER_FROM_STRING(char, "a char-sized integer")
BT_INTEGER_FROM_STRING(signed char, "an 8-bit integer")
BT_INTEGER_FROM_STRING(unsigned char, "an unsigned 8-bit integer")
BT_INTEGER_FROM_STRING(short, "a 16-bit integer")
BT_INTEGER_FROM_STRING(unsigned short, "an unsigned 16-bit integer")
BT_INTEGER_FROM_STRING(int, "an integer")
BT_INTEGER_FROM_STRING(unsigned, "an unsigned integer")
BT_INTEGER_FROM_STRING(long, "an integer")
BT_INTEGER_FROM_STRING(unsigned long, "an unsigned integer")
BT_INTEGER_FROM_STRING(long long, "an integer")
BT_INTEGER_FROM_STRING(unsigned long long, "an unsigned integer")
#undef BT_INTEGER_FROM_STRING

template <> float convertFromString<float>(StringView text) {
  return parseFloat<float>(text, "a number");
}
template <> double convertFromString<double>(StringView text) {
  return parseFloat<double>(text, "a number");
}

template <> NodeStatus convertFromString<NodeStatus>(StringView original) {
  const StringView text = trimmed(original);
  for (NodeStatus status : {NodeStatus::IDLE, NodeStatus::RUNNING, NodeStatus::SUCCESS,
                            NodeStatus::FAILURE}) {
    // Matching goes through toStr, so its spellings are also the accepted input, case included.
    if (text == toStr(status)) return status;
  }
  badText(original, "a node status");
}

// Nothing is trimmed: "{ a }" yields the key " a ", and " {a}" counts as a literal. "{}" is too
// short to name a key. When the answer is false, *key is left untouched.
bool isBlackboardPointer(StringView text, std::string* key) {
  if (text.size() < 3 || text.front() != '{' || text.back() != '}') return false;
  if (key) *key = std::string(text.substr(1, text.size() - 2));
  return true;
}

}  // namespace BT
