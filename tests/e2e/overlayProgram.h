#pragma once

// The overlay program end to end against the simulated camera: a test case
// that needs the private system bus, the program's HTTP API address, and the
// waits and posts every such test starts with.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/cameraPicture.h"
#include "standInFixture.h"
#include "utils/httpManager.h"

namespace e2e {

inline const std::string kApi = "http://127.0.0.1:22430";

// Skips when dbus-daemon cannot run here.
class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!testbus::EnsureBus(&reason)) FAIL() << "no private bus (dbus-daemon): " << reason;
        HttpManager::Init();
    }
};

// True once the program's HTTP API answers.
inline bool WaitForHttpApi() {
    return qvtest::waitUntil([] {
        auto r = HttpManager::Get(kApi + "/api_check.cgi", "", 2);
        return r && r->status == 200;
    });
}

// The services document written over the HTTP API.
inline std::shared_ptr<HttpManager::Response> PostServices(const std::string& document) {
    return HttpManager::Post(kApi + "/services.cgi?action=set", document, "application/json");
}

}  // namespace e2e
