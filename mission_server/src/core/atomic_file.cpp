/*
 * Replaces a file's whole content in one step: the text goes to a temporary file beside the
 * target, is flushed to disk and is then renamed over it, so that a reader opening the path finds
 * either the old content or the new.
 */
#include "mission_server/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool Fail(std::string* error, const std::string& step, const std::string& path) {
  if (error != nullptr) *error = step + " " + path + ": " + strerror(errno);
  return false;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  // Same directory as the target, hence the same filesystem, without which rename() would fail.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return Fail(error, "cannot create", temp);
  // Readers expect the file's usual permissions, not mkstemp's private ones.
  struct stat st {};
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fchmod(fd, mode);

  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Fail() reads errno, so it comes before close() and unlink(), which may change it.
      Fail(error, "cannot write", temp);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    // write() may take only part of the text; the loop goes on from there.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    Fail(error, "cannot flush", temp);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  if (close(fd) != 0) {
    Fail(error, "cannot close", temp);
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    Fail(error, "cannot rename onto", path);
    unlink(temp.c_str());
    return false;
  }
  return true;
}
