#include "recording/recordingPath.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "serverContext.h"
#include "utils/textUtils.h"

namespace {

uint64_t nowMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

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
  for (std::string next = replaceAll(text, from, to); next != text; next = replaceAll(text, from, to))
    text = std::move(next);
  return text;
}

}  // namespace

RecordingPath expandRecordingPath(const std::string& pathTemplate, uint64_t time, uint32_t spf) {
  if (time == 0) time = nowMicroseconds();
  std::string expanded = replaceAll(pathTemplate, "%date", utcDate(time));
  expanded = replaceAll(expanded, "%time", std::to_string(time));
  expanded = replaceAll(expanded, "%spf", std::to_string(spf));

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
  out.fullPath = replaceAll(full, "/%%/", "/");
  out.relativePath = replaceAll(expanded, "/%%/", "/");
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
  const std::string prefix = normalizeAbsolutePath(getServerContext().recordings_prefix);
  // Whole components: "/rec" admits "/rec" and "/rec/x", not "/records".
  const bool inside = prefix == "/" || normalized == prefix ||
                      normalized.compare(0, prefix.size() + 1, prefix + "/") == 0;
  if (inside) return {};
  return "Path doesn't start with recordings prefix, path: " + normalized;
}
