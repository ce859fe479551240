#include "api/httpServer.h"
#include "api/imageFolders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <iostream>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appContext.h"
#include "httpTestClient.h"
#include "../support/peerProcess.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/rootPath.h"

namespace fs = std::filesystem;
using apitest::Get;
using apitest::Post;

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv_http_test_XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QUILLVISTA_ROOT", root.c_str(), 1);
        HttpManager::Init();
        fs::create_directories(RootPath::LocalDataDir() + "user_images/sub");
        // A second server stands for another host that "/image.cgi" may reach.
        other = new HttpServer(0);
        ASSERT_TRUE(other->Start());
        server = new HttpServer(0, {other->GetPort()});
        ASSERT_TRUE(server->Start());
        port = server->GetPort();
        ASSERT_NE(port, 0);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        delete other;
        other = nullptr;
        fs::remove_all(root);
    }

    static std::string images() { return RootPath::LocalDataDir() + "user_images/"; }

    static inline std::string root;
    static inline HttpServer* server = nullptr;
    static inline HttpServer* other = nullptr;
    static inline int port = 0;
};

TEST_F(HttpServerTest, DefaultPortAndStartStop) {
    HttpServer defaults;
    EXPECT_EQ(defaults.GetPort(), 22430);
    HttpServer other(0);
    ASSERT_TRUE(other.Start(0));
    EXPECT_NE(other.GetPort(), 0);
    EXPECT_NE(other.GetPort(), port);
    other.Stop();
    other.Stop();  // a second stop does nothing
}

TEST_F(HttpServerTest, StartFailsOnATakenPort) {
    HttpServer second(static_cast<uint16_t>(port));
    EXPECT_FALSE(second.Start());
}

TEST_F(HttpServerTest, ApiCheckIsExactWhateverPrefixAndQuery) {
    for (const std::string path : {"/api_check.cgi", "/api_check.cgi?a=1&B=2", "/local/quillvista/api_check.cgi"}) {
        auto r = Get(port, path);
        ASSERT_EQ(r.code, CURLE_OK) << path;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"status\": 200, \"message\": \"OK\"}");
        EXPECT_EQ(r.headers["content-type"], "application/json");
    }
}

// The program holds many descriptors (WebSocket clients, upload files): the
// API still answers when its sockets are numbered past 1 023.
TEST_F(HttpServerTest, AnswersWithSocketsNumberedPastSelectsLimit) {
    rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 2048;
    // The soft limit is raised here; the hard one only its administrator raises.
    ASSERT_TRUE(limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted)
        << "the hard descriptor limit (" << limit.rlim_max << ") is below " << wanted
        << ": no socket can be numbered past select's limit (raise it with ulimit -Hn)";
    const rlimit saved = limit;
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    // Real sockets fill the low numbers: pairs of loopback TCP ends.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    while (fillers.size() < 1100) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        fillers.push_back(client);
        fillers.push_back(accepted);
    }
    ASSERT_GT(fillers.back(), 1100);

    for (int i = 0; i < 3; ++i) {
        const auto r = Get(port, "/api_check.cgi");
        EXPECT_EQ(r.code, CURLE_OK) << i;
        EXPECT_EQ(r.status, 200) << i;
    }
    for (int fd : fillers) close(fd);
    close(listener);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(HttpServerTest, WsAuthorizationIssuesOneTimeTokens) {
    auto r = Get(port, "/local/quillvista/ws_authorization.cgi?ignored=1");
    ASSERT_EQ(r.status, 200);
    const std::string prefix = "{\"status\": 200, \"message\": \"";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    ASSERT_EQ(r.body.size(), prefix.size() + 20 + 2) << r.body;
    const std::string token = r.body.substr(prefix.size(), 20);
    EXPECT_NE(Get(port, "/ws_authorization.cgi").body, r.body);
    EXPECT_TRUE(getAppContext().tokenStore.Verify(token));
    EXPECT_FALSE(getAppContext().tokenStore.Verify(token));
}

TEST_F(HttpServerTest, UnknownAndNotBuiltRoutesAnswerUnknownRequest) {
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"/nothing.cgi", "HttpServer: unknown request: \\/nothing.cgi"},
        {"/a%22b%5Cc", "HttpServer: unknown request: \\/a\\\"b\\\\c"},
        {"/proxy", "HttpServer: unknown request: \\/proxy"},
    };
    for (const auto& c : cases) {
        auto r = Get(port, c.path);
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(r.body, "{\"status\": 400, \"message\": \"" + c.message + "\"}");
        EXPECT_EQ(r.headers["content-type"], "application/json charset=UTF-8");
    }
}

TEST_F(HttpServerTest, GetWithABodyIsAnsweredAndTheBodyIgnored) {
    apitest::Request req;
    req.method = "GET";
    req.path = "/api_check.cgi";
    req.body = "ignored";
    auto r = apitest::Send(port, req);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "{\"status\": 200, \"message\": \"OK\"}");
}

TEST_F(HttpServerTest, RoutesMatchSubstringsInTableOrder) {
    // Both rows occur in the path: the earlier row ("/api_check.cgi") wins.
    auto r = Get(port, "/x/image.cgi/api_check.cgi");
    EXPECT_EQ(r.body, "{\"status\": 200, \"message\": \"OK\"}");
    // "/fetch_mjpeg_image.cgi" does not contain "/image.cgi".
    r = Get(port, "/fetch_mjpeg_image.cgi");
    EXPECT_EQ(r.body, "{\"status\": 400, \"message\": \"HttpServer: Parameter mjpeg_url has to be specified\"}");
}

TEST_F(HttpServerTest, PreflightOnAnyPath) {
    for (bool withRequestHeaders : {true, false}) {
        apitest::Request req;
        req.method = "OPTIONS";
        req.path = "/whatever/services.cgi?action=set";
        if (withRequestHeaders) req.headers = {"Access-Control-Request-Headers: x-target-camera-ip"};
        auto r = apitest::Send(port, req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.headers["content-type"], "text/plain charset=UTF-8");
        EXPECT_EQ(r.headers["access-control-max-age"], "172800");
        EXPECT_EQ(r.headers["content-length"], "0");
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
        if (withRequestHeaders)
            EXPECT_EQ(r.headers["access-control-allow-headers"], "x-target-camera-ip");
        else
            EXPECT_EQ(r.headers.count("access-control-allow-headers"), 0u);
    }
}

TEST_F(HttpServerTest, ImageServesStoredFilesOnly) {
    const std::string png = images() + "sub/a b+c.png";
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\0data", 9);
    std::ofstream(RootPath::LocalDataDir() + "secret.txt") << "do not serve";
    fs::create_symlink(RootPath::LocalDataDir() + "secret.txt", images() + "link.png");

    auto r = Get(port, "/image.cgi?path=file://" + images() + "sub/a%20b%2Bc.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("\x89PNG\0data", 9));
    EXPECT_EQ(r.headers["content-type"], "image/*");
    EXPECT_EQ(r.headers["content-length"], "9");

    const std::string notFound = "{\"status\": 400, \"message\": \"HttpServer: image not found\"}";
    for (const std::string& path : {images() + "missing.png", images() + "link.png", images() + "sub",
                                    images() + "../secret.txt", RootPath::LocalDataDir() + "secret.txt",
                                    std::string("/etc/passwd")}) {
        r = Get(port, "/image.cgi?path=file://" + path);
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, notFound) << path;
    }
    r = Get(port, "/image.cgi");
    EXPECT_EQ(r.body, "{\"status\": 400, \"message\": \"HttpServer: no image path found\"}");
}

// The checked path is opened without following links: a folder swapped for a
// link to elsewhere after the check is refused, not followed.
TEST_F(HttpServerTest, StoredImageIsOpenedFollowingNoLink) {
    fs::create_directories(images() + "swap");
    std::ofstream(images() + "swap/p.png") << "inside";
    const std::string real = resolveStoredImage(images() + "swap/p.png");
    ASSERT_FALSE(real.empty());
    int fd = openStoredImage(real);
    ASSERT_GE(fd, 0);
    close(fd);

    fs::create_directories(root + "/outside");
    std::ofstream(root + "/outside/p.png") << "outside";
    fs::rename(images() + "swap", images() + "swap.old");
    fs::create_directory_symlink(root + "/outside", images() + "swap");
    EXPECT_EQ(openStoredImage(real), -1);
    EXPECT_EQ(openStoredImage(root + "/outside/p.png"), -1);
    fs::remove(images() + "swap");
    fs::rename(images() + "swap.old", images() + "swap");
    fs::create_symlink(root + "/outside/p.png", images() + "swap/p.png.link");
    EXPECT_EQ(openStoredImage(real + ".link"), -1);
}

TEST_F(HttpServerTest, ArgumentNamesAreLowerCasedAndFormBeatsQuery) {
    std::ofstream(images() + "f.png") << "F";
    const std::string stored = "file://" + images() + "f.png";
    // "PATH" in the query is found as "path".
    auto r = Get(port, "/image.cgi?PATH=" + stored);
    EXPECT_EQ(r.body, "F");

    // The form field replaces the query argument of the same name; "%20" is
    // decoded, "+" stays, a piece without "=" is skipped.
    std::ofstream(images() + "x y+z.png") << "XYZ";
    const std::string form = "Path=file://" + images() + "x%20y+z.png&junk";
    r = Post(port, "/image.cgi?path=" + stored, form, {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(r.body, "XYZ");

    // With a charset the body is not a form: the query argument stays.
    r = Post(port, "/image.cgi?path=" + stored, form,
             {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"});
    EXPECT_EQ(r.body, "F");
}

TEST_F(HttpServerTest, ImageDownloadErrorNamesTheStatus) {
    auto r = Get(port, "/image.cgi?path=http://127.0.0.1:" + std::to_string(other->GetPort()) + "/nothing.cgi");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"status\": 400, \"message\": \"HttpServer: download image error, status: 400\"}");
}

TEST_F(HttpServerTest, TraceLogKeepsCredentialsOut) {
    const int level = Logger::GetLevel();
    Logger::SetLevel(Logger::Trace);
    testing::internal::CaptureStdout();
    Get(port, "/api_check.cgi?password=hunter2&url=http://bob:s3cret@cam.local/x&Action=list");
    Get(port, "/image.cgi?path=http://eve:t0ps3cret@127.0.0.1:1/img.png");
    const std::string out = testing::internal::GetCapturedStdout();
    Logger::SetLevel(level);
    EXPECT_NE(out.find("Path: /api_check.cgi?action=list&password=***&url="), std::string::npos) << out;
    EXPECT_NE(out.find("cam.local"), std::string::npos) << out;
    for (const char* secret : {"hunter2", "s3cret", "t0ps3cret"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

// Every body over the limit gets its 413 reply, whether the client waits for
// "100 Continue", sends a length and the body at once, or sends chunks.
TEST_F(HttpServerTest, OversizedBodiesAreRefused) {
    const std::string big(2 * HttpServer::kMaxBodyBytes, 'x');
    struct Case {
        const char* what;
        bool chunked;
        bool expect;  // Expect: 100-continue (curl's default for large bodies)
    } cases[] = {
        {"length, waits for 100 Continue", false, true},
        {"length, body at once", false, false},
        {"chunked, waits for 100 Continue", true, true},
        {"chunked, body at once", true, false},
    };
    for (const auto& c : cases) {
        apitest::Request request;
        request.method = "POST";
        request.path = "/services.cgi?action=set";
        request.body = big;
        request.chunked = c.chunked;
        if (!c.expect) request.headers = {"Expect:"};
        auto r = apitest::Send(port, request);
        EXPECT_EQ(r.code, CURLE_OK) << c.what;
        EXPECT_EQ(r.status, 413) << c.what;
        EXPECT_EQ(r.body, "{\"status\": 413, \"message\": \"HttpServer: request body too large\"}") << c.what;
    }
    // The server still answers afterwards.
    EXPECT_EQ(Get(port, "/api_check.cgi").status, 200);
}

// A client that trickles its request a byte at a time (each byte resets the
// inactivity time-out) is cut off at the receive limit.
TEST_F(HttpServerTest, TricklingClientIsCutOffAtTheReceiveLimit) {
    HttpServer trickled;
    trickled.SetReceiveLimit(std::chrono::milliseconds(2000));
    ASSERT_TRUE(trickled.Start(0));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(trickled.GetPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string head = "POST /api_check.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 250) == 1) {
            char buffer[64];
            closed = read(fd, buffer, sizeof(buffer)) <= 0;
            break;
        }
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) closed = true;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    close(fd);
    // A request that arrives in time is served as before.
    EXPECT_EQ(Get(trickled.GetPort(), "/api_check.cgi").status, 200);
}

// Clients that fill every connection slot and send a header line now and
// then (each line resets the inactivity time-out) are cut off at the head
// limit, long before the receive limit: the API answers again. Cutting them
// off is logged once, not once per connection.
TEST_F(HttpServerTest, SlowHeadsAreCutOffAtTheHeadLimit) {
    testing::internal::CaptureStdout();
    HttpServer slow;
    slow.SetHeadLimit(std::chrono::milliseconds(1000));
    ASSERT_TRUE(slow.Start(0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(slow.GetPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (unsigned i = 0; i < HttpServer::kMaxConnections; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const std::string line = "GET /api_check.cgi HTTP/1.1\r\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        clients.push_back(fd);
    }
    // Every client goes on with a header line every 300 ms; the server ends
    // each within the head limit (the receive limit is 60 s).
    size_t ended = 0;
    std::vector<bool> open(clients.size(), true);
    const auto start = std::chrono::steady_clock::now();
    while (ended < clients.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!open[i]) continue;
            pollfd p {clients[i], POLLIN, 0};
            char buffer[64];
            if ((poll(&p, 1, 0) == 1 && read(clients[i], buffer, sizeof(buffer)) <= 0) ||
                send(clients[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) != 11) {
                open[i] = false;
                ++ended;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(ended, clients.size());
    for (int fd : clients) close(fd);
    EXPECT_EQ(Get(slow.GetPort(), "/api_check.cgi").status, 200);
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string line = "HttpServer: request head not received within 1 s, connection closed";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// A client from `source` (a loopback address) that has sent its request
// line and goes on with its head; -1 when it cannot connect.
int slowHeadClient(const char* source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line = "GET /api_check.cgi HTTP/1.1\r\n";
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// 70 connections that each sent a header line a second kept the API from
// answering: 67 of 99 calls failed. Connections that have not sent their
// heads give way to new ones, and one address never holds every place: a
// well-behaved client is served while the slow heads go on (the server
// listens on 127.0.0.1; they come from other loopback addresses, each
// reconnecting at once when the server ends it).
TEST_F(HttpServerTest, SlowHeadsDoNotShutOutOtherClients) {
    const struct {
        const char* name;
        std::vector<const char*> sources;  // one per slow client
    } cases[] = {
        {"70 from one address", std::vector<const char*>(70, "127.0.0.2")},
        {"35 each from two addresses", [] {
             std::vector<const char*> sources(35, "127.0.0.2");
             sources.insert(sources.end(), 35, "127.0.0.3");
             return sources;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer busy;
        busy.SetHeadLimit(std::chrono::seconds(60));  // not what frees places here
        ASSERT_TRUE(busy.Start(0));
        const uint16_t busyPort = busy.GetPort();
        std::atomic<bool> stop{false};
        std::atomic<unsigned> connected{0};
        std::atomic<unsigned> ended{0};
        std::thread slow([&] {
            std::vector<int> clients(c.sources.size(), -1);
            while (!stop) {
                for (size_t i = 0; i < clients.size(); ++i) {
                    if (clients[i] >= 0) {
                        pollfd p {clients[i], POLLIN, 0};
                        char buffer[64];
                        if ((poll(&p, 1, 0) == 1 && read(clients[i], buffer, sizeof buffer) <= 0) ||
                            send(clients[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) != 11) {
                            close(clients[i]);
                            clients[i] = -1;
                            ++ended;
                        }
                    }
                    if (clients[i] < 0 && (clients[i] = slowHeadClient(c.sources[i], busyPort)) >= 0) ++connected;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            for (int fd : clients)
                if (fd >= 0) close(fd);
        });
        // Every slow client has connected once, and the server has ended some.
        EXPECT_TRUE(tvtest::waitFor([&] { return connected >= c.sources.size() && ended > 0; }, std::chrono::seconds(30)));
        int served = 0;
        std::chrono::steady_clock::duration longest {};
        for (int i = 0; i < 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            served += Get(busyPort, "/api_check.cgi").status == 200;
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
        }
        const unsigned endedMeanwhile = ended;
        stop = true;
        slow.join();
        EXPECT_EQ(served, 20);
        std::cout << c.name << ": " << served << " requests served of 20, the longest in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms; "
                  << endedMeanwhile << " slow clients ended\n";
    }
}

TEST_F(HttpServerTest, OversizedHeadersAreRefused) {
    apitest::Request req;
    req.path = "/api_check.cgi";
    req.headers = {"X-Big: " + std::string(HttpServer::kConnectionMemoryLimit, 'h')};
    auto r = apitest::Send(port, req);
    EXPECT_TRUE(r.code != CURLE_OK || r.status >= 400) << r.status;
    EXPECT_EQ(Get(port, "/api_check.cgi").status, 200);
}

TEST_F(HttpServerTest, IdleConnectionIsClosed) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const char partial[] = "GET /api_check.cgi HTTP/1.1\r\nHost: x\r\n";
    ASSERT_GT(write(fd, partial, sizeof(partial) - 1), 0);
    auto start = std::chrono::steady_clock::now();
    pollfd p {fd, POLLIN, 0};
    // The server gives up after its 10-second time-out; wait well beyond.
    ASSERT_EQ(poll(&p, 1, 40000), 1);
    char buffer[64];
    EXPECT_LE(read(fd, buffer, sizeof(buffer)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(fd);
}

}  // namespace
