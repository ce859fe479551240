#pragma once

#include <string>
#include <string_view>

// The media server's log. Every accepted message goes to the console with an
// ANSI colour; with the log file path "syslog" also to the system log, with
// any other non-empty path also appended to that file.
namespace ServerLogger {

enum Level : unsigned { None = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

// file: the caller's source file name without folders and extension.
// Returns false when the message was filtered out.
bool log(const std::string& message, unsigned level, std::string_view file, unsigned line);

int getLevel();
int levelFromName(const std::string& name);
void setLevel(const std::string& name);
std::string levelName(int level);
void setTimestamps(bool on);
void setLogFilePath(const std::string& path);

// Text from clients and peers goes into messages, so no message may break or
// recolour a line: control bytes are written as \n, \r, \t or \xNN.
std::string escapeControl(const std::string& message);

// The pieces of a line, for tests: "YYYY-mm-dd HH:MM:SS.mmm " and " (file:line)" or "".
std::string formatTimestamp(long long epochNanos);
std::string formatLocation(std::string_view file, unsigned line);
// The console line for a message at a given time (includes colour, reset and '\n').
std::string formatConsoleLine(const std::string& message, unsigned level, std::string_view file,
                              unsigned line, long long epochNanos);

// "/a/b/rtspClient.cpp" -> "rtspClient"
constexpr std::string_view sourceName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

}  // namespace ServerLogger

// Call sites pass the message; level, file name and line are filled in here.
#define TV_LOG(level, msg) \
  ::ServerLogger::log((msg), (level), ::ServerLogger::sourceName(__FILE__), __LINE__)
#define TV_LOG_ERROR(msg) TV_LOG(::ServerLogger::Error, msg)
#define TV_LOG_WARN(msg) TV_LOG(::ServerLogger::Warning, msg)
#define TV_LOG_INFO(msg) TV_LOG(::ServerLogger::Info, msg)
#define TV_LOG_DEBUG(msg) TV_LOG(::ServerLogger::Debug, msg)
#define TV_LOG_TRACE(msg) TV_LOG(::ServerLogger::Trace, msg)
