/*
 * Gives each test a private, writable copy of the configuration under a fresh directory in /tmp,
 * so overwriting a file never touches the source. The constructor lays out the tree and copies the
 * files, Write and Read then handle whole files by path, and the destructor removes everything.
 * The port search is tied in by an override file, which has to be written before a configuration
 * is loaded from the tree.
 */
#include "conf_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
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
  // The error code form keeps a failed removal from throwing out of a destructor.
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

int ConfTree::FreeUdpPortTriple() {
  std::mt19937 random(static_cast<unsigned>(getpid() ^ time(nullptr)));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The base lies in 20000 to 59999, so base + 2 is at most 60001 and fits a port number.
    const int base = 20000 + static_cast<int>(random() % 40000);
    int fds[3] = {-1, -1, -1};
    bool free = true;
    for (int k = 0; k < 3 && free; ++k) {
      fds[k] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + k));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (free) return base;
  }
  return -1;
}

void ConfTree::UseFreeLocalPorts() {
  Write(override_dir() + "config.toml", "LOCAL_PORT = " + std::to_string(FreeUdpPortTriple()) + "\n");
}
