// The WebSocket server on a free loopback port, with real clients
// (python3-websockets under Debian's /usr/bin/python3).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/mediaServerProcess.h"
#include "../support/peerProcess.h"
#include "api/wsServer.h"
#include "utils/logger.h"
#include "drawingCases.h"
#include "wsOriginCases.h"
#include "wsTestClient.h"
#include "wsTestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace wstest;
using Client = wstest::WsClient;
namespace R = WsReplies;

class WsServerTest : public ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        Logger::SetLevel(Logger::Info);
        port = tvtest::freePort();
        server = std::make_shared<WsServer>();
        ASSERT_TRUE(server->Start(port));
    }
    void TearDown() override {
        server.reset();
        AuthorizationTimeout::milliseconds.store(60000);
        ServicesFixture::TearDown();
    }
    std::string auth() { return R"(text {"authorization":")" + getAppContext().tokenStore.Create() + "\"}"; }
    bool waitConnections(size_t n) {
        return tvtest::waitFor([&] { return server->ConnectionCount() == n; }, 10s);
    }

    int port = 0;
    std::shared_ptr<WsServer> server;
};

const std::string kStart7 = R"({"type":"ServiceStart","serviceId":7})";
const std::string kStop7 = R"({"type":"ServiceStop","serviceId":7})";
const std::string kStart2 = R"({"type":"ServiceStart","serviceId":2})";

TEST_F(WsServerTest, EventClientGetsTheReplayAndThenEveryEventPromptly) {
    server->SendEvent({"ServiceState", 7}, kStart7);
    server->SendEvent({"ServiceState", 2}, kStart2);
    server->SendEvent({"Other", 1}, "");  // cached, sent to nobody
    Client client(port, "events");
    ASSERT_EQ(client.Next(), "open");
    client.Send(auth());
    EXPECT_EQ(client.Next(), std::string("text ") + R::kAuthorized);
    // Ordered by type, then id; the empty one is replayed as it stands.
    EXPECT_EQ(client.Next(), R"(text {"type":"init","data":})");
    EXPECT_EQ(client.Next(), R"(text {"type":"init","data":)" + kStart2 + "}");
    EXPECT_EQ(client.Next(), R"(text {"type":"init","data":)" + kStart7 + "}");
    EXPECT_EQ(server->EventCache().size(), 3u);

    // An idle server is woken for an event from another thread: it arrives
    // well before the library's own 30-second wake-up.
    std::this_thread::sleep_for(1s);
    server->SendEvent({"ServiceState", 7}, kStop7);
    EXPECT_EQ(client.Next(5s), "text " + kStop7);
    EXPECT_EQ(server->EventCache().at({"ServiceState", 7}), kStop7);
    server->RemoveServiceEvents(7);
    EXPECT_EQ(server->EventCache().count({"ServiceState", 7}), 0u);

    // The replay on request, to every authorized event client.
    client.Send(R"(text {"command":"sendInitData"})");
    EXPECT_EQ(client.Next(), R"(text {"type":"init","data":})");
    EXPECT_EQ(client.Next(), R"(text {"type":"init","data":)" + kStart2 + "}");
    client.Send("close");
    EXPECT_EQ(client.Next(), "closed 1000");
    EXPECT_TRUE(waitConnections(0));
}

TEST_F(WsServerTest, ClientsThatAreNotAuthorizedGetNoEvents) {
    Client waiting(port, "events");
    ASSERT_EQ(waiting.Next(), "open");
    Client client(port, "events");
    ASSERT_EQ(client.Next(), "open");
    client.Send(auth());
    ASSERT_EQ(client.Next(), std::string("text ") + R::kAuthorized);
    server->SendEvent({"ServiceState", 7}, kStart7);
    EXPECT_EQ(client.Next(), "text " + kStart7);
    EXPECT_EQ(waiting.Next(500ms), "");
}

TEST_F(WsServerTest, ATokenWorksOnceAndAFragmentedAuthorizationCounts) {
    const std::string token = getAppContext().tokenStore.Create();
    Client first(port, "events");
    ASSERT_EQ(first.Next(), "open");
    first.Send(R"(fragments 3 {"authorization":")" + token + "\"}");
    EXPECT_EQ(first.Next(), std::string("text ") + R::kAuthorized);
    Client second(port, "events");
    ASSERT_EQ(second.Next(), "open");
    second.Send(R"(text {"authorization":")" + token + "\"}");
    EXPECT_EQ(second.Next(), std::string("text ") + R::kInvalidToken);
    EXPECT_EQ(second.Next(), "closed 1000");
}

TEST_F(WsServerTest, FrameFeedClientBindsToItsRunningService) {
    runServices(R"({"services":[{"enabled":1,"id":4,"name":"pip","customName":"Door"}]})");
    Client client(port, "pip");
    ASSERT_EQ(client.Next(), "open");
    client.Send(R"(text {"authorization":")" + getAppContext().tokenStore.Create() + R"(","serviceID":4})");
    ASSERT_EQ(client.Next(), std::string("text ") + R::kAuthorized);
    client.Send("binary ffd8ffd9");
    client.Send("big 3000000");  // past the library's 2 MiB buffer: arrives in pieces, handed on whole
    ASSERT_TRUE(tvtest::waitFor([&] { return feeds[4]->Frames().size() == 2; }, 10s));
    EXPECT_EQ(feeds[4]->Frames()[0], std::string("\xff\xd8\xff\xd9"));
    EXPECT_EQ(feeds[4]->Frames()[1].size(), 3000000u);
    client.Send("close");
    EXPECT_EQ(client.Next(), "closed 1000");
    EXPECT_TRUE(tvtest::waitFor([&] { return feeds[4]->Closed() == 1; }, 10s));
}

TEST_F(WsServerTest, UnauthorizedClientsTimeOut) {
    AuthorizationTimeout::milliseconds.store(300);
    Client events(port, "events");
    Client screen(port, "screen-sharing");
    ASSERT_EQ(events.Next(), "open");
    ASSERT_EQ(screen.Next(), "open");
    EXPECT_EQ(events.Next(), std::string("text ") + R::kTimeout);
    EXPECT_EQ(events.Next(), "closed 1000");
    EXPECT_EQ(screen.Next(), std::string("text ") + R::kTimeout);
    EXPECT_EQ(screen.Next(), "closed 1000");
    EXPECT_TRUE(waitConnections(0));
}

// Clients of one protocol past its bound are refused with a close that says
// why; the connections kept, and the other protocols, are served on.
TEST_F(WsServerTest, ConnectionsPastTheProtocolBoundAreRefused) {
    const size_t limit = WsServer::kMaxConnections[WsServer::kEvents];
    tvtest::Process flood({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/api/wsFlood.py",
                           "ws://127.0.0.1:" + std::to_string(port) + "/", "events", std::to_string(limit + 3),
                           std::to_string(limit)});
    ASSERT_EQ(flood.waitLine("open ", 120s), std::to_string(limit));
    EXPECT_EQ(flood.count("refused " + std::to_string(WsServer::kRefusedCloseCode) + " " + WsServer::kRefusedReason),
              3u);
    EXPECT_TRUE(waitConnections(limit));

    Client drawing(port, "cairo-api");
    EXPECT_EQ(drawing.Next(), "open");
    EXPECT_TRUE(waitConnections(limit + 1));

    // A place that frees is taken again.
    flood.send("drop");
    EXPECT_TRUE(flood.waitContaining("dropped", 30s));
    EXPECT_TRUE(waitConnections(limit));
    flood.send("more");
    EXPECT_TRUE(flood.waitContaining("connected", 30s));
    EXPECT_TRUE(waitConnections(limit + 1));
}

TEST_F(WsServerTest, MessagesPastTheProtocolLimitCloseTheConnection) {
    Client client(port, "events");
    ASSERT_EQ(client.Next(), "open");
    client.Send("big " + std::to_string(EventsConnection::kMaxMessageBytes + 1));
    EXPECT_EQ(client.Next(), "closed 1009");
}

TEST_F(WsServerTest, DrawingApiRefusesForeignWebOrigins) {
    struct Case {
        std::vector<std::string> extra;
        bool open;
    } cases[] = {
        {{}, true},
        {{"--origin", "http://localhost:8000"}, true},
        {{"--origin", "http://127.0.0.1"}, true},
        {{"--origin", "http://127.0.0.1:" + std::to_string(port)}, true},
        {{"--origin", "http://[::1]:8000"}, true},
        {{"--origin", "https://attacker.example"}, false},
        {{"--origin", "null"}, false},
        // Only a loopback address, "localhost" or this camera's address: not
        // a name that begins like one.
        {{"--origin", "http://127.evil.example"}, false},
        {{"--origin", "http://127.0.0.1.evil.example"}, false},
        {{"--origin", "http://localhost.evil.example"}, false},
        {{"--origin", "http://127.0.0.1@evil.example"}, false},
        // Neither the Host a page's name resolves to (DNS rebinding) nor a
        // client's X-Forwarded-Host proves that the page is the camera's.
        {{"--origin", "http://rebound.example:" + std::to_string(port), "--host", "rebound.example"}, false},
        {{"--origin", "http://evil.example", "--header", "X-Forwarded-Host: evil.example"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "no origin" : c.extra[1] + (c.extra.size() > 2 ? " " + c.extra[3] : ""));
        Client client(port, "cairo-api", c.extra);
        const std::string first = client.Next();
        EXPECT_EQ(first.rfind(c.open ? "open" : "refused", 0), 0u) << first;
    }
    // Frame-feed and event clients authorize with tokens whatever their origin.
    Client events(port, "events", {"--origin", "https://attacker.example"});
    EXPECT_EQ(events.Next(), "open");
}

// Plain HTTP on the WebSocket port is closed at once and costs nothing
// afterwards: a request with a conflicting body framing used to leave the
// server thread polling without a pause for good.
TEST_F(WsServerTest, PlainHttpRequestsAreClosedAtOnce) {
    const std::string requests[] = {
        "POST /api_check.cgi HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nzzzzz\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        shutdown(fd, SHUT_WR);
        // The server ends the connection (an answer before the end is fine).
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) continue;
            char buffer[512];
            ended = read(fd, buffer, sizeof buffer) <= 0;
        }
        close(fd);
        EXPECT_TRUE(ended) << "the server kept the connection";
    }
    // Idle again: the server thread sleeps in its service call. Over two
    // seconds the whole process uses a small part of one second of CPU (a
    // spinning thread would use all of it; load only lowers the figure).
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(2s);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double used = static_cast<double>(after.tv_sec - before.tv_sec) +
                        static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(used, 1.0);
    // WebSocket clients are served as before.
    Client client(port, "events");
    EXPECT_EQ(client.Next(), "open");
}

TEST(WsOrigin, OnlyThisCamerasOriginsAreOwn) {
    for (const auto& c : wsOriginCases()) EXPECT_EQ(WsServer::IsOwnOrigin(c.origin), c.own) << c.name;
}

TEST_F(WsServerTest, AClientThatNeverReadsIsDroppedAndOthersGoOn) {
    Client stalled(port, "events", {"--no-read"});
    ASSERT_EQ(stalled.Next(), "open");
    stalled.Send(auth());
    Client reader(port, "events");
    ASSERT_EQ(reader.Next(), "open");
    ASSERT_TRUE(waitConnections(2));
    // Events far beyond what the socket buffers and the client's queue take.
    const std::string big = R"({"type":"Load","data":")" + std::string(64 * 1024, 'x') + "\"}";
    for (int i = 0; i < 1000 && server->ConnectionCount() == 2; ++i) {
        server->SendEvent({"Load", 0}, big);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(waitConnections(1)) << "the stalled client was never dropped";
    reader.Send(auth());
    EXPECT_EQ(reader.Next(), std::string("text ") + R::kAuthorized);
    reader.Next();  // the replay of the one cached event
    server->SendEvent({"ServiceState", 7}, kStart7);
    EXPECT_EQ(reader.Next(), "text " + kStart7);
}

TEST_F(WsServerTest, StopsPromptlyWithClientsConnected) {
    runServices(R"({"services":[{"enabled":1,"id":4,"name":"pip"}]})");
    Client events(port, "events");
    Client pip(port, "pip");
    Client drawing(port, "cairo-api");
    ASSERT_EQ(events.Next(), "open");
    ASSERT_EQ(pip.Next(), "open");
    ASSERT_EQ(drawing.Next(), "open");
    pip.Send(R"(text {"authorization":")" + getAppContext().tokenStore.Create() + R"(","serviceID":4})");
    ASSERT_EQ(pip.Next(), std::string("text ") + R::kAuthorized);
    ASSERT_TRUE(waitConnections(3));
    std::this_thread::sleep_for(500ms);  // idle
    const auto before = std::chrono::steady_clock::now();
    server->Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 5s) << "the idle service loop was not woken";
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_EQ(feeds[4]->Closed(), 1);
    EXPECT_EQ(events.Next().rfind("closed", 0), 0u);
}

TEST_F(WsServerTest, DrawingClientGetsTheExactRepliesOverTheSocket) {
    Client client(port, "cairo-api");
    ASSERT_EQ(client.Next(), "open");
    EXPECT_EQ(client.Next(), std::string("text {\"message\": \"Connected to Quillvista drawing API (Cairo ") +
                                 cairo_version_string() + ")\", \"call_id\":-1}");
    for (const auto& c : drawingCases()) {
        SCOPED_TRACE(c.request.substr(0, 120));
        if (c.binary) {
            std::string hex;
            for (unsigned char byte : c.request) hex += StringUtils::ByteToHex(byte);
            client.Send("binary " + hex);
        } else {
            client.Send("text " + c.request);
        }
        EXPECT_EQ(client.Next(), "text " + c.reply);
    }
}

TEST(WsServer, StartingOnAPortInUseFails) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    WsServer server;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.Start(ntohs(address.sin_port)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
    close(fd);
}

}  // namespace
