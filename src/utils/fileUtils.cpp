/*
 * Gathers file, disk, memory and process helpers over POSIX calls and zlib. Failures come back
 * mostly as false, -1, 0 or an empty result, and HasSpaceForGzip throws when the archive's size
 * cannot be read. Whole-file writes prefer a temporary file renamed over the target, with writing
 * in place as the fallback. Commands run either through a shell with ExecCommand or directly from
 * an argument list with RunProgram, which can bound the time and the amount of output.
 */
#include "utils/fileUtils.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "utils/logger.h"
#include "utils/stringUtils.h"

// RunProgram hands this to the child, which so inherits the program's environment.
extern char** environ;

namespace FileUtils {
namespace {

// The umask lowers this where open creates the file, but not where fchmod sets it.
constexpr mode_t kNewFileMode = 0644;

std::string ErrnoText(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in buffer.
  return std::string(strerror_r(err, buffer, sizeof buffer));
}

// One write may take fewer bytes than offered. If 4096 of 10000 are taken, the next round goes on
// at byte 4096 with 5904 left. A call interrupted by a signal is simply repeated.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return false;
  struct stat st {};
  // The size to return to if the write fails; -1 means unknown, and then nothing is cut.
  const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  if (!WriteAll(fd, text.data(), text.size())) {
    // Cut off the partial text only; what the file held before stays.
    if (before >= 0 && ::ftruncate(fd, before) != 0) { /* nothing more to do */ }
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Opening truncates, so the old content is gone before the first new byte is written. ReplaceFile
// therefore takes this way only for something other than a regular file or when no temporary file
// can be made.
bool ReplaceFileInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text.data(), text.size());
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// A new file beside the path, renamed over it; noTemporary tells that not even
// the temporary file could be made.
bool ReplaceThroughTemporary(const std::string& path, const std::string& text, mode_t mode,
                             bool& noTemporary) {
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // mkostemp fills in the X's within this string, which afterwards holds the real name.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  noTemporary = fd < 0;
  if (fd < 0) return false;
  // mkostemp makes 0600; give the file the mode asked for.
  if (::fchmod(fd, mode) != 0) { /* a failed mode change still leaves a usable file */ }
  // The data must be on disk before the rename; otherwise a power cut could leave the name
  // pointing at an incomplete file.
  bool ok = WriteAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
  // close can report a write error that came late, so it counts as a failed write.
  if (::close(fd) != 0) ok = false;
  // The rename swaps the file in one step: a reader opening the path gets either the old or the
  // new content, never a part.
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmpl.c_str());
  return false;
}

bool ReplaceFile(const std::string& path, const std::string& text) {
  struct stat existing {};
  // lstat looks at the link itself; stat would report its target and hide that it is a link.
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  // A link is written through, as the caller meant the file it points to.
  if (exists && !S_ISREG(existing.st_mode)) return ReplaceFileInPlace(path, text);

  // An existing file keeps its permission bits across the replacement, since the new file would
  // otherwise bring its own.
  const mode_t mode = exists ? (existing.st_mode & 07777) : kNewFileMode;
  bool noTemporary = false;
  if (ReplaceThroughTemporary(path, text, mode, noTemporary)) return true;
  // If the temporary file was made but could not be filled, for instance on a full disk, the old
  // file is left alone instead of being truncated.
  return noTemporary && ReplaceFileInPlace(path, text);  // folder not writable for new names
}

// Descends depth first and names everything relative to the starting directory: a folder b holding
// c.txt gives "b", then "b/c.txt". Links are listed but not entered, so they cannot cause a loop.
// A folder that cannot be opened adds nothing. Each level keeps its directory open while it
// recurses.
void ListInto(const std::string& directory, const std::string& relative,
              std::vector<FileEntry>& out) {
  const std::string opened = relative.empty() ? directory : directory + "/" + relative;
  DIR* dir = ::opendir(opened.c_str());
  if (!dir) return;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    if (entry->d_type == DT_REG || entry->d_type == DT_LNK) {
      // Skipping "." and ".." below is what keeps the recursion from running forever.
      out.push_back({rel, entry->d_type});
    } else if (entry->d_type == DT_DIR && name != "." && name != "..") {
      out.push_back({rel, entry->d_type});
      ListInto(directory, rel, out);
    }
  }
  ::closedir(dir);
}

}  // namespace

// A missing, unreadable or empty file all give an empty string, so callers cannot tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string content;
  try {
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A read that fails after the open (a directory; a /proc file of a
    // process that ends while it is read, as a killed media server does)
    // throws from the stream buffer: such a file has nothing to read.
    return std::string();
  }
  // Lines joined by "\n" without a final one: the same as dropping one final "\n".
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

// Opened at the end so that the position gives the size. If the file cannot be opened, data keeps
// its old content.
void ReadBinaryFile(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return;
  const std::streamoff size = in.tellg();
  if (size < 0) return;
  in.seekg(0);
  data.resize(static_cast<size_t>(size));
  in.read(data.data(), size);
  // Cuts the buffer to what really arrived, in case the file shrank after it was measured.
  data.resize(static_cast<size_t>(in.gcount()));
}

bool WriteFile(const std::string& path, const std::string& text, bool append) {
  return append ? AppendFile(path, text) : ReplaceFile(path, text);
}

// The rename replaces a link at the path itself and leaves its target untouched. There is no
// fallback to writing in place, and the mode is always the one for new files.
bool ReplaceFileNoFollow(const std::string& path, const std::string& text) {
  bool noTemporary = false;
  return ReplaceThroughTemporary(path, text, kNewFileMode, noTemporary);
}

bool ReadOwnRegularFile(const std::string& path, size_t maxBytes, std::string& data) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting when the path is a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the answers belong to the very file that is read, even if
  // the path is renamed meanwhile. A file of exactly maxBytes is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return false;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return false;
      break;
    }
    // The file may grow while it is read; the bound holds all the same.
    if (content.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return false;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  // data is assigned only here, so every failure above leaves it as it was.
  data = std::move(content);
  return true;
}

void CopyFile(const std::string& source, const std::string& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return;
  // Opened after the source, so a missing source does not truncate the destination.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << in.rdbuf();
}

bool IsDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::string p = path;
  // A trailing slash is dropped, but "/" itself stays. stat follows links, so a link to a
  // directory counts as one.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& path, unsigned mode, bool recursive) {
  // The process umask is left as it is: a mask of 0 would make every later
  // file of the program writable by any local user.
  if (!recursive) {
    std::string p = path;
    if (!p.empty() && p.back() == '/') p.pop_back();
    // errno is looked at only when mkdir failed; a path that already exists counts as success.
    return ::mkdir(p.c_str(), mode) == 0 || errno == EEXIST;
  }
  std::vector<std::string> parts;
  StringUtils::Split(path, '/', parts);
  std::string accumulated;
  for (const std::string& part : parts) {
    // Grows the path part by part: "a/b" makes "a/", then "a/b/". Empty, "." and ".." parts are
    // added to the path, but no folder is made for them.
    accumulated += part + "/";
    if (part.empty() || part == "." || part == "..") continue;
    if (::mkdir(accumulated.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The three results joined give the path again if there is a dot: "/a/b.tar.gz" becomes "/a/",
// "b.tar" and ".gz". Without a dot in the name, extension is not touched, so the caller's earlier
// value remains.
void SplitPath(const std::string& path, std::string& directory, std::string& name,
               std::string& extension) {
  directory = path;
  name = path;
  if (!path.empty()) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      name = path.substr(slash + 1);
      directory = path.substr(0, slash + 1);
    } else {
      directory.clear();
    }
  }
  if (!name.empty()) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      extension = name.substr(dot);
      name.resize(dot);
    }
  }
}

std::vector<FileEntry> ListFiles(const std::string& directory) {
  std::vector<FileEntry> out;
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  ListInto(dir, "", out);
  return out;
}

// Gives bare names of one level, with "." and ".." among them; links to directories are left out.
std::vector<std::string> ListDirectories(const std::string& directory) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return out;
  while (struct dirent* entry = ::readdir(dir))
    if (entry->d_type == DT_DIR) out.emplace_back(entry->d_name);
  ::closedir(dir);
  return out;
}

int64_t GetFileSize(const std::string& path) {
  struct stat st {};
  // Links are followed, and anything but a regular file gives -1.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int32_t GetChangeTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // This is the inode's change time, which also moves on a change of mode or owner, not only of
  // content.
  return static_cast<int32_t>(st.st_ctime);
}

int64_t GetTotalSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return -1;
  // Block counts are in units of f_frsize; both factors are widened first so that the product does
  // not overflow on a 32-bit system.
  return static_cast<int64_t>(vfs.f_frsize) * static_cast<int64_t>(vfs.f_blocks);
}

int32_t GetFreeSpaceMb(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return -1;
  // f_bavail leaves out the blocks reserved for root. The shift by 20 rounds down to whole
  // megabytes.
  const uint64_t bytes = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_bavail;
  return static_cast<int32_t>(bytes >> 20);
}

// Estimates the memory that could be had, from text in the form of /proc/meminfo, whose values are
// in kB. It sums free and reclaimable memory, takes shared memory off and keeps a reserve. An
// empty text or an unreadable number in a line it uses gives 0 for the whole.
int32_t AvailableMemoryMbFromMeminfo(const std::string& meminfo) {
  try {
    std::vector<std::string> lines;
    StringUtils::Split(meminfo, '\n', lines);
    if (lines.empty()) return 0;
    long long total = 0;
    long long sum = 0;
    for (const std::string& line : lines) {
      const size_t colon = line.find(':');
      if (line.empty() || colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      // The whole key is compared, so SwapCached is not taken for Cached. Shmem is subtracted
      // because Cached includes shared memory pages, which cannot simply be dropped.
      const bool adds = key == "MemFree" || key == "Buffers" || key == "SReclaimable" ||
                        key == "Cached";
      if (!adds && key != "MemTotal" && key != "Shmem") continue;
      const size_t lastBlank = line.rfind(' ');
      // Cuts the unit off after the last blank; stoi skips the blanks before the number.
      const std::string number =
          lastBlank != std::string::npos && lastBlank > colon
              ? line.substr(colon + 1, lastBlank - colon - 1)
              : line.substr(colon + 1);
      const int value = std::stoi(number);  // throws on no digits / out of range
      if (key == "MemTotal")
        total = value;
      else if (adds)
        sum += value;
      else
        sum -= value;
    }
    // With 100000 free, 5000 buffers, 40000 cached, 10000 reclaimable and 3000 shared, sum is
    // 152000 and this gives 148. A total of 500000 then takes off 30, leaving 118.
    long long mb = sum / 1024;
    // Headroom the system needs for itself, scaled to the device's memory.
    if (total > 410623)
      mb -= 30;
    else if (total < 154624)
      mb -= 12;
    else
      mb -= 20;
    return mb < 0 ? 0 : static_cast<int32_t>(mb);
  } catch (const std::exception&) {
    return 0;
  }
}

int32_t GetAvailableMemoryMb() { return AvailableMemoryMbFromMeminfo(ReadFile("/proc/meminfo")); }

SystemStatus GetSystemStatus() {
  SystemStatus status;
  std::string uptime = ExecCommand("uptime");
  status.uptime = StringUtils::TrimCopy(uptime);
  status.ramAvailable = GetAvailableMemoryMb();
  status.internalAvailable = GetFreeSpaceMb("/usr/local/");
  return status;
}

std::vector<float> ParseLoadAverages(const std::string& text) {
  std::vector<std::string> fields;
  StringUtils::Split(text, ' ', fields);
  std::vector<float> out;
  // Walks back from the last field, so a text ending in "0.10, 0.20, 0.30" gives 0.30, 0.20, 0.10.
  // A field that is no number still uses up one of the three turns.
  for (size_t taken = 0; taken < 3 && taken < fields.size(); ++taken) {
    // Turns a decimal comma into a point. A separating comma becomes a trailing point, as in
    // "0.10.", where strtof stops after 0.10.
    const std::string field = StringUtils::ReplaceChar(fields[fields.size() - 1 - taken], ',', ".");
    char* end = nullptr;
    const float value = std::strtof(field.c_str(), &end);
    if (end != field.c_str()) out.push_back(value);
  }
  return out;
}

// A gzip file ends with the uncompressed length in four bytes, lowest first: 00 00 10 00 means
// 1048576. The field holds the length modulo 4 GiB. A file shorter than four bytes gives -1.
int64_t GetGzipUncompressedSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  in.seekg(-4, std::ios::end);
  unsigned char b[4];
  if (!in || !in.read(reinterpret_cast<char*>(b), 4)) return -1;
  return static_cast<int64_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24));
}

bool HasSpaceForGzip(const std::string& directory, const std::string& gzipPath, int32_t margin) {
  const int64_t size = GetGzipUncompressedSize(gzipPath);
  if (size < 0) throw std::runtime_error("Couldn't read uncompressed size!");
  const int32_t freeMb = GetFreeSpaceMb(directory);
  if (freeMb < 0) return false;
  // Compared in bytes and in 64 bits. Since the free space was rounded down to megabytes, the test
  // errs on the side of refusing.
  return static_cast<int64_t>(freeMb) * (1 << 20) >= size + margin;
}

bool GunzipFile(const std::string& gzipPath, const std::string& outputPath) {
  std::string directory, name, extension;
  SplitPath(outputPath, directory, name, extension);
  if (!directory.empty() && !MakeDirs(directory, 0777, true)) return false;
  // Decompressed in-process with zlib (same result as "gzip -d -c"), so no
  // path ever reaches a shell.
  gzFile in = gzopen(gzipPath.c_str(), "rb");
  if (!in) return false;
  // zlib would copy a file that is not gzip data through unchanged; gzip
  // refuses it, and so do we.
  if (gzdirect(in)) {
    gzclose(in);
    return false;
  }
  int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    gzclose(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const int n = gzread(in, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(fd, buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  int gzErr = Z_OK;
  // Asked before gzclose, which frees the state this reads from.
  gzerror(in, &gzErr);
  if (gzErr != Z_OK) ok = false;  // Z_BUF_ERROR: the data ends mid-stream
  if (gzclose(in) != Z_OK) ok = false;
  if (::close(fd) != 0) ok = false;
  // A partly written output is removed, so the file is there only after full success.
  if (!ok) ::unlink(outputPath.c_str());
  return ok;
}

// Runs the command through the shell and blocks until it ends. Only standard output is collected.
std::string ExecCommand(const std::string& command, int* exitStatus) {
  std::string output;
  // Stays -1 if the command cannot be started or does not exit normally.
  if (exitStatus) *exitStatus = -1;
  FILE* pipe = ::popen(command.c_str(), "re");
  if (!pipe) {
    Logger::Log("Exec popen error: " + ErrnoText(errno), Logger::Error);
    return output;
  }
  char buffer[128];
  while (!std::feof(pipe) && !std::ferror(pipe)) {
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    if (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  }
  if (std::ferror(pipe)) Logger::Log("Exec read error: " + ErrnoText(errno), Logger::Error);
  const int status = ::pclose(pipe);
  if (exitStatus && status != -1 && WIFEXITED(status)) *exitStatus = WEXITSTATUS(status);
  return output;
}

// Starts the program without a shell, so arguments reach it unchanged. Time and size limits act in
// the reading loop, hence only when output is wanted; 0 switches either off. The result is the
// exit code, or -1 if the start failed or the child was killed.
int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds,
               size_t maxOutputBytes) {
  if (argv.empty()) return -1;
  // Without a wanted output the child writes to /dev/null: a pipe would be
  // read to its end, which a background process the child leaves holding
  // its standard output puts off for as long as that process lives.
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends from staying open in the child; the copy made as its
  // standard output does not carry the flag.
  if (output && ::pipe2(fds, O_CLOEXEC) != 0) {
    Logger::Log("Exec popen error: " + ErrnoText(errno), Logger::Error);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer. The other entries point into argv, which
  // outlives the call.
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or the read below would never see the end of the
  // output.
  if (output) ::close(fds[1]);
  if (err != 0) {
    if (output) ::close(fds[0]);
    Logger::Log("Exec popen error: " + ErrnoText(err), Logger::Error);
    return -1;
  }
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool killed = false;
  while (output) {
    if (timeoutSeconds > 0) {
      // Recomputed each round against one fixed deadline, so a child that keeps writing cannot
      // extend it: after 4 of 10 seconds, poll waits 6000 ms at most.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fds[0], POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        Logger::Log("Exec time-out: " + argv[0] + " ran longer than " + std::to_string(timeoutSeconds) + " s",
                    Logger::Error);
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output->append(buffer, static_cast<size_t>(n));
      // Reaching the limit exactly also ends the child, and what was read up to the limit is kept.
      if (maxOutputBytes > 0 && output->size() >= maxOutputBytes) {
        output->resize(maxOutputBytes);
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Logger::Log("Exec read error: " + ErrnoText(errno), Logger::Error);
    break;
  }
  // Closed before waiting, so a child that still writes gets an error instead of blocking on a
  // full pipe.
  if (output) ::close(fds[0]);
  int status = 0;
  // Needed after a kill as well, since the child stays a zombie until it is collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
}

}  // namespace FileUtils
