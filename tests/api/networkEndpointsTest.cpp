#include "api/httpServer.h"
#include "api/networkEndpoints.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "../support/loopbackPort.h"
#include "../support/peerProcess.h"
#include "httpTestClient.h"
#include "networkAnswerCases.h"
#include "utils/vapixAccess.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/rootPath.h"

namespace fs = std::filesystem;
using apitest::Get;

namespace {

class NetworkEndpointsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv_network_test_XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QUILLVISTA_ROOT", root.c_str(), 1);
        HttpManager::Init();
        fs::create_directories(RootPath::LocalDataDir());
        fs::create_directories(RootPath::ToolsDir());
        peer = new tvtest::Process({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/api/proxyPeer.py"});
        const std::string line = peer->waitLine("port ", std::chrono::seconds(20));
        ASSERT_FALSE(line.empty());
        peerPort = std::stoi(line);
        closedPort = static_cast<uint16_t>(tvtest::freePort());
        // The peer and the closed port stand for other hosts; every other
        // loopback port is this camera's.
        server = new HttpServer(0, {static_cast<uint16_t>(peerPort), closedPort});
        ASSERT_TRUE(server->Start());
        port = server->GetPort();
    }
    static void TearDownTestSuite() {
        delete peer;
        delete server;
        fs::remove_all(root);
    }

    // A proxied request to the peer: the target headers and then `extra`.
    static apitest::Reply proxy(const std::string& targetPath, const std::string& query = "",
                                std::vector<std::string> extra = {}, const std::string& method = "GET",
                                const std::string& body = "") {
        apitest::Request request;
        request.method = method;
        request.path = "/local/quillvista/proxy.cgi" + query;
        request.body = body;
        request.hasBody = method != "GET";
        request.headers = {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: " + std::to_string(peerPort),
                           "x-target-camera-path: " + targetPath};
        for (auto& h : extra) request.headers.push_back(std::move(h));
        return apitest::Send(port, request);
    }

    static inline std::string root;
    static inline HttpServer* server = nullptr;
    static inline tvtest::Process* peer = nullptr;
    static inline int port = 0;
    static inline int peerPort = 0;
    static inline uint16_t closedPort = 0;
};

TEST_F(NetworkEndpointsTest, ProxyForwardsPathQueryMethodAndBody) {
    // Argument names arrive lower-cased and re-encoded in map order.
    auto r = proxy("/echo/x", "?Action=list&b=a%20b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /echo/x?action=list&b=a%20b\n-\nno-auth\n");
    EXPECT_EQ(r.headers["x-final"], "yes");

    r = proxy("/echo", "", {"Content-Type: application/json"}, "POST", "{\"a\":1}");
    EXPECT_EQ(r.body, "POST /echo\napplication/json\nno-auth\n{\"a\":1}");
    // Any other method goes on as a POST.
    r = proxy("/echo", "", {"Content-Type: text/plain"}, "PUT", "put body");
    EXPECT_EQ(r.body, "POST /echo\ntext/plain\nno-auth\nput body");
}

TEST_F(NetworkEndpointsTest, ProxyRepliesAreFramedAndCarryTheLastHeaders) {
    // A chunked answer reaches the client whole, framed by this server.
    auto r = proxy("/chunked");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "first-second-third");
    EXPECT_EQ(r.headers["x-chunked"], "yes");

    // After a redirect only the final answer's headers.
    r = proxy("/redirect");
    EXPECT_EQ(r.body, "GET /echo?from=redirect\n-\nno-auth\n");
    EXPECT_EQ(r.headers["x-final"], "yes");
    EXPECT_EQ(r.headers.count("x-first"), 0u);

    // A compressed answer is handed on compressed, with its encoding.
    r = proxy("/gzip");
    EXPECT_EQ(r.headers["content-encoding"], "gzip");
    ASSERT_GT(r.body.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x1f);
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
}

TEST_F(NetworkEndpointsTest, ProxyAuthenticatesAndMapsRefusalTo400) {
    // A user and password with "@" and ":" are percent-encoded in the address.
    auto r = proxy("/basic", "", {"x-target-camera-user: u@x", "x-target-camera-pass: p:w"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "welcome");
    r = proxy("/basic", "", {"x-target-camera-user: u@x", "x-target-camera-pass: wrong"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "denied");
    EXPECT_EQ(proxy("/missing").status, 404);
}

TEST_F(NetworkEndpointsTest, ProxyRefusesMalformedTargetsAndThisCamera) {
    auto send = [](std::vector<std::string> headers) {
        apitest::Request request;
        request.path = "/proxy.cgi";
        request.headers = std::move(headers);
        return apitest::Send(port, request);
    };
    const std::string peerPortText = std::to_string(peerPort);
    auto r = send({"x-target-camera-ip: 127.0.0.1"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "{\"status\": 400, \"message\": \"Http API: missing parameter target_camera_ip or target_camera_port\"}");

    const std::string invalid = "{\"status\": 400, \"message\": \"Http API: invalid parameter target_camera_ip, "
                                "target_camera_port or target_camera_path\"}";
    const std::vector<std::vector<std::string>> malformed = {
        {"x-target-camera-ip: evil.test@127.0.0.1", "x-target-camera-port: " + peerPortText},
        {"x-target-camera-ip: 127.0.0.1/x?", "x-target-camera-port: " + peerPortText},
        {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: 80@evil.test"},
        {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: 0"},
        {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: 70000"},
        {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: " + peerPortText, "x-target-camera-path: echo"},
        {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: " + peerPortText,
         "x-target-camera-path: /echo x"},
        {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: " + peerPortText, "x-target-camera-path: /a#b"},
    };
    for (const auto& headers : malformed) {
        r = send(headers);
        EXPECT_EQ(r.status, 400) << headers[0] << " " << headers[1];
        EXPECT_EQ(r.body, invalid);
    }

    // This camera's own services are no target: its API port, any loopback
    // or local address, also when reached through a name or a redirect.
    const std::string ownPort = std::to_string(port);
    for (const auto& target : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", ownPort}, {"127.0.0.2", ownPort}, {"localhost", ownPort},
             {"0.0.0.0", ownPort}, {"2130706433", ownPort}}) {
        r = send({"x-target-camera-ip: " + target.first, "x-target-camera-port: " + target.second,
                  "x-target-camera-path: /api_check.cgi"});
        EXPECT_EQ(r.status, 403) << target.first;
        EXPECT_NE(r.body.find("Http API: proxy target is this camera"), std::string::npos) << r.body;
    }
    r = proxy("/to/" + ownPort);
    EXPECT_EQ(r.status, 403);
}

// The routes that fetch a URL named in the request reach other hosts only:
// this camera's services trust loopback (the media server's control API
// empties its aliases on a bare GET). A listener on another loopback port
// stands for them and must never see a connection.
TEST_F(NetworkEndpointsTest, RoutesFetchingARequestsUrlNeverReachThisCamera) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string own = std::to_string(ntohs(address.sin_port));
    const std::string peerText = std::to_string(peerPort);

    const std::vector<std::string> targets = {
        "http://127.0.0.1:" + own + "/api/clear_all",
        "http://localhost:" + own + "/api/clear_all",
        "http://127.0.0.2:" + own + "/",
        "http://0.0.0.0:" + own + "/",
        // A foreign host that redirects to this camera.
        "http://127.0.0.1:" + peerText + "/to/" + own,
    };
    for (const char* route : {"/image.cgi?path=", "/fetch_mjpeg_image.cgi?mjpeg_url="}) {
        for (const auto& target : targets) {
            auto r = Get(port, route + HttpManager::UrlEncode(target));
            EXPECT_EQ(r.status, 403) << route << target << " " << r.body;
        }
    }
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "a route reached this camera's loopback port";
    if (accepted >= 0) close(accepted);
    close(listener);

    // Another host is fetched as before.
    auto r = Get(port, "/image.cgi?path=" + HttpManager::UrlEncode("http://127.0.0.1:" + peerText + "/echo/pic"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /echo/pic\n-\nno-auth\n");
}

TEST_F(NetworkEndpointsTest, ProxyTransferFailureAnswersTheClientsStatus) {
    // A target port where nothing listens: connection refused, status 500, empty body.
    apitest::Request request;
    request.path = "/proxy.cgi";
    request.headers = {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: " + std::to_string(closedPort),
                       "x-target-camera-path: /"};
    auto r = apitest::Send(port, request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");

    // An answer cut off midway: its status and headers do not pass for a whole one.
    r = proxy("/broken");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.count("x-broken"), 0u);
}

// The error body of a peer is logged masked: one nested deeper than any
// document is taken is masked as text, and the program lives on.
TEST_F(NetworkEndpointsTest, ProxyLogsADeeplyNestedErrorBodyAndLivesOn) {
    const auto r = proxy("/deep");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.size(), 200000u + std::string("\"http://u:Zp1@h/\"").size());
    EXPECT_EQ(Get(port, "/api_check.cgi").status, 200);
}

// What the proxy sends on is logged (trace level) with the same secrets
// masked as the request's own "Path:" line: credential query arguments, and
// the password of a JSON body with or without a blank in front.
TEST_F(NetworkEndpointsTest, ProxyTraceLinesMaskQueryAndBodySecrets) {
    const int level = Logger::GetLevel();
    Logger::SetLevel(Logger::Trace);
    testing::internal::CaptureStdout();
    auto r = proxy("/echo", "?password=qs1&x=1");
    EXPECT_EQ(r.status, 200);
    for (const char* body : {"{\"user\":\"u\",\"password\":\"bd1\"}", " {\"password\": \"bd2\"}"}) {
        r = proxy("/echo", "", {"Content-Type: application/json"}, "POST", body);
        EXPECT_EQ(r.status, 200);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    Logger::SetLevel(level);
    EXPECT_NE(log.find("Path: /local/quillvista/proxy.cgi?password=***&x=1"), std::string::npos) << log;
    EXPECT_NE(log.find("Http GET: http://127.0.0.1:" + std::to_string(peerPort) + "/echo?password=***&x=1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("{\"user\":\"u\",\"password\":\"********\"}"), std::string::npos) << log;
    for (const char* secret : {"qs1", "bd1", "bd2"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(NetworkEndpointsTest, DiscoveryListsCamerasOfTheBrowsingTool) {
    const std::string tool = RootPath::ToolsDir() + "mDNSClient";
    // No tool at all: the empty list.
    auto r = Get(port, "/network_camera_list.cgi");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"camera_list\":[]}");
    EXPECT_EQ(r.headers["content-type"], "application/json");

    fs::copy_file(std::string(QV_SOURCE_DIR) + "/platform/mdnsClient/mDNSClient", tool);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/platform/mdnsClient/mDNSClient.lines",
                  RootPath::ToolsDir() + "mDNSClient.lines");
    r = Get(port, "/network_camera_list.cgi");
    EXPECT_EQ(r.body,
              "{\"camera_list\":[{\"name\":\"AXIS P1448-LE - B8A44F000001\",\"ip\":\"192.168.0.90\"},"
              "{\"name\":\"axis-accc8e000002\",\"ip\":\"192.168.0.91\"},"
              "{\"name\":\"AXIS \\\"quoted\\\\name\\\"\",\"ip\":\"10.0.0.5\"}]}");

    std::ofstream(RootPath::ToolsDir() + "mDNSClient.lines", std::ios::trunc) << "";
    EXPECT_EQ(Get(port, "/network_camera_list.cgi").body, "{\"camera_list\":[]}");

    // A tool that hangs is ended; the request is answered all the same.
    std::ofstream(RootPath::ToolsDir() + "mDNSClient.hang") << "";
    const auto start = std::chrono::steady_clock::now();
    r = Get(port, "/network_camera_list.cgi");
    EXPECT_EQ(r.body, "{\"camera_list\":[]}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    fs::remove(RootPath::ToolsDir() + "mDNSClient.hang");
}

TEST_F(NetworkEndpointsTest, ReportShowsStatusAndMaskedConfiguration) {
    const std::string services =
        "{\"services\": [{\"id\": 1, \"name\": \"pip\", \"password\": \"hunter2\",\n"
        "\"url\": \"http://bob:s3cret@cam.test/mjpg\", \"apiKey\": \"k-123\"}]}";
    std::ofstream(RootPath::LocalDataDir() + "services.txt") << services;
    auto r = Get(port, "/report.cgi");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain");
    const std::regex shape("uptime: .*\nRAM - available: [0-9]+ MB\nInternal memory - available: -?[0-9]+ MB\n"
                           "Stream list: \\{.*\\}\n");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    for (const char* secret : {"hunter2", "s3cret", "k-123"}) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("cam.test/mjpg"), std::string::npos);

    // Passwords typed unencoded, holding a character that may end a URL's
    // authority: masked whole all the same.
    for (const char* password : {"Zp1/Zp2", "Zp1?Zp2", "Zp1#Zp2", "Zp1 Zp2", "Zp1\\\"Zp2"}) {
        std::ofstream(RootPath::LocalDataDir() + "services.txt", std::ios::trunc)
            << "{\"services\": [{\"id\": 1, \"url\": \"http://user:" << password << "@cam.test/mjpg\"}]}";
        r = Get(port, "/report.cgi");
        EXPECT_EQ(r.body.find("Zp1"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("Zp2"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("cam.test/mjpg"), std::string::npos) << r.body;
    }

    // Without credentials the text is shown as stored, line feeds included.
    const std::string plain = "{\"services\": [\n{\"id\": 2}\n]}";
    std::ofstream(RootPath::LocalDataDir() + "services.txt", std::ios::trunc) << plain;
    r = Get(port, "/report.cgi");
    EXPECT_NE(r.body.find("\nStream list: " + plain + "\n"), std::string::npos) << r.body;
}

TEST(NetworkAnswersTest, CameraListsAndParameterAnswers) {
    for (const auto& c : cameraListCases()) EXPECT_EQ(cameraListJson(c.output), c.expected) << c.name;
    for (const auto& c : paramAnswerCases()) {
        std::string value = "untouched";
        EXPECT_EQ(ParamsManager2::ParseListAnswer(c.body, value), c.ok) << c.name;
        EXPECT_EQ(value, c.ok ? c.value : "untouched") << c.name;
    }
}

TEST(LiveViewAliasTest, AliasesAreFreshSha256Digests) {
    const std::regex hex("[0-9a-f]{64}");
    const std::string a = makeLiveViewAlias("ACCC8E000001");
    const std::string b = makeLiveViewAlias("ACCC8E000001");
    EXPECT_TRUE(std::regex_match(a, hex)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    EXPECT_NE(a, b);
}

}  // namespace
