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

  // Three consecutive UDP ports free on 127.0.0.1 right now (the peer links bind LOCAL_PORT and
  // the two after it); -1 when none was found.
  static int FreeUdpPortTriple();
  // An override config.toml with only LOCAL_PORT, at a free triple: tests that build the worker
  // registry may run at the same time.
  void UseFreeLocalPorts();

  static void Write(const std::string& path, const std::string& text);
  static std::string Read(const std::string& path);

 private:
  std::string root_;
};
