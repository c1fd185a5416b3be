/*
 * Loads a TOML file once and lets its top-level keys replace values the caller already holds; a
 * missing key leaves the value alone, a wrong type throws.
 */
#include "dock_node/toml_overrides.h"

#include <stdexcept>

#include <toml.hpp>

// Defined here to keep the toml11 types out of the header.
struct TomlOverrides::Document {
  toml::value root;
};

TomlOverrides::TomlOverrides(const std::string& path) : mDocument(new Document) {
  try {
    mDocument->root = toml::parse(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot read TOML file ") + path + ": " + e.what());
  }
}

// Placed here because deleting a Document needs its complete type.
TomlOverrides::~TomlOverrides() = default;

namespace {

template <typename T>
bool OverrideWith(const toml::value& root, const std::string& key, T& value) {
  if (!root.is_table() || !root.contains(key)) return false;
  try {
    value = toml::find<T>(root, key);
  } catch (const toml::exception& e) {
    // Callers thus need not know toml11's exception types.
    throw std::runtime_error(e.what());
  }
  return true;
}

}  // namespace

bool TomlOverrides::Override(const std::string& key, std::string& value) const {
  return OverrideWith(mDocument->root, key, value);
}

bool TomlOverrides::Override(const std::string& key, int& value) const {
  return OverrideWith(mDocument->root, key, value);
}

bool TomlOverrides::Override(const std::string& key, float& value) const {
  // Only a floating-point value may override a float: toml11 refuses an integer for double.
  double wide = value;
  const bool found = OverrideWith(mDocument->root, key, wide);
  if (found) value = static_cast<float>(wide);
  return found;
}
