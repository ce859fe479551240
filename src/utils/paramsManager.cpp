/*
 * Keeps a cached copy of chosen camera parameters, reports their changes and writes new values
 * through a command-line tool. A parameter must be watched before a callback can be registered for
 * it. Changes arrive through the platform callback or through polling, and enter the cache when
 * UpdateParam is called. One mutex guards the handle, the cache and the callback table; it is
 * released before parameters are read or callbacks run.
 */
#include "utils/paramsManager.h"

#include <utility>
#include <vector>

#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"

namespace {

// Does not free the error; the callers do so after the text has been copied.
std::string ErrorMessage(GError* error) { return error && error->message ? error->message : ""; }

}  // namespace

ParamsManager::ParamsManager(const std::string& groupName) : groupName(groupName) {}

ParamsManager::~ParamsManager() {
  if (handle) ax_parameter_free(handle);
}

// Opened on first use and kept until the destructor frees it, so callers must not free it. A
// failed attempt is not remembered: the next call tries again.
AXParameter* ParamsManager::GetHandle() {
  std::lock_guard<std::mutex> guard(lock);
  if (handle) return handle;
  GError* error = nullptr;
  handle = ax_parameter_new(groupName.c_str(), &error);
  if (!handle) {
    Logger::Log("Unable to get camera parameter group: " + ErrorMessage(error), Logger::Error);
    if (error) g_error_free(error);
  }
  return handle;
}

std::map<std::string, std::string> ParamsManager::GetWatchedParams() {
  std::lock_guard<std::mutex> guard(lock);
  return watchedParams;
}

// An empty result can be a real value or a failure; only success tells them apart. quiet silences
// a failed read, but not the message GetHandle logs when the group cannot be opened.
std::string ParamsManager::GetParam(const std::string& name, bool quiet, bool* success) {
  if (success) *success = false;
  AXParameter* h = GetHandle();
  if (!h) return std::string();
  gchar* raw = nullptr;
  GError* error = nullptr;
  if (!ax_parameter_get(h, name.c_str(), &raw, &error)) {
    if (!quiet)
      Logger::Log("Unable to get parameter \"" + name + "\":" + ErrorMessage(error), Logger::Error);
    if (error) g_error_free(error);
    g_free(raw);
    return std::string();
  }
  std::string value = raw ? raw : "";
  g_free(raw);
  StringUtils::Trim(value);
  if (success) *success = true;
  return value;
}

bool ParamsManager::WatchParam(const std::string& name) {
  bool ok = false;
  const std::string value = ReadWatched(name, &ok);
  // A failed read leaves the cache as it was, so a name not watched before stays unknown to
  // RegisterCallback.
  if (!ok) return false;
  std::lock_guard<std::mutex> guard(lock);
  watchedParams[name] = value;
  return true;
}

bool ParamsManager::RegisterCallback(const std::string& name, ChangeCallback callback) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (watchedParams.find(name) == watchedParams.end()) {
      Logger::Log("Unable to register callback for unknown parameter: \"" + name + "\"",
                  Logger::Error);
      return false;
    }
    // Kept before the platform registration, so the poll reports changes even
    // when the platform refuses the callback.
    changeCallbacks[name] = callback;
  }
  // GetHandle locks the same non-recursive mutex, so the block above has to end first. A false
  // result from here on still leaves the callback in place for PollParams.
  AXParameter* h = GetHandle();
  if (!h) return false;
  GError* error = nullptr;
  if (!ax_parameter_register_callback(h, name.c_str(), callback, nullptr, &error)) {
    Logger::Log("Unable to register callback for parameter: \"" + name + "\"", Logger::Error);
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

void ParamsManager::PollParams() {
  std::map<std::string, std::string> cached;
  std::map<std::string, ChangeCallback> callbacks;
  {
    std::lock_guard<std::mutex> guard(lock);
    cached = watchedParams;
    callbacks = changeCallbacks;
  }
  // Callbacks run without the lock: they come back into UpdateParam.
  for (const auto& [name, oldValue] : cached) {
    bool ok = false;
    const std::string value = ReadWatched(name, &ok);
    // The new value is not stored here. Until UpdateParam stores it, each poll finds the same
    // difference and calls the callback again.
    if (!ok || value == oldValue) continue;
    auto it = callbacks.find(name);
    if (it != callbacks.end() && it->second) it->second(name.c_str(), value.c_str(), nullptr);
  }
}

// Finds the group without regard to the reported name's case, but cuts the key from the original
// text: with group "app", "root.App.Color" gives "Color". groupName itself is not lowered, so it
// has to be lower case to match.
std::string ParamsManager::WatchedKey(const std::string& reportedName,
                                      const std::string& groupName) {
  const std::string lowered = StringUtils::ToLowerCopy(reportedName);
  const size_t p = lowered.find(groupName + ".");
  if (p == std::string::npos) return reportedName;
  return reportedName.substr(p + groupName.size() + 1);
}

bool ParamsManager::UpdateParam(const std::string& name, const std::string& value) {
  return StoreWatched(WatchedKey(name, groupName), value);
}

bool ParamsManager::StoreWatched(const std::string& key, const std::string& value) {
  std::string trimmed = value;
  StringUtils::Trim(trimmed);
  std::lock_guard<std::mutex> guard(lock);
  auto it = watchedParams.find(key);
  if (it == watchedParams.end()) return false;
  // True only for a real change, so the same value reported twice, by the platform and by a poll,
  // counts once. Trimming comes first because GetParam trims too.
  const bool changed = it->second != trimmed;
  it->second = std::move(trimmed);
  return changed;
}

void ParamsManager::SaveToFile(const std::string& path) {
  std::string text;
  // Works on a copy of the cache, so the mutex is not held while the file is written.
  for (const auto& [name, value] : GetWatchedParams()) text += name + "=" + value + "\n";
  FileUtils::WriteFile(path, text, false);
}

void ParamsManager::LoadFromFile(const std::string& path) {
  std::vector<std::string> lines;
  StringUtils::Split(FileUtils::ReadFile(path), '\n', lines);
  for (const std::string& line : lines) {
    // Split at the first "=", so a value may hold more of them: "a=b=c" sets a to "b=c". Lines
    // without one are skipped, and a failed set does not stop the rest.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    SetParam(line.substr(0, eq), line.substr(eq + 1));
  }
}

std::vector<std::string> ParamsManager::SetCommand(const std::string& name,
                                                   const std::string& value) const {
  std::string trimmed = value;
  StringUtils::Trim(trimmed);
  // A name with a dot counts as complete and keeps its own group; with group "app", "Color"
  // becomes "app.Color".
  const std::string fullName = name.find('.') == std::string::npos ? groupName + "." + name : name;
  return {"parhandclient", "set", fullName, trimmed};
}

// The cache is not touched here; a watched parameter keeps its old cached value until the change
// is reported back through UpdateParam.
bool ParamsManager::SetParam(const std::string& name, const std::string& value) {
  // Only a test that the group can be opened at all.
  if (!GetHandle()) return false;
  // The tool runs without a shell: name and value reach it as two arguments
  // whatever they hold, where a shell line would need both quoted.
  return FileUtils::RunProgram(SetCommand(name, value)) == 0;
}
