#pragma once

// A WebSocket client of a test: tests/api/wsPeer.py under Debian's
// /usr/bin/python3, connected to 127.0.0.1, driven line by line.

#include <glib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/peerProcess.h"

namespace wstest {

using namespace std::chrono_literals;

// One client; its lines are read in order.
class WsClient {
public:
    WsClient(int port, const std::string& protocol, std::vector<std::string> extra = {})
        : process(arguments(port, protocol, std::move(extra))) {}

    // The next line, waiting up to `limit` while the main loop runs (the
    // authorization time-outs live there); "" when none came.
    std::string Next(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto lines = process.lines();
            if (lines.size() > read) return lines[read++];
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(2ms);
        }
        return {};
    }
    void Send(const std::string& command) { process.send(command); }

    tvtest::Process process;

private:
    static std::vector<std::string> arguments(int port, const std::string& protocol, std::vector<std::string> extra) {
        std::vector<std::string> all = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/api/wsPeer.py",
                                        "ws://127.0.0.1:" + std::to_string(port) + "/", protocol};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    size_t read = 0;
};

}  // namespace wstest
