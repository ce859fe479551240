// The stream receiver against the MJPEG camera stand-in: authenticated
// streams, stalls, stops while the peer is silent, and what it refuses to fetch.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "../customGraphics/testHelpers.h"
#include "mjpegPeer.h"
#include "services/httpStreamReceiver.h"
#include "services/mjpegParser.h"

namespace {

using namespace std::chrono_literals;

// What a user of the receiver saw, filled on the receiver thread.
struct Sink {
    std::mutex mutex;
    std::string headers;
    std::string body;
    MjpegParser parser;
    std::vector<std::string> frames;
    std::atomic<int> finished{0};
    std::atomic<bool> bodyAfterEnd{false};
    HttpStreamReceiver* receiver = nullptr;

    static void OnHeader(const std::string& line, void* user) {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->headers += line;
        s->parser.OnHeaderLine(line);
    }
    static void OnBody(const std::string& chunk, void* user) {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->finished.load()) s->bodyAfterEnd = true;
        s->body += chunk;
        s->parser.OnBody(chunk.data(), chunk.size(), [&](std::string&& f) { s->frames.push_back(std::move(f)); });
    }
    static void OnFinished(void* user) { static_cast<Sink*>(user)->finished++; }

    std::unique_ptr<HttpStreamReceiver> Start(const std::string& url) {
        return std::make_unique<HttpStreamReceiver>(url, &OnHeader, &OnBody, &OnFinished, this, 10);
    }
    size_t Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

class HttpStreamReceiverTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        peer = std::make_unique<piptest::MjpegPeer>(dir, "root", "p@ss:w/rd");
        ASSERT_NE(peer->port, 0);
    }
    void TearDown() override {
        peer.reset();
        ServiceFixture::TearDown();
    }
    std::unique_ptr<piptest::MjpegPeer> peer;
};

TEST_F(HttpStreamReceiverTest, DeliversAnAuthenticatedStreamAndEndsOnce) {
    // The stand-in also sends the part headers one byte at a time.
    for (const char* query : {"?frames=3", "?frames=3&chunk=1&boundary=quoted"}) {
        SCOPED_TRACE(query);
        Sink sink;
        auto receiver = sink.Start(peer->Url(std::string("/axis-cgi/mjpg/video.cgi") + query, "root:p%40ss%3Aw%2Frd"));
        ASSERT_TRUE(cgtest::waitUntil([&] { return sink.finished.load() == 1; }, 30000));
        EXPECT_FALSE(receiver->IsRunning());
        receiver.reset();
        EXPECT_EQ(sink.finished.load(), 1);
        EXPECT_FALSE(sink.bodyAfterEnd.load());
        EXPECT_NE(sink.headers.find("multipart/x-mixed-replace"), std::string::npos);
        // The last frame waits for a byte after it; the stand-in ends each part with a line end.
        ASSERT_EQ(sink.frames.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sink.frames[i], peer->Frame(i)) << i;
    }
    EXPECT_GE(peer->Count("AUTH ok"), 2u);
    // The password never reaches the log.
    EXPECT_EQ(Log().find("p@ss"), std::string::npos);
    EXPECT_EQ(Log().find("p%40ss"), std::string::npos);
}

TEST_F(HttpStreamReceiverTest, AStalledPeerEndsTheTransferAfterNineSeconds) {
    // The real stall: the one test that waits it out.
    ASSERT_EQ(HttpStreamReceiver::times().stall, 9s);
    Sink sink;
    const auto start = std::chrono::steady_clock::now();
    auto receiver = sink.Start(peer->Url("/stream?stall=1", "root:p%40ss%3Aw%2Frd"));
    ASSERT_TRUE(cgtest::waitUntil([&] { return sink.finished.load() == 1; }, 40000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 9s);
    EXPECT_FALSE(receiver->IsRunning());
    EXPECT_TRUE(Logged("HttpStreamReceiver error: 42 - "));
    EXPECT_TRUE(Logged("HttpStreamReceiver error buffer: "));
}

TEST_F(HttpStreamReceiverTest, DestroyingWhileThePeerIsSilentReturnsPromptly) {
    Sink sink;
    auto receiver = sink.Start(peer->Url("/stream?stall=1", "root:p%40ss%3Aw%2Frd"));
    ASSERT_TRUE(peer->WaitLine("STALL"));
    const auto start = std::chrono::steady_clock::now();
    receiver.reset();
    // Well inside the 9-second stall time-out, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(sink.finished.load(), 1);
    EXPECT_TRUE(Logged("HttpStreamReceiver stream finished without any errors"));
    EXPECT_FALSE(Logged("HttpStreamReceiver error:"));
}

TEST_F(HttpStreamReceiverTest, FetchesOnlyHttpAndFollowsABoundedNumberOfRedirects) {
    {
        // Redirects within the limit are followed.
        Sink sink;
        auto receiver = sink.Start(peer->Url("/a?redirects=3&frames=2", "root:p%40ss%3Aw%2Frd"));
        ASSERT_TRUE(cgtest::waitUntil([&] { return sink.finished.load() == 1; }, 30000));
        EXPECT_EQ(sink.Frames(), 2u);
    }
    struct Refused {
        const char* name;
        std::string url;
    };
    const std::vector<Refused> refused = {
        {"file address", "file:///etc/hostname"},
        {"redirect to a file", peer->Url("/a?location=file:///etc/hostname", "root:p%40ss%3Aw%2Frd")},
        {"too many redirects", peer->Url("/a?redirects=6&frames=2", "root:p%40ss%3Aw%2Frd")},
        {"closed port", "http://127.0.0.1:1/"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        ClearLog();
        Sink sink;
        auto receiver = sink.Start(r.url);
        ASSERT_TRUE(cgtest::waitUntil([&] { return sink.finished.load() == 1; }, 30000));
        EXPECT_TRUE(sink.body.empty());
        EXPECT_TRUE(Logged("HttpStreamReceiver error: "));
    }
}

}  // namespace
