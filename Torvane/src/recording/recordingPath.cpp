#include "recording/recordingPath.h"

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "serverContext.h"
#include "utils/eventTimer.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

std::string utcDate(uint64_t microseconds) {
  const time_t seconds = static_cast<time_t>(microseconds / 1000000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Every "from" replaced until none is left, so "///" also becomes "/".
std::string replaceRepeatedly(std::string text, const std::string& from, const std::string& to) {
  for (std::string next = StringUtils::ReplaceAll(text, from, to); next != text;
       next = StringUtils::ReplaceAll(text, from, to))
    text = std::move(next);
  return text;
}

// Whole components: "/rec" admits "/rec" and "/rec/x", not "/records".
bool insidePrefix(const std::string& normalized, const std::string& prefix) {
  return prefix == "/" || normalized == prefix ||
         normalized.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

}  // namespace

std::vector<std::string> recordingRoots() {
  const std::string& prefix = getServerContext().recordings_prefix;
  if (!prefix.empty()) return {normalizeAbsolutePath(prefix)};
  // No prefix configured: the camera's storage areas and the package's own
  // data folder, never the whole file system.
  return {normalizeAbsolutePath(RootPath::Fixed("/var/spool/storage/SD_DISK")),
          normalizeAbsolutePath(RootPath::Fixed("/var/spool/storage/NetworkShare")),
          normalizeAbsolutePath(RootPath::LocalDataDir())};
}

namespace {

// The root (see recordingRoots) that holds a normalised path; "" when none does.
std::string containingRoot(const std::string& normalized) {
  for (const std::string& root : recordingRoots())
    if (insidePrefix(normalized, root)) return root;
  return {};
}

}  // namespace

RecordingPath expandRecordingPath(const std::string& pathTemplate, uint64_t time, uint32_t spf) {
  if (time == 0) time = nowMicros();
  std::string expanded = StringUtils::ReplaceAll(pathTemplate, "%date", utcDate(time));
  expanded = StringUtils::ReplaceAll(expanded, "%time", std::to_string(time));
  expanded = StringUtils::ReplaceAll(expanded, "%spf", std::to_string(spf));

  RecordingPath out;
  const std::string full =
      replaceRepeatedly(getServerContext().recordings_prefix + "/" + expanded, "//", "/");
  const size_t slash = full.rfind('/');
  if (slash != std::string::npos) {
    out.directory = full.substr(0, slash + 1);
    out.fileName = full.substr(slash + 1);
  } else {
    out.fileName = full;
  }
  out.fullPath = StringUtils::ReplaceAll(full, "/%%/", "/");
  out.relativePath = StringUtils::ReplaceAll(expanded, "/%%/", "/");
  return out;
}

std::string normalizeAbsolutePath(const std::string& path) {
  std::vector<std::string> kept;
  std::vector<std::string> parts;
  splitByChar(path, '/', parts);
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return "/";
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out;
}

std::string isPathInRecordingsPrefix(const std::string& path) {
  const std::string normalized = normalizeAbsolutePath(path);
  if (!containingRoot(normalized).empty()) return {};
  return "Path doesn't start with recordings prefix, path: " + normalized;
}

namespace {

// The path with every link resolved; "" when it does not exist.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  free(real);
  return out;
}


// Folders up to the root are made by name, as configured. Below it each one
// is made with mkdirat in the folder opened last and then opened following no
// link, as segment files are opened: a folder swapped for a link while the
// walk runs ends the walk (the open then fails) instead of making folders
// where the link points.
void createRecordingDirectories(const std::string& directory, const std::string& root) {
  std::vector<std::string> parts;
  splitByChar(directory, '/', parts);
  bool creating = directory.find("/%%/") == std::string::npos;
  std::string built;
  int folder = -1;  // the last folder opened below the root
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") continue;
    if (part == "%%") {
      creating = true;
      continue;
    }
    if (folder < 0) {
      const std::string next = built + "/" + part;
      const std::string normalized = normalizeAbsolutePath(next);
      if (!insidePrefix(normalized, root) || normalized == root) {
        built = next;
        // Without a configured prefix the roots are the camera's storage
        // areas: one that is missing is not mounted, and is not made on
        // internal memory.
        if (creating && !getServerContext().recordings_prefix.empty()) mkdir(built.c_str(), 0777);
        continue;
      }
      folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) return;
    }
    if (creating) mkdirat(folder, part.c_str(), 0777);  // one already there (or a link) stays
    const int opened = openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    folder = opened;
    if (folder < 0) return;
  }
  if (folder >= 0) close(folder);
}


// The part of the write-path check that needs no file system: no "..", inside the prefix.
std::string textPathError(const std::string& fullPath) {
  std::vector<std::string> parts;
  splitByChar(fullPath, '/', parts);
  for (const std::string& part : parts)
    if (part == "..") return "Path must not contain \"..\", path: " + fullPath;
  return isPathInRecordingsPrefix(fullPath);
}

}  // namespace

std::string prepareRecordingWritePath(const RecordingPath& path, CheckedRecordingPath* checked) {
  const std::string textError = textPathError(path.fullPath);
  if (!textError.empty()) return textError;
  const std::string root = containingRoot(normalizeAbsolutePath(path.fullPath));
  struct stat info {};
  if (stat(path.directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    createRecordingDirectories(path.directory, root);
  const size_t slash = path.fullPath.rfind('/');
  const std::string directory = slash == std::string::npos || slash == 0 ? "/" : path.fullPath.substr(0, slash);
  const std::string realDirectory = resolved(directory);
  const std::string realPrefix = resolved(root);
  if (realDirectory.empty() || realPrefix.empty()) return "Directory does not exist, path: " + path.fullPath;
  if (!insidePrefix(realDirectory, realPrefix))
    return "Path leads out of the recordings prefix through a link, path: " + path.fullPath;
  if (checked) *checked = {realPrefix, realDirectory};
  return {};
}

std::string resolveRecordingReadPath(const std::string& fullPath, std::string& realPath,
                                     CheckedRecordingPath* checked) {
  realPath.clear();
  const std::string textError = isPathInRecordingsPrefix(fullPath);
  if (!textError.empty()) return textError;
  const std::string real = resolved(fullPath);
  if (real.empty()) return kRecordingFileMissing + fullPath;
  const std::string realPrefix = resolved(containingRoot(normalizeAbsolutePath(fullPath)));
  if (realPrefix.empty() || !insidePrefix(real, realPrefix))
    return "Path leads out of the recordings prefix through a link, path: " + fullPath;
  struct stat info {};
  if (stat(real.c_str(), &info) != 0) return kRecordingFileMissing + fullPath;
  if (!S_ISREG(info.st_mode)) return kRecordingNotRegularFile + fullPath;
  realPath = real;
  if (checked) *checked = {realPrefix, real};
  return {};
}

RecordingPath withClashSuffix(const RecordingPath& path, unsigned n) {
  // "name.rec" -> "name_<n>.rec"; a name without extension gets the suffix at its end.
  const size_t dot = path.fileName.rfind('.');
  const size_t at = dot == std::string::npos || dot == 0 ? path.fileName.size() : dot;
  RecordingPath out = path;
  out.fileName = path.fileName.substr(0, at) + "_" + std::to_string(n) + path.fileName.substr(at);
  auto renamed = [&](const std::string& whole) {
    if (whole.size() < path.fileName.size()) return whole;
    return whole.substr(0, whole.size() - path.fileName.size()) + out.fileName;
  };
  out.fullPath = renamed(path.fullPath);
  out.relativePath = renamed(path.relativePath);
  return out;
}

std::string mipLevelPathError(const MipLevels& levels) {
  for (const MipLevel& level : levels) {
    const std::string fullPath =
        expandRecordingPath(level.pathTemplate, 0, static_cast<uint32_t>(level.spf)).fullPath;
    const std::string error = textPathError(fullPath);
    if (!error.empty()) return "Invalid path: " + fullPath + ", err: " + error;
  }
  return {};
}
