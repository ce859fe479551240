// Starts bin/quillvista and follows its services over the WebSocket server:
// a token from "/ws_authorization.cgi", an "events" client on port 22431.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "../api/wsTestClient.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;

// One test takes a single service through start, stop and restart and compares each WebSocket
// message, in order, with the change that caused it. The other holds the WebSocket port itself and
// expects the program to exit with status 1. Both depend on the same fixed port, so they cannot
// run at the same time on one host.
const std::string kApi = "http://127.0.0.1:22430";
constexpr int kWebSocketPort = 22431;

// The id stays 5 whatever the flag, so a later document changes the same service instead of adding
// another.
std::string imagesService(int enabled) {
    return R"({"services":[{"enabled":)" + std::to_string(enabled) +
           R"(,"id":5,"name":"images","width":100,"height":100,"overlayList":[]}]})";
}

// Any failure gives an empty string, which the caller's length check of 20 catches. The order of
// the checks matters: rapidjson's member lookup needs an object that has the member.
std::string newToken() {
    auto reply = HttpManager::Get(kApi + "/ws_authorization.cgi", "", 5);
    if (!reply || reply->status != 200) return {};
    rapidjson::Document body;
    body.Parse(reply->body.c_str());
    if (!body.IsObject() || !body.HasMember("message") || !body["message"].IsString()) return {};
    return body["message"].GetString();
}

TEST(WebSocketEvents, ClientsFollowServiceStartsAndStopsOfTheRunningProgram) {
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt", imagesService(1), false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    // Waiting for the start before connecting makes it reach the client as "init" state, not as a
    // live "ServiceStart" event. The line is a debug message, hence the LogLevel above.
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Service start: 5\n")) << program.Output();

    const std::string token = newToken();
    ASSERT_EQ(token.size(), 20u) << program.Output();
    wstest::WsClient client(kWebSocketPort, "events");
    ASSERT_EQ(client.Next(), "open") << program.Output();
    client.Send(R"(text {"authorization":")" + token + "\"}");
    EXPECT_EQ(client.Next(), R"(text {"type":"authorization","state":"OK"})");
    EXPECT_EQ(client.Next(), R"(text {"type":"init","data":{"type":"ServiceStart","serviceId":5}})");

    // The same token again, on a second client: refused.
    wstest::WsClient again(kWebSocketPort, "events");
    ASSERT_EQ(again.Next(), "open");
    again.Send(R"(text {"authorization":")" + token + "\"}");
    EXPECT_EQ(again.Next(), R"(text {"type":"authorization","state":"Invalid token"})");

    // A new document disables the service: the next tick stops it.
    auto saved = HttpManager::Post(kApi + "/services.cgi?action=set", imagesService(0), "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(client.Next(), R"(text {"type":"ServiceStop","serviceId":5})") << program.Output();
    // The stop has already been received here; posting earlier could let both documents fall
    // within one tick and hide the change.
    saved = HttpManager::Post(kApi + "/services.cgi?action=set", imagesService(1), "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(client.Next(), R"(text {"type":"ServiceStart","serviceId":5})") << program.Output();

    // Shutdown with a client connected: the server goes first, the program ends.
    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.Wait(10s), 0) << program.Output();
    // Finding "closed" at position 0 is a prefix test, so whatever follows it is not compared.
    EXPECT_EQ(client.Next().rfind("closed", 0), 0u);
}

TEST(WebSocketEvents, AnOccupiedPortEndsTheProgram) {
    TestRoot root;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets bind succeed while connections from an earlier run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kWebSocketPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // On Linux, sockets that all set SO_REUSEADDR can share a port until one listens, so bind
    // alone might not keep the program out.
    ASSERT_EQ(listen(fd, 1), 0);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(program.Wait(), 1) << program.Output();
    EXPECT_TRUE(program.WaitFor("[ Error   ] Cannot start websocket server\n", 0, 5s)) << program.Output();
    close(fd);
}

}  // namespace
