#pragma once

#include <sys/types.h>

#include <cerrno>

#include <string>

// Opens `below`, a path inside the folder `root`, one component at a time
// from the root with openat, following no link: a folder swapped for a link
// after the path was checked is refused (ELOOP or ENOTDIR) rather than
// followed out of the root. Empty components are skipped; "." and ".." are
// refused (EINVAL), as is an empty path. `flags` and `mode` are those of the
// last component's openat (O_NOFOLLOW and O_CLOEXEC are added); the folders
// on the way are opened for reading only. The last component is opened
// without waiting (O_NONBLOCK, kept only when the caller asked for it), so a
// FIFO or a device cannot hold the caller in open, and it must be a regular
// file (a folder when `flags` hold O_DIRECTORY): anything else is refused
// with kNotRegularFile. The descriptor, or -1 with errno set.
int openBelow(const std::string& root, const std::string& below, int flags, mode_t mode = 0);

// errno of openBelow for a special file (FIFO, socket, device) at the path.
// open() itself gives ENODEV for a device file whose device is missing, which
// is not a regular file either, so the shared value tells the truth there.
inline constexpr int kNotRegularFile = ENODEV;
