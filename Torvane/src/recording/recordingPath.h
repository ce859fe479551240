#pragma once

#include <cstdint>
#include <string>

#include "aliases/mipLevel.h"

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

// Makes a segment's directory ready for writing and says whether the
// segment may be written there: "" when its path has no "..", lies inside the
// recordings prefix and, with every link of its directories resolved, still
// does; else the reason. Directories that are missing are created: without a
// "/%%/" marker in the directory every level, with one only those after it;
// below the prefix never one that a link would put outside it. The file name
// itself is not resolved (segment files are opened without following a link).
std::string prepareRecordingWritePath(const RecordingPath& path);

// "" when every level's segments lie inside the recordings prefix (no "..",
// the template expanded now); else "Invalid path: " + full path + ", err: " +
// the reason, for the first level that does not.
std::string mipLevelPathError(const MipLevels& levels);
