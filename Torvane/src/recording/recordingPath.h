#pragma once

#include <cstdint>
#include <string>

// Where one segment of a recording goes, from its path template.
struct RecordingPath {
  std::string fullPath;      // recordings prefix + expanded template, "/%%/" marker removed
  std::string directory;     // fullPath up to and including its last "/", marker kept; "" without "/"
  std::string relativePath;  // expanded template without the prefix, marker removed
  std::string fileName;      // after the last "/"
};

// Expands "%date" (UTC, %Y-%m-%d), "%time" (microseconds) and "%spf" in a
// recording path template under the configured recordings prefix. time 0
// means now. A "/%%/" in the template marks where directory creation begins
// (the directories before it must exist, e.g. a mount point).
RecordingPath expandRecordingPath(const std::string& pathTemplate, uint64_t time, uint32_t spf);

// The path made absolute and normalised: empty components and "." dropped,
// ".." removes the last kept component (never above the root); "/" when empty.
std::string normalizeAbsolutePath(const std::string& path);

// "" when the normalised path lies inside the recordings prefix (the prefix
// itself or below it, compared whole component by component), else
// "Path doesn't start with recordings prefix, path: " + the normalised path.
// Logs nothing; the routes put the text into their replies.
std::string isPathInRecordingsPrefix(const std::string& path);
