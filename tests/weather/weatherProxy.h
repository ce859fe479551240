#pragma once

// The weather proxy stand-in (weatherProxy.py beside this file) on a free
// port, for the length of a test; its request counts read over HTTP.

#include <chrono>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "../support/peerProcess.h"
#include "utils/httpManager.h"

namespace weathertest {

class WeatherProxy {
public:
    WeatherProxy()
        : process({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/weather/weatherProxy.py", "--stdin-ends"}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (process.lines().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!process.lines().empty()) url = "http://127.0.0.1:" + process.lines()[0];
    }
    // normal, slow, error, malformed, drop or huge.
    void Mode(const std::string& mode) { HttpManager::Get(url + "/control?mode=" + mode); }
    void Reset() { HttpManager::Get(url + "/reset"); }
    // A member of /stats: the request counts, "last" and "serial".
    int Count(const char* name) {
        rapidjson::Document d = Stats();
        return d.IsObject() && d.HasMember(name) && d[name].IsInt() ? d[name].GetInt() : -1;
    }
    std::string Text(const char* name) {
        rapidjson::Document d = Stats();
        return d.IsObject() && d.HasMember(name) && d[name].IsString() ? d[name].GetString() : "";
    }

    tvtest::Process process;
    std::string url;  // empty when the stand-in did not start

private:
    rapidjson::Document Stats() {
        rapidjson::Document d;
        auto reply = HttpManager::Get(url + "/stats");
        d.Parse(reply ? reply->body.c_str() : "");
        return d;
    }
};

}  // namespace weathertest
