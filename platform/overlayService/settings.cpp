/*
 * Keeps text switches behind a mutex, turns a stream list into records and writes log lines.
 * GetInt and On build on Get, which copies the value out under the lock, so they parse without
 * holding it. CameraSwap reduces the records ParseStreams builds to one flag.
 */
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "standIn.h"

namespace standin {

void Settings::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  values_[name] = value;
}

std::string Settings::Get(const std::string& name, const std::string& fallback) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(name);
  // A value stored as empty is returned as is; the fallback stands in only for a missing name.
  return it == values_.end() ? fallback : it->second;
}

long Settings::GetInt(const std::string& name, long fallback) const {
  std::string text = Get(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // "12ms" gives 12; "ms" leaves end at the start of the text and gives the fallback.
  return end == text.c_str() ? fallback : value;
}

bool Settings::On(const std::string& name) const {
  std::string text = Get(name);
  return text == "1" || text == "yes" || text == "true";
}

std::vector<StreamSpec> ParseStreams(const std::string& list) {
  std::vector<StreamSpec> streams;
  std::stringstream all(list);
  std::string item;
  int index = 0;
  while (std::getline(all, item, ',')) {
    // Skipped before index moves, so "1,,2" yields object names 0 and 1.
    if (item.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream parts(item);
    std::string field;
    while (std::getline(parts, field, ':')) fields.push_back(field);
    // Pads short items and drops extra fields: "7:h264" becomes 7, h264, -, -.
    fields.resize(4, "-");
    StreamSpec s;
    s.objectName = std::to_string(index++);
    if (fields[0] != "-") {
      s.hasId = true;
      s.id = std::atoi(fields[0].c_str());
    }
    if (fields[1] != "-") {
      s.hasType = true;
      s.type = fields[1];
    }
    if (fields[2] != "-") {
      s.hasSwap = true;
      s.swap = fields[2] == "1";
    }
    if (fields[3] != "-") {
      s.hasRotation = true;
      s.rotation = std::atoi(fields[3].c_str());
    }
    streams.push_back(s);
  }
  return streams;
}

bool CameraSwap(const std::vector<StreamSpec>& streams) {
  int best = 0;
  bool swap = false;
  for (const auto& s : streams) {
    // Ids must exceed 0 to count, and on equal ids the first stream wins.
    if (s.type == "h264" && s.id > best) {
      best = s.id;
      swap = s.swap;
    }
  }
  return swap;
}

void CallLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  // stderr belongs to the whole process, so it is never closed here.
  if (file_ && file_ != stderr) std::fclose(file_);
  file_ = path.empty() ? stderr : std::fopen(path.c_str(), "a");
  if (!file_) file_ = stderr;
}

void CallLog::Line(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  FILE* out = file_ ? file_ : stderr;
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace standin
