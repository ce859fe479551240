#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The folders recordings may lie in, normalised: the configured recordings
// prefix; without one (an empty prefix) the camera's storage areas, the SD
// card and the network share, and the package's data folder (each under
// QUILLVISTA_ROOT when it is set).
std::vector<std::string> recordingRoots();

// "" when the normalised path lies inside the recordings prefix (the prefix
// itself or below it, compared whole component by component; without a
// prefix inside one of recordingRoots), else
// "Path doesn't start with recordings prefix, path: " + the normalised path.
// Logs nothing; the routes put the text into their replies.
std::string isPathInRecordingsPrefix(const std::string& path);

// Where a checked path is opened: its recordings root and the path, both with
// every link resolved at the check. Opened from the root one component at a
// time following no link (RecordingFile::open), so that a folder swapped for
// a link since the check is refused rather than followed out of the root.
struct CheckedRecordingPath {
  std::string root;
  std::string path;
};

// Makes a segment's directory ready for writing and says whether the
// segment may be written there: "" when its path has no "..", lies inside the
// recordings prefix and, with every link of its directories resolved, still
// does; else the reason. Directories that are missing are created: without a
// "/%%/" marker in the directory every level, with one only those after it;
// below the prefix never one that a link would put outside it. The file name
// itself is not resolved (segment files are opened without following a link).
// `checked`, when given, receives the checked directory.
std::string prepareRecordingWritePath(const RecordingPath& path, CheckedRecordingPath* checked = nullptr);

// The check of prepareRecordingWritePath for a file to be read: "" when the
// path lies inside the recordings prefix and, with every link resolved
// (realPath, the path to open), still does; else the reason.
// kRecordingFileMissing begins the text when nothing lies at the path.
// Only a regular file is read (see kRecordingNotRegularFile).
// `checked`, when given, receives the root and the file's path to open.
std::string resolveRecordingReadPath(const std::string& fullPath, std::string& realPath,
                                     CheckedRecordingPath* checked = nullptr);
inline constexpr const char* kRecordingFileMissing = "File does not exist, path: ";
// Begins the text when a FIFO, a socket, a device or a folder lies at the path.
inline constexpr const char* kRecordingNotRegularFile = "Not a regular file, path: ";

// The same segment path with "_<n>" before the file name's extension: where a
// segment goes when a file already lies at its own path.
RecordingPath withClashSuffix(const RecordingPath& path, unsigned n);

// "" when every level's segments lie inside the recordings prefix (no "..",
// the template expanded now); else "Invalid path: " + full path + ", err: " +
// the reason, for the first level that does not.
std::string mipLevelPathError(const MipLevels& levels);
