#pragma once

// The overlay program's parameter store for tests that run without the
// platform's: watched values a test sets, and every write recorded.

#include <map>
#include <mutex>
#include <string>

#include "utils/paramsManager.h"

namespace qvtest {

class FakeParams : public ParamsManagerBase {
public:
    std::map<std::string, std::string> GetWatchedParams() override {
        std::lock_guard<std::mutex> lock(mutex);
        return watched;
    }
    bool WatchParam(const std::string&) override { return true; }
    bool RegisterCallback(const std::string&, ChangeCallback) override { return true; }
    void PollParams() override {}
    bool UpdateParam(const std::string&, const std::string&) override { return false; }
    void SaveToFile(const std::string&) override {}
    void LoadFromFile(const std::string&) override {}
    std::string GetParam(const std::string&, bool, bool*) override { return {}; }
    bool SetParam(const std::string& name, const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        values[name] = value;
        return true;
    }

    // What the last SetParam wrote under the name.
    std::string Get(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return values[name];
    }
    void SetWatched(const std::string& name, const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex);
        watched[name] = value;
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> watched;
    std::map<std::string, std::string> values;
};

}  // namespace qvtest
