#include "utils/serverLogger.h"

#include "utils/logger.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ServerLogger {
namespace {

// Written by start-up before any worker thread exists, read afterwards.
std::atomic<int> g_level{Info};
std::atomic<bool> g_timestamps{true};
std::string g_logFilePath;

const char* tagOf(unsigned level) {
  switch (level) {
    case Error: return "[ ERROR ] ";
    case Warning: return "[ WARN  ] ";
    case Info: return "[ INFO  ] ";
    case Debug: return "[ DEBUG ] ";
    default: return "[ TRACE ] ";
  }
}

const char* colourOf(unsigned level) {
  switch (level) {
    case Error: return "\x1b[31m";
    case Warning: return "\x1b[33m";
    case Info: return "\x1b[39m";
    case Debug: return "\x1b[36m";
    default: return "\x1b[32m";
  }
}

constexpr const char* kReset = "\x1b[39m";

long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string formatTimestamp(long long epochNanos) {
  const time_t seconds = static_cast<time_t>(epochNanos / 1000000000LL);
  struct tm tmv {};
  localtime_r(&seconds, &tmv);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %T", &tmv);
  const long long millis = epochNanos / 1000000LL - static_cast<long long>(seconds) * 1000;
  char ms[16];
  snprintf(ms, sizeof ms, ".%03lld ", millis);
  return std::string(buf, n) + ms;
}

std::string formatLocation(std::string_view file, unsigned line) {
  if (g_level.load() != Trace) return {};
  return " (" + std::string(file) + ":" + std::to_string(line) + ")";
}

// One rule for both programs' logs.
std::string escapeControl(const std::string& message) { return Logger::EscapeControl(message); }

std::string formatConsoleLine(const std::string& message, unsigned level, std::string_view file,
                              unsigned line, long long epochNanos) {
  std::string out = colourOf(level);
  if (g_timestamps.load()) out += formatTimestamp(epochNanos);
  out += tagOf(level);
  out += escapeControl(message);
  out += formatLocation(file, line);
  out += kReset;
  out += '\n';
  return out;
}

bool log(const std::string& message, unsigned level, std::string_view file, unsigned line) {
  const int configured = g_level.load(std::memory_order_relaxed);
  // Level 0 ("none") is a setting, not a message level: nothing is logged at it.
  if (message.empty() || level == None || configured <= 0 ||
      level > static_cast<unsigned>(configured))
    return false;
  const long long now = nowNanos();
  const std::string consoleLine = formatConsoleLine(message, level, file, line, now);
  fwrite(consoleLine.data(), 1, consoleLine.size(), stdout);
  fflush(stdout);

  if (g_logFilePath == "syslog") {
    const int prio = level == Error ? LOG_ERR : level == Warning ? LOG_WARNING : LOG_INFO;
    syslog(prio, "%s %s", escapeControl(message).c_str(), formatLocation(file, line).c_str());
  } else if (!g_logFilePath.empty()) {
    if (FILE* f = fopen(g_logFilePath.c_str(), "a")) {
      const std::string fileLine =
          formatTimestamp(now) + tagOf(level) + escapeControl(message) + formatLocation(file, line) + "\n";
      fwrite(fileLine.data(), 1, fileLine.size(), f);
      fclose(f);
    }
  }
  return true;
}

int getLevel() { return g_level.load(); }

int levelFromName(const std::string& name) {
  static const char* const kNames[] = {"none", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i <= 5; ++i)
    if (name == kNames[i]) return i;
  return Info;
}

void setLevel(const std::string& name) { g_level.store(levelFromName(name)); }

std::string levelName(int level) {
  switch (level) {
    case 1: return "error";
    case 2: return "warning";
    case 3: return "info";
    case 4: return "debug";
    case 5: return "trace";
    default: return "none";
  }
}

void setTimestamps(bool on) { g_timestamps.store(on); }
void setLogFilePath(const std::string& path) { g_logFilePath = path; }

}  // namespace ServerLogger
