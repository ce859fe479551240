// "/fetch_mjpeg_image.cgi" against hostile cameras. The route fetches only
// from other hosts, so the camera stand-in listens on an address of a network
// namespace of its own, reached over a veth pair from the test's private
// namespace, where the HTTP API listens on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../customGraphics/testHelpers.h"
#include "../support/peakMemory.h"
#include "../support/socketClient.h"
#include "api/httpServer.h"
#include "api/mjpegSnapshotEndpoint.h"
#include "mjpegPeer.h"
#include "services/mjpegParser.h"
#include "services/pipOverlay.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;

constexpr char kCameraAddress[] = "10.59.0.2";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One request on a connection of its own; the reply's status, -1 when the
// connection ended without one (refused or reset).
class Request {
public:
    Request(int port, const std::string& path) : client(port) {
        client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    int Status(std::chrono::milliseconds limit = 60s) {
        client.waitFor("\r\n", limit);
        const std::string& text = client.received;
        return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : -1;
    }
    std::string Reply(std::chrono::milliseconds limit = 60s) {
        client.waitForEnd(limit);
        return client.received;
    }

private:
    tvtest::SocketClient client;
};

class HostileCameraTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        // Threads made from here on (the server's, the transfers') live in it too.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "network namespaces are not allowed here (needs root)";
        inNamespace = true;
        camera = "qv-mjpeg-" + std::to_string(getpid());
        ASSERT_TRUE(run("ip link set lo up"));
        ASSERT_TRUE(run("ip netns add " + camera)) << "cannot make the network namespace " << camera;
        madeCamera = true;
        ASSERT_TRUE(run("ip link add mj-api type veth peer name mj-cam netns " + camera));
        ASSERT_TRUE(run("ip addr add 10.59.0.1/24 dev mj-api && ip link set mj-api up"));
        const std::string there = "ip netns exec " + camera + " ";
        ASSERT_TRUE(run(there + "ip addr add " + kCameraAddress + "/24 dev mj-cam"));
        ASSERT_TRUE(run(there + "ip link set mj-cam up && " + there + "ip link set lo up"));
        peer = std::make_unique<piptest::MjpegPeer>(dir, "", "", "64x48",
                                                    std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", camera},
                                                    kCameraAddress);
        ASSERT_NE(peer->port, 0) << "the camera stand-in did not start";
        server = std::make_unique<HttpServer>(0);
        ASSERT_TRUE(server->Start(0));
        port = server->GetPort();
    }
    void TearDown() override {
        server.reset();
        peer.reset();
        PipOverlay::times() = savedPip;
        if (madeCamera) run("ip netns del " + camera);
        if (inNamespace) setns(home, CLONE_NEWNET);
        if (home >= 0) close(home);
        ServiceFixture::TearDown();
    }
    std::string FetchPath(const std::string& query) {
        return "/fetch_mjpeg_image.cgi?mjpeg_url=" + HttpManager::UrlEncode(peer->Url("/video.cgi?" + query));
    }
    // The most streams the camera served at once.
    int MostStreams() {
        int most = 0;
        for (const auto& line : peer->Lines())
            if (line.rfind("STREAMS ", 0) == 0) most = std::max(most, std::atoi(line.c_str() + 8));
        return most;
    }

    const PipOverlay::Times savedPip = PipOverlay::times();
    int home = -1;
    bool inNamespace = false;
    bool madeCamera = false;
    std::string camera;
    std::unique_ptr<piptest::MjpegPeer> peer;
    std::unique_ptr<HttpServer> server;
    int port = 0;
};

// A camera sending one byte a second holds each fetch for its whole time
// limit. A hundred at once take only the route's places; the rest are turned
// away at once and the API answers meanwhile.
TEST_F(HostileCameraTest, SlowFetchesLeaveTheApiFree) {
    // Long enough that the API is asked while every fetch still goes on,
    // however slowly a loaded host opens them.
    PipOverlay::times().fetchTimeLimit = 15s;
    const std::string path = FetchPath("trickle=1");
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 100; ++i) requests.push_back(std::make_unique<Request>(port, path));
    ASSERT_TRUE(cgtest::waitUntil([&] { return MostStreams() >= static_cast<int>(kMaxMjpegFetches); }, 30000));

    const auto start = std::chrono::steady_clock::now();
    Request check(port, "/api_check.cgi");
    const int status = check.Status(30s);
    const auto took = std::chrono::steady_clock::now() - start;
    // Answered while every slow fetch still went on.
    const bool fetchesGoOn = peer->Count("END") == 0;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(fetchesGoOn);
    std::cout << "[ figures  ] /api_check.cgi answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms during "
              << kMaxMjpegFetches << " slow fetches" << std::endl;

    int busy = 0, failed = 0, other = 0;
    for (auto& request : requests) {
        const int s = request->Status(60s);
        (s == 503 ? busy : s == 502 ? failed : other)++;
    }
    EXPECT_EQ(MostStreams(), static_cast<int>(kMaxMjpegFetches));
    EXPECT_EQ(failed, static_cast<int>(kMaxMjpegFetches));
    EXPECT_GT(busy, 0);
    // Those without an answer met the server's own connection limit.
    std::cout << "[ figures  ] 100 fetches at once: " << failed << " ended 502 after the time limit, " << busy
              << " answered 503 at once, " << other << " without an answer" << std::endl;
    // The refusals are logged once, not a line each.
    EXPECT_EQ(LogLines("too many MJPEG fetches at once"), 1u);
}

// Endless part-header lines fill a fetch's buffer to its limit again and
// again. Waves of fetches keep the memory within the route's places times
// what one fetch may buffer, and give it back once they have ended.
TEST_F(HostileCameraTest, MemoryComesBackAfterWavesOfFetches) {
    PipOverlay::times().fetchTimeLimit = 4s;
    const std::string path = FetchPath("headers=1");
    const long before = qvtest::StatusKiB("VmRSS");
    std::vector<long> after;
    const long peak = qvtest::PeakGrowthMiB([&] {
        for (int wave = 0; wave < 4; ++wave) {
            std::vector<std::unique_ptr<Request>> requests;
            for (int i = 0; i < 64; ++i) requests.push_back(std::make_unique<Request>(port, path));
            for (auto& request : requests) request->Reply(60s);
            after.push_back(qvtest::StatusKiB("VmRSS"));
        }
    });
    EXPECT_TRUE(Logged("PipOverlay - mjpeg stream parse error"));
    const long bound = static_cast<long>(kMaxMjpegFetches * MjpegParser::kMaxBuffered >> 20);
    std::cout << "[ figures  ] RSS " << before / 1024 << " MiB before; peak growth " << peak << " MiB (bound "
              << bound << " MiB); after each wave:";
    for (long kib : after) std::cout << " " << kib / 1024;
    std::cout << " MiB" << std::endl;
    // Beyond the buffers: a thread stack and a transfer's own buffers per
    // connection, a margin for the heap's book-keeping.
    EXPECT_LE(peak, bound + 24);
    for (long kib : after) EXPECT_LE((kib - before) / 1024, 16) << "memory kept after a wave";
}

// Parts that are not JPEG pictures, and a body without any delimiter, give no
// picture: 502, and the camera is dropped at once.
TEST_F(HostileCameraTest, WhatIsNotAJpegIsABadGateway) {
    PipOverlay::times().fetchTimeLimit = 60s;
    for (const std::string query : {"part=1", "part=300", "noboundary=1"}) {
        SCOPED_TRACE(query);
        const size_t ended = peer->Count("END");
        Request request(port, FetchPath(query));
        const std::string reply = request.Reply(90s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 502", 0), 0u) << reply.substr(0, 200);
        EXPECT_EQ(reply.find("image/jpeg"), std::string::npos);
        EXPECT_TRUE(cgtest::waitUntil([&] { return peer->Count("END") > ended; }, 30000));
    }
    EXPECT_EQ(LogLines("PipOverlay - boundary header not found"), 1u);
}

}  // namespace
