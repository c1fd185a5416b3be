// A bundle-shaped tree in a temporary directory holding the shipped configuration, for tests that
// load a configuration set from real files.
#pragma once

#include <string>

class ConfTree {
 public:
  ConfTree();   // copies the shipped default, configure and override files
  ~ConfTree();  // removes the tree

  std::string root() const { return root_; }
  std::string program_dir() const { return root_ + "/app/lib/mission_server"; }
  std::string default_dir() const { return root_ + "/app/conf/default/"; }
  std::string configure_dir() const { return root_ + "/app/conf/configure/"; }
  std::string override_dir() const { return root_ + "/system/conf/mission_server/"; }

  static void Write(const std::string& path, const std::string& text);
  static std::string Read(const std::string& path);

 private:
  std::string root_;
};
