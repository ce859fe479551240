/*
 * Sends each message that passes the level threshold to syslog, then to standard output and to an
 * optional file. The threshold is atomic and tested without the mutex, while the console switch,
 * the file path and the writes share g_mutex. The log file is opened anew for each line, so after
 * TrimLogFile has renamed a shorter file into place the next line goes to that one.
 */
#include "utils/logger.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Logger {
namespace {

std::atomic<int> g_level{Info};
std::mutex g_mutex;  // keeps lines of concurrent threads whole
bool g_console = true;
std::string g_logFile;

// Debug and Trace share LOG_INFO with Info, so a syslog filter on LOG_DEBUG does not catch them.
int SyslogPriority(int level) {
  switch (level) {
    case Error: return LOG_ERR;
    case Warning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

std::string FormatTime(time_t seconds) {
  struct tm tmv {};
  localtime_r(&seconds, &tmv);
  char buf[80];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %T", &tmv);
  return std::string(buf, n);
}

void AppendToFile(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // The size before this line is the point to cut back to when a write fails midway; -1 means it
  // is unknown and turns the cut off.
  const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Cut off the partial line only: the lines before it stay.
      if (before >= 0 && ::ftruncate(fd, before) != 0) { /* nothing more to do */ }
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. A byte 0x1b becomes \x1b: the
// high half gives 1, the low half b.
std::string EscapeControl(const std::string& text) {
  auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  bool any = false;
  for (unsigned char c : text) any = any || isControl(c);
  if (!any) return text;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (unsigned char c : text) {
    if (!isControl(c)) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string FormatConsoleLine(long long epochMillis, int level, const std::string& message) {
  char ms[8];
  snprintf(ms, sizeof ms, "%03lld", ((epochMillis % 1000) + 1000) % 1000);
  return FormatTime(static_cast<time_t>(epochMillis / 1000)) + "." + ms + " " + GetLevelTag(level) +
         " " + message + "\n";
}

std::string FormatFileLine(long long epochSeconds, int level, const std::string& message) {
  return FormatTime(static_cast<time_t>(epochSeconds)) + " " + GetLevelTag(level) + " " + message +
         "\n";
}

void Log(const std::string& message, int level) {
  // Levels grow with verbosity: with the threshold at Warning (2) an Info message (3) stops here
  // and an Error (1) passes.
  if (level > g_level.load(std::memory_order_relaxed)) return;
  // The fixed "%s" keeps percent signs in the message from being read as conversions.
  syslog(SyslogPriority(level), "%s", message.c_str());
  const auto now = std::chrono::system_clock::now();
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_console) {
    std::string line = FormatConsoleLine(millis, level, message);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
  if (!g_logFile.empty()) AppendToFile(g_logFile, FormatFileLine(millis / 1000, level, message));
}

int GetLevel() { return g_level.load(); }
void SetLevel(int level) { g_level.store(level); }
void SetLevelByName(const std::string& name) { SetLevel(LevelFromName(name)); }

int LevelFromName(const std::string& name) {
  // The index is the level, so the order must follow the Level enum.
  static const char* const kNames[] = {"none", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i <= Trace; ++i)
    if (name == kNames[i]) return i;
  return Info;
}

std::string GetLevelName(int level) {
  switch (level) {
    case Error: return "error";
    case Warning: return "warning";
    case Info: return "info";
    case Debug: return "debug";
    case Trace: return "trace";
    default: return "none";
  }
}

// The tags are padded to one width so that messages line up. A level outside the enum shows as
// Info here, but as "none" in GetLevelName.
std::string GetLevelTag(int level) {
  switch (level) {
    case Error: return "[ Error   ]";
    case Warning: return "[ Warning ]";
    case Debug: return "[ Debug   ]";
    case Trace: return "[ Trace   ]";
    default: return "[ Info    ]";
  }
}

void SetConsoleOutput(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_console = on;
}

void SetLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logFile = path;
}

void TrimLogFile() {
  // Held throughout, so a line logged meanwhile is not lost by the rename.
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = g_logFile;
  if (path.empty()) return;
  // Done in-process rather than through "tail ... ; mv" in a shell, so a path
  // with shell characters cannot change the command.
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // pos walks back to the start of the part to keep. The final newline is skipped first, since it
  // ends the last line; the 100th newline met after it ends the line before the kept ones, and pos
  // stops just behind it. A shorter file runs down to 0 and is kept whole.
  size_t pos = content.size();
  if (pos > 0 && content[pos - 1] == '\n') --pos;
  int lines = 0;
  while (pos > 0) {
    if (content[pos - 1] == '\n' && ++lines == 100) break;
    --pos;
  }
  // Written beside the log and renamed over it, so a failed write leaves the old log in place.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content.substr(pos);
    if (!out) {
      out.close();
      ::unlink(tmp.c_str());
      return;
    }
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace Logger
