#include "conf_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

ConfTree::ConfTree() {
  char tmpl[] = "/tmp/ms-conf.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  fs::create_directories(program_dir());
  fs::create_directories(default_dir());
  fs::create_directories(configure_dir());
  fs::create_directories(override_dir());
  const std::string src = MS_CONF_DIR;
  fs::copy(src + "/default", default_dir(), fs::copy_options::recursive);
  fs::copy(src + "/configure", configure_dir(), fs::copy_options::recursive);
  fs::copy(src + "/override", override_dir(), fs::copy_options::recursive);
}

ConfTree::~ConfTree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void ConfTree::Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::string ConfTree::Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
