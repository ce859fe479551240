/*
 * Opens a file or folder below a root by walking the path one name at a time. Each name is opened
 * relative to the descriptor of the folder before it, which is then closed, so at most two are
 * open at once. The last one must pass expectedKind before it goes to the caller, who then has to
 * close it.
 */
#include "utils/openBelow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A regular file (a folder when O_DIRECTORY was asked for); O_NONBLOCK
// cleared again unless the caller wanted it. errno set when it is not.
bool expectedKind(int fd, int flags) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  const bool wanted = (flags & O_DIRECTORY) ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!wanted) {
    errno = kNotRegularFile;
    return false;
  }
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return false;
  return true;
}

}  // namespace

int openBelow(const std::string& root, const std::string& below, int flags, mode_t mode) {
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t at = 0;
  while (dir >= 0) {
    while (at < below.size() && below[at] == '/') ++at;
    const size_t slash = below.find('/', at);
    const std::string name = below.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    size_t next = slash == std::string::npos ? below.size() : slash;
    while (next < below.size() && below[next] == '/') ++next;
    // Trailing slashes were skipped above, so in "a/b/" the last name is b.
    const bool last = next >= below.size();
    int opened = -1;
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
    } else {
      opened = last ? openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode)
                    : openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (last && opened >= 0 && !expectedKind(opened, flags)) {
        close(opened);
        opened = -1;
      }
    }
    // close may change errno, so the value of the failed step is put back.
    const int error = errno;
    close(dir);
    errno = error;
    if (last || opened < 0) return opened;
    dir = opened;
    at = next;
  }
  return -1;
}
