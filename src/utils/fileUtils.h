#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Files, directories and the running system. No state between calls; failures
// come back as results (empty text, false, -1, 0), never as exceptions, except
// HasSpaceForGzip as noted.
namespace FileUtils {

struct SystemStatus {
  std::string uptime;         // trimmed output of "uptime"
  int32_t ramAvailable = 0;   // MiB
  int32_t internalAvailable = 0;  // MiB free under /usr/local/
};

struct FileEntry {
  std::string path;  // relative to the listed directory, no leading '/'
  uint8_t type = 0;  // readdir type: 4 directory, 8 regular file, 10 symbolic link
};

// The file's bytes without one final "\n"; empty when it cannot be opened or read.
std::string ReadFile(const std::string& path);
// Leaves `data` unchanged when the file cannot be opened.
void ReadBinaryFile(const std::string& path, std::string& data);
// Replacing writes go through a temporary file and a rename in the same folder,
// so a failed write leaves the old content in place. A failed append is cut
// back to the old length. New files get mode 0644.
bool WriteFile(const std::string& path, const std::string& text, bool append);
// For files in folders other users can write (/tmp): always a new file renamed
// over the path, so a link planted at the path is replaced, never written
// through. False, with the old file left, when that cannot be done.
bool ReplaceFileNoFollow(const std::string& path, const std::string& text);
// The whole file, only when the path is no link and names a regular file of
// this process's user holding at most maxBytes; `data` is untouched otherwise.
bool ReadOwnRegularFile(const std::string& path, size_t maxBytes, std::string& data);
void CopyFile(const std::string& source, const std::string& destination);
bool IsDirectory(const std::string& path);
// Creates with exactly `mode` filtered by the process umask, which is left alone.
bool MakeDirs(const std::string& path, unsigned mode, bool recursive);
// /a/b/c.tar.gz -> "/a/b/", "c.tar", ".gz"; `extension` is untouched when the
// name has no '.'.
void SplitPath(const std::string& path, std::string& directory, std::string& name,
               std::string& extension);
// Whole tree, depth first; a directory's entries follow it. Links not followed.
std::vector<FileEntry> ListFiles(const std::string& directory);
std::vector<std::string> ListDirectories(const std::string& directory);
int64_t GetFileSize(const std::string& path);  // -1 unless a regular file
int32_t GetChangeTime(const std::string& path);

int64_t GetTotalSpace(const std::string& path);   // bytes, -1 on failure
int32_t GetFreeSpaceMb(const std::string& path);  // MiB, -1 on failure
int32_t GetAvailableMemoryMb();
// Same, from a /proc/meminfo text (for tests).
int32_t AvailableMemoryMbFromMeminfo(const std::string& meminfo);
SystemStatus GetSystemStatus();
// 15-, 5- and 1-minute averages from an uptime line, in that order.
std::vector<float> ParseLoadAverages(const std::string& text);
int64_t GetGzipUncompressedSize(const std::string& path);
// Throws std::runtime_error "Couldn't read uncompressed size!".
bool HasSpaceForGzip(const std::string& directory, const std::string& gzipPath, int32_t margin);
bool GunzipFile(const std::string& gzipPath, const std::string& outputPath);

// Runs a fixed command line through the shell and returns its standard output.
// Only for texts the program wrote itself: nothing from outside may reach it.
// `exitStatus`, when given, gets the exit code (-1 when it could not run).
std::string ExecCommand(const std::string& command, int* exitStatus = nullptr);
// Runs a program found on PATH with these arguments, without a shell, so no
// argument can change what runs. Returns the exit code, -1 when it could not
// start or was killed; `output` gets its standard output when given.
// With `timeoutSeconds` > 0 and an output, a program still running then is
// killed (-1, the output so far kept); `maxOutputBytes` > 0 stops reading
// (and kills the program) once that much output has come.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               int timeoutSeconds = 0, size_t maxOutputBytes = 0);

}  // namespace FileUtils
