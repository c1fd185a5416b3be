// The docking node's TOML override file, parsed once per reader. Keeps the TOML parser out of the
// rest of the node.
#pragma once

#include <memory>
#include <string>

class TomlOverrides {
 public:
  // Parses the file; throws std::runtime_error naming the file when it cannot be read or parsed.
  explicit TomlOverrides(const std::string& path);
  ~TomlOverrides();
  TomlOverrides(const TomlOverrides&) = delete;
  TomlOverrides& operator=(const TomlOverrides&) = delete;

  // When the root table holds `key`, its value replaces `value` and the result is true; an absent
  // key leaves `value` and gives false. A value of another kind (an integer for a float among them)
  // throws std::runtime_error with the parser's description.
  bool Override(const std::string& key, std::string& value) const;
  bool Override(const std::string& key, int& value) const;
  bool Override(const std::string& key, float& value) const;

 private:
  struct Document;
  std::unique_ptr<Document> mDocument;
};
