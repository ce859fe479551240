#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <axparameter.h>

// The application's and the camera's parameters behind one interface. Values
// are always trimmed. Application parameters are named without their group
// ("Enabled"); camera parameters by their full name ("Image.I0.Appearance.Rotation").
class ParamsManagerBase {
 public:
  // Called on the main loop: (name as the platform spells it, new value, user data).
  using ChangeCallback = AXParameterCallback;

  virtual ~ParamsManagerBase() = default;
  // A copy of the watched names and their cached values.
  virtual std::map<std::string, std::string> GetWatchedParams() = 0;
  // Reads and caches the parameter; false when it cannot be read.
  virtual bool WatchParam(const std::string& name) = 0;
  // Only for a watched name; the callback is kept for PollParams even when
  // the platform refuses it (then the result is false).
  virtual bool RegisterCallback(const std::string& name, ChangeCallback callback) = 0;
  // Re-reads every watched parameter and reports those that differ from the cache.
  virtual void PollParams() = 0;
  // Stores a reported change under its watched name; true when the value changed.
  virtual bool UpdateParam(const std::string& name, const std::string& value) = 0;
  virtual void SaveToFile(const std::string& path) = 0;
  virtual void LoadFromFile(const std::string& path) = 0;
  // The trimmed value, or "" on failure; `quiet` suppresses the failure log.
  virtual std::string GetParam(const std::string& name, bool quiet = false,
                               bool* success = nullptr) = 0;
  // Writes through the camera's parameter tool; true when it succeeded.
  virtual bool SetParam(const std::string& name, const std::string& value) = 0;
};

class ParamsManager : public ParamsManagerBase {
 public:
  explicit ParamsManager(const std::string& groupName);
  ~ParamsManager() override;
  ParamsManager(const ParamsManager&) = delete;
  ParamsManager& operator=(const ParamsManager&) = delete;

  std::map<std::string, std::string> GetWatchedParams() override;
  bool WatchParam(const std::string& name) override;
  bool RegisterCallback(const std::string& name, ChangeCallback callback) override;
  void PollParams() override;
  bool UpdateParam(const std::string& name, const std::string& value) override;
  void SaveToFile(const std::string& path) override;
  void LoadFromFile(const std::string& path) override;
  std::string GetParam(const std::string& name, bool quiet = false,
                       bool* success = nullptr) override;
  bool SetParam(const std::string& name, const std::string& value) override;

  // The watched name a reported name stands for: "root.Quillvista.Enabled" ->
  // "Enabled" for the group "quillvista"; names without the group unchanged.
  static std::string WatchedKey(const std::string& reportedName, const std::string& groupName);
  // The command line SetParam runs, as an argument list (no shell).
  std::vector<std::string> SetCommand(const std::string& name, const std::string& value) const;

 protected:
  AXParameter* GetHandle();
  // The value the watch and the poll compare: the platform library's here.
  virtual std::string ReadWatched(const std::string& name, bool* success) {
    return GetParam(name, false, success);
  }
  // Stores a reported value under its watched key; true when it changed.
  bool StoreWatched(const std::string& key, const std::string& value);

  std::string groupName;
  std::map<std::string, std::string> watchedParams;
  std::map<std::string, ChangeCallback> changeCallbacks;
  AXParameter* handle = nullptr;
  std::mutex lock;
};
