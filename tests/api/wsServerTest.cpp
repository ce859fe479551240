// The WebSocket server on a free loopback port, with real clients
// (python3-websockets under Debian's /usr/bin/python3).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/mediaServerProcess.h"
#include "../support/peakMemory.h"
#include "api/drawingConnection.h"
#include "../support/peerProcess.h"
#include "api/wsServer.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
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
        LogThrottle::DefaultIntervalMilliseconds().store(60000);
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

tvtest::Process eventsFlood(int port, size_t count, size_t limit, bool authorize) {
    std::vector<std::string> arguments = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/api/wsFlood.py",
                                          "ws://127.0.0.1:" + std::to_string(port) + "/", "events",
                                          std::to_string(count), std::to_string(limit)};
    if (authorize) arguments.push_back("authorize");
    return tvtest::Process(arguments);
}

// Whether the flood's kept connections come to be `open` open and `closed`
// closed by the server with 1013.
bool floodShows(tvtest::Process& flood, size_t open, size_t closed) {
    const std::string status = "status " + std::to_string(open) + " " + std::to_string(closed);
    for (int i = 0; i < 60; ++i) {
        flood.send("status");
        if (flood.waitContaining(status, 500ms)) return true;
    }
    const auto lines = flood.lines();
    ADD_FAILURE() << "the flood's last line: " << (lines.empty() ? "none" : lines.back());
    return false;
}

// Clients of one protocol past its bound, when every place is authorized,
// are refused with a close that says why; the connections kept, and the
// other protocols, are served on.
TEST_F(WsServerTest, ConnectionsPastTheProtocolBoundAreRefused) {
    const size_t limit = WsServer::kMaxConnections[WsServer::kEvents];
    tvtest::Process flood = eventsFlood(port, limit + 3, limit, true);
    for (size_t i = 0; i < limit + 3; ++i) flood.send(getAppContext().tokenStore.Create());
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

// 256 event connections that never sent a token kept a client with one out
// for the whole authorization time.
TEST_F(WsServerTest, ConnectionsWithoutATokenGiveWayToNewClients) {
    const size_t limit = WsServer::kMaxConnections[WsServer::kEvents];
    tvtest::Process flood = eventsFlood(port, limit, limit, false);
    ASSERT_EQ(flood.waitLine("open ", 120s), std::to_string(limit));
    ASSERT_TRUE(waitConnections(limit));
    testing::internal::CaptureStdout();
    // In a function of its own: a failed assertion ends it, not the capture.
    [&] {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Client client(port, "events");
        ASSERT_EQ(client.Next(), "open");
        client.Send(auth());
        EXPECT_EQ(client.Next(), std::string("text ") + R::kAuthorized);
        // The oldest waiting connection went, with the refusal's close.
        EXPECT_TRUE(floodShows(flood, limit - 1, round));
        EXPECT_TRUE(waitConnections(limit));
        server->SendEvent({"ServiceState", 7}, kStart7);
        EXPECT_EQ(client.Next(), "text " + kStart7);
        client.Send("close");
        EXPECT_EQ(client.Next(), "closed 1000");
        ASSERT_TRUE(waitConnections(limit - 1));
        server->RemoveServiceEvents(7);
        // Refill the freed place, so that the next client finds every place taken.
        flood.send("more");
        ASSERT_TRUE(tvtest::waitFor([&] { return flood.count("connected") == static_cast<size_t>(round); }, 30s));
        ASSERT_TRUE(waitConnections(limit));
    }
    }();
    const std::string log = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cout << log;  // the failures' own lines are in it
    size_t lines = 0;
    for (size_t at = log.find("gives its place"); at != std::string::npos; at = log.find("gives its place", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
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

// Sends `request` on a new connection to the server (and, `halfClose`, ends
// the sending side); whether the server then ends the connection, an answer
// before the end or not.
bool serverEnds(int port, const std::string& request, bool halfClose) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ended = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        if (halfClose) shutdown(fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) continue;
            char buffer[512];
            ended = read(fd, buffer, sizeof buffer) <= 0;
        }
    }
    close(fd);
    return ended;
}

// Every refused drawing handshake logged a warning: 100 refusals, 100 lines.
TEST_F(WsServerTest, RefusedDrawingHandshakesAreLoggedOnceAMinuteWithACount) {
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: cairo-api\r\nOrigin: https://attacker.example\r\n\r\n";
    const std::string line = "WsServer[cairo-api] - connection refused, foreign origin: https://attacker.example";
    testing::internal::CaptureStdout();
    size_t ended = 0;
    for (int i = 0; i < 100; ++i) ended += serverEnds(port, handshake, false);
    EXPECT_EQ(ended, 100u);
    // The next once the minute is over (shortened here), with the count.
    LogThrottle::DefaultIntervalMilliseconds().store(0);
    EXPECT_TRUE(serverEnds(port, handshake, false));
    LogThrottle::DefaultIntervalMilliseconds().store(60000);
    const std::string log = testing::internal::GetCapturedStdout();
    std::vector<std::string> logged;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        logged.push_back(log.substr(at, log.find('\n', at) - at));
    ASSERT_EQ(logged.size(), 2u) << log;
    EXPECT_EQ(logged[0], line);
    EXPECT_EQ(logged[1], line + " (100 times since the last such line)");
    // Clients of this camera's pages still get in.
    Client client(port, "cairo-api");
    EXPECT_EQ(client.Next(), "open");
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
        EXPECT_TRUE(serverEnds(port, request, true)) << "the server kept the connection";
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
        // A text frame is UTF-8 by the protocol, and the peer sends only
        // such: a request that is not is read without the socket.
        if (!c.binary && StringUtils::ValidUtf8(c.request) != c.request) continue;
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

// ------------------------------------------------- memory of drawing clients
// The server runs in this process: its memory is this process's.

long residentMiB() { return qvtest::StatusKiB("VmRSS") / 1024; }

std::string drawingRequest(int id, const std::string& command, const std::string& params) {
    return R"({"call_id": )" + std::to_string(id) + R"(, "command": ")" + command + R"(", "params": )" + params + "}";
}

// A drawing client whose greeting has been read.
struct DrawingClient : Client {
    explicit DrawingClient(int port) : Client(port, "cairo-api") {
        opened = Next() == "open" && Next().find("Connected to Quillvista drawing API") != std::string::npos;
    }
    std::string Ask(int id, const std::string& command, const std::string& params) {
        Send("text " + drawingRequest(id, command, params));
        return Next(30s);
    }
    bool opened = false;
};

// Text fitted into a box 8192 pixels tall is drawn at 8192 pixels, every
// glyph an image of tens of megabytes, which cairo kept in its cache of the
// whole process after the client was gone.
TEST_F(WsServerTest, GlyphsOfHugeTextNeitherPileUpNorOutliveTheClient) {
    const long before = residentMiB();
    ASSERT_GT(before, 0) << "this process's resident memory cannot be read: nothing measured";
    long growth = -1;
    {
        DrawingClient client(port);
        ASSERT_TRUE(client.opened);
        ASSERT_EQ(client.Ask(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 1, 8192])"),
                  "text " + varReply(1, "surface1"));
        ASSERT_EQ(client.Ask(2, "cairo_create", R"(["surface1"])"), "text " + varReply(2, "cairo2"));
        const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        growth = qvtest::PeakGrowthMiB([&] {
            for (char letter : letters) {
                const std::string text(4096, letter);
                EXPECT_EQ(client.Ask(3, "write_text", R"(["cairo2", ")" + text + R"(", 0, 0, 1, 8192, "A_LEFT", )"
                                                      R"("TFM_TRUNCATE"])"),
                          "text " + okReply(3));
                // Failing anyway: spare the host the rest.
                if (residentMiB() - before > 400) break;
            }
        });
        client.Send("close");
        EXPECT_EQ(client.Next().rfind("closed", 0), 0u);
    }
    ASSERT_GE(growth, 0) << "the peak resident memory cannot be reset here: nothing measured";
    EXPECT_LT(growth, 100);
    ASSERT_TRUE(waitConnections(0));
    EXPECT_LT(residentMiB() - before, 50) << "kept after the client left";
}

// A font padded with NULs loads as another font: one connection held 200
// fonts of 12 MiB. Font bytes count in the drawing memory bound, per
// connection and for all connections.
TEST_F(WsServerTest, FontBytesCountInTheDrawingMemoryBound) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_TRUE(std::filesystem::exists(path)) << "no DejaVu font (fonts-dejavu-core): " << path;
    constexpr uint64_t kFontBytes = 12u << 20;
    DrawingClient first(port), second(port);
    ASSERT_TRUE(first.opened && second.opened);
    const long before = residentMiB();
    ASSERT_GT(before, 0) << "this process's resident memory cannot be read: nothing measured";
    int call = 0;
    const auto upload = [&](DrawingClient& client) {
        ++call;
        // A byte more each time: other bytes, another font.
        client.Send("upload " + std::to_string(kFontBytes + call) + " " + path + " " +
                    drawingRequest(call, "upload_font_data", "[]"));
        return client.Next(30s);
    };
    uint64_t accepted = 0;
    std::string refusal;
    const long growth = qvtest::PeakGrowthMiB([&] {
        for (int i = 0; i < 40 && refusal.empty(); ++i) {
            const std::string reply = upload(first);
            if (reply.find("{\"var\"") == 5) {
                ++accepted;
            } else {
                refusal = reply;
            }
        }
    });
    EXPECT_EQ(accepted, DrawingConnection::kMaxHeldBytes / kFontBytes);
    EXPECT_EQ(refusal, "text " + errorReply(call, "Too many font bytes on this connection"));
    ASSERT_GE(growth, 0) << "the peak resident memory cannot be reset here: nothing measured";
    EXPECT_LT(growth, 400);

    // The first connection's fonts count for the second, until it goes.
    const std::string reply = upload(second);
    EXPECT_EQ(reply, "text " + errorReply(call, "Too many font bytes on all drawing connections"));
    first.Send("close");
    EXPECT_EQ(first.Next().rfind("closed", 0), 0u);
    ASSERT_TRUE(waitConnections(1));
    EXPECT_EQ(upload(second).find("{\"var\""), 5u);
    // The fonts the first let go stay in the font cache only within its
    // bound. Freed blocks the allocator keeps for reuse are not held: they go
    // back first.
    malloc_trim(0);
    EXPECT_LT(residentMiB() - before, 100) << "fonts let go stay cached";
}

// Fonts drawn with stayed in memory after their clients left: cairo keeps
// the scaled fonts last let go, each holding its face and so the font's
// bytes (+12 MiB for each client that uploaded a font and drew "Ag").
TEST_F(WsServerTest, FontsDrawnWithAreGivenBackWhenTheirClientsLeave) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_TRUE(std::filesystem::exists(path)) << "no DejaVu font (fonts-dejavu-core): " << path;
    constexpr uint64_t kFontBytes = 12u << 20;
    malloc_trim(0);
    const long before = residentMiB();
    ASSERT_GT(before, 0) << "this process's resident memory cannot be read: nothing measured";
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        DrawingClient client(port);
        ASSERT_TRUE(client.opened);
        // Other bytes each time: another font.
        client.Send("upload " + std::to_string(kFontBytes + 7000 + i) + " " + path + " " +
                    drawingRequest(1, "upload_font_data", "[]"));
        ASSERT_EQ(client.Next(30s).find("{\"var\": \"font1\""), 5u);
        ASSERT_EQ(client.Ask(2, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 64, 32])"),
                  "text " + varReply(2, "surface2"));
        ASSERT_EQ(client.Ask(3, "cairo_create", R"(["surface2"])"), "text " + varReply(3, "cairo3"));
        ASSERT_EQ(client.Ask(4, "cairo_set_font_face", R"(["cairo3", "font1"])"), "text " + okReply(4));
        ASSERT_EQ(client.Ask(5, "cairo_set_font_size", R"(["cairo3", 20])"), "text " + okReply(5));
        ASSERT_EQ(client.Ask(6, "cairo_move_to", R"(["cairo3", 2, 24])"), "text " + okReply(6));
        ASSERT_EQ(client.Ask(7, "cairo_show_text", R"(["cairo3", "Ag"])"), "text " + okReply(7));
        client.Send("close");
        EXPECT_EQ(client.Next().rfind("closed", 0), 0u);
        ASSERT_TRUE(tvtest::waitFor([] { return DrawingConnection::OpenConnections() == 0; }, 10s));
        // Nothing of ours holds a font now: only what the cache keeps unused.
        EXPECT_LE(CairoUtils::LoadedFontBytes(), CairoUtils::kMaxUnusedFontBytes);
    }
    malloc_trim(0);
    const long kept = residentMiB() - before;
    std::cout << "resident memory after 6 clients of 12 MiB fonts: +" << kept << " MiB\n";
    EXPECT_LT(kept, 60) << "fonts let go stay in memory";
}

// The decoders read formats whose headers are not read before decoding, so
// their declared size could not be checked: such uploads are refused.
TEST_F(WsServerTest, UploadsOfAFormatWhoseSizeIsNotReadAreRefused) {
    DrawingClient client(port);
    ASSERT_TRUE(client.opened);
    const std::string pnm = std::string("P6\n2 2\n255\n") + std::string(12, '\x7f');
    const struct {
        std::string picture;
        std::string reply;
    } cases[] = {
        {pnm, errorReply(1, "Load image error")},
        {pngBytes(2, 2), R"({"var":"surface1","width":2,"height":2, "call_id":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture.substr(0, 2));
        std::string hex;
        for (unsigned char byte : binaryRequest(drawingRequest(1, "upload_image_data", "[]"), c.picture))
            hex += StringUtils::ByteToHex(byte);
        client.Send("binary " + hex);
        EXPECT_EQ(client.Next(), "text " + c.reply);
    }
}

// Each drawing connection may hold a request of 16 MiB being read and its
// share of the memory bounds: past a few, new ones are refused at the
// handshake, and the refusal says why.
TEST_F(WsServerTest, DrawingConnectionsAreBounded) {
    std::vector<std::unique_ptr<DrawingClient>> clients;
    for (size_t i = 0; i < DrawingConnection::kMaxConnections; ++i)
        clients.push_back(std::make_unique<DrawingClient>(port));
    for (const auto& client : clients) ASSERT_TRUE(client->opened);
    testing::internal::CaptureStdout();
    {
        Client refused(port, "cairo-api");
        EXPECT_EQ(refused.Next().rfind("refused", 0), 0u);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WsServer[cairo-api] - connection refused, too many drawing connections (16)"),
              std::string::npos)
        << log;
    // Other protocols are not drawing connections.
    Client events(port, "events");
    EXPECT_EQ(events.Next(), "open");
    clients.back()->Send("close");
    EXPECT_EQ(clients.back()->Next().rfind("closed", 0), 0u);
    ASSERT_TRUE(tvtest::waitFor(
        [] { return DrawingConnection::OpenConnections() < DrawingConnection::kMaxConnections; }, 10s));
    DrawingClient later(port);
    EXPECT_TRUE(later.opened);
}

}  // namespace
