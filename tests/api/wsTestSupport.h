#pragma once

// Services fed over a WebSocket, a recorder in place of the server's
// transport, and a service manager in the application context, for the
// connection and server tests.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../services/testSupport.h"
#include "api/wsConnections.h"
#include "appContext.h"
#include "services/scripterOverlay.h"
#include "services/serviceManager.h"
#include "services/webSocketFeed.h"

namespace wstest {

// A running service of type pip or screen sharing that records its feed.
class FeedService : public testsupport::TestService, public WebSocketFeed {
public:
    using TestService::TestService;
    void OnTextMessage(const rapidjson::Document& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(message.IsObject() && message.HasMember("x") ? message["x"].GetInt() : -1);
    }
    void OnBinaryMessage(const std::string& frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
    }
    void OnConnectionClosed() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++closed;
    }
    std::vector<int> Texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    int Closed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

private:
    std::mutex mutex;
    std::vector<int> texts;
    std::vector<std::string> frames;
    int closed = 0;
};

// The application context's service manager with feed services for the
// types "pip" and "screenSharing", the real "scripter", and plain test
// services for the others.
class ServicesFixture : public testsupport::OutputFixture {
protected:
    static void SetUpTestSuite() { testsupport::makeTestRoot(); }

    void SetUp() override {
        OutputFixture::SetUp();
        getAppContext().serviceManager = std::make_shared<ServiceManager>(
            [this](int type, int id, const std::string& name, const std::vector<int>& cameras, int z)
                -> std::shared_ptr<Service> {
                std::shared_ptr<testsupport::TestService> made;
                if (type == kServicePip || type == kServiceScreenSharing) {
                    auto feed = std::make_shared<FeedService>(id, name, cameras, z, type);
                    feeds[id] = feed;
                    made = feed;
                } else if (type == kServiceScripter) {
                    return std::make_shared<ScripterOverlay>(id, name, cameras, z);
                } else {
                    made = std::make_shared<testsupport::TestService>(id, name, cameras, z, type);
                }
                return made;
            });
    }
    void TearDown() override {
        getAppContext().serviceManager.reset();
        feeds.clear();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        OutputFixture::TearDown();
    }

    // Applies a services document and runs every enabled service.
    void runServices(const std::string& document) {
        auto& manager = *getAppContext().serviceManager;
        manager.SetConfiguration(document);
        manager.ApplyConfiguration();
        manager.StartServices();
    }

    std::map<int, std::shared_ptr<FeedService>> feeds;  // by service id
};

// Stands in for the server: records what connections write and ask for.
class RecordingTransport : public WsTransport {
public:
    void RequestWritable(lws*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++writableRequests;
    }
    void RequestDrop(lws*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++drops;
    }
    void WriteText(lws*, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(message);
    }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

    std::mutex mutex;
    int writableRequests = 0;
    int drops = 0;
    std::vector<std::string> written;
};

inline lws* fakeHandle(uintptr_t n = 1) { return reinterpret_cast<lws*>(n); }

// Writes everything queued, as the server would on writable callbacks; the
// result of the last callback (false: the connection is closed).
inline bool drain(BasicConnection& connection) {
    for (int i = 0; i < 1000; ++i) {
        const bool hadMessage = connection.QueuedMessages() > 0;
        if (!connection.OnWritable()) return false;
        if (!hadMessage) return true;
    }
    return true;
}

}  // namespace wstest
