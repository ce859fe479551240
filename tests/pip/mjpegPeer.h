#pragma once

// The MJPEG camera stand-in (mjpegServer.py) as a child process of a test.

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/peerProcess.h"

namespace piptest {

class MjpegPeer {
public:
    // folder: where the stand-in writes its frames; user/password: Digest
    // authentication on every request when both are given. `prefix`: words
    // the command runs under (e.g. "ip netns exec NAME"), with `address` the
    // one it listens on there.
    explicit MjpegPeer(const std::string& folder, const std::string& user = "", const std::string& password = "",
                       const std::string& size = "64x48", const std::vector<std::string>& prefix = {},
                       const std::string& address = "127.0.0.1")
        : folder(folder), address(address) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/pip/mjpegServer.py", folder,
                                 "--size", size, "--bind", address});
        if (!user.empty()) {
            args.insert(args.end(), {"--user", user, "--password", password});
        }
        process = std::make_unique<tvtest::Process>(args);
        // ffmpeg makes the frames first; slow on a loaded machine.
        const std::string p = process->waitLine("PORT ", std::chrono::seconds(60));
        port = p.empty() ? 0 : std::stoi(p);
    }
    // "http://[user-info@]<address>:<port><path>"
    std::string Url(const std::string& path, const std::string& userInfo = "") const {
        return "http://" + (userInfo.empty() ? "" : userInfo + "@") + address + ":" + std::to_string(port) + path;
    }
    // The bytes of frame i (0 red, 1 green, 2 blue, 3 white).
    std::string Frame(int i) const {
        std::ifstream in(folder + "/frame" + std::to_string(i) + ".jpg", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t Count(const std::string& prefix) { return process->count(prefix); }
    bool WaitLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return process->waitContaining(text, timeout);
    }
    std::vector<std::string> Lines() { return process->lines(); }

    std::string folder;
    std::string address;
    int port = 0;
    std::unique_ptr<tvtest::Process> process;
};

}  // namespace piptest
