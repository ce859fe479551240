#include "utils/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool pathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool writePidFile(const std::string& path) {
  return writePidFileText(path, std::to_string(static_cast<long long>(getpid())));
}

bool writePidFileText(const std::string& path, const std::string& text) {
  // The pid file usually lies in a world-writable folder: write a new file
  // (O_EXCL, so no planted link is followed) and rename it over the path, which
  // replaces a planted link itself and never leaves a half-written pid.
  std::string tmpl = path + ".XXXXXX";
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = fchmod(fd, 0644) == 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmpl.c_str(), path.c_str()) == 0) return true;
  unlink(tmpl.c_str());
  return false;
}

bool removePidFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::string readPidFileText(const std::string& path) {
  // Not through a link: the file is only read back into its own place.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}
