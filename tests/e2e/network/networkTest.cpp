// Runs build/bin/quillvista_tn on loopback and talks to its server port with
// plain sockets: listening, bind errors, the detection time-out and size
// limit, a request head split over two writes, the end of an output as data
// then end of stream, refusals without an answer, and a clean stop with
// connections still open.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/mediaServerProcess.h"
#include "support/socketClient.h"
#include "support/testFiles.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tvtest::freePort;

bool exists(const std::string& path) { return tvtest::pathExists(path); }

// Whether the process has stopped (a stop signal is only sent by kill()).
bool stopped(pid_t pid) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    const std::string text = tvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = text.rfind(')');
    if (name != std::string::npos && text.compare(name + 1, 3, " T ") == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The program under a name of its own: suites that run the overlay program
// on the same host stop every "quillvista_tn" by name, which must not end
// these servers mid-test.
class Server : public tvtest::ServerProcess {
 public:
  explicit Server(const std::vector<std::string>& args)
      : ServerProcess(tvtest::mediaServerUnderOwnName("tvnet_server"), args) {}
};

using Client = tvtest::SocketClient;

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tvnetXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    port_ = freePort();
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Starts a server with its own pid and configuration file; extra: more members.
  std::unique_ptr<Server> start(const std::string& name, const std::string& extra = "",
                                const std::string& address = "127.0.0.1", int port = -1) {
    const std::string config = dir_ + "/" + name + ".json";
    std::ofstream(config) << R"({"RTSP_address":")" << address << R"(","RTSP_port":)"
                          << (port < 0 ? port_ : port)
                          << R"(,"API_address":"","log_level":"debug","log_timestamps":false)"
                          << extra << "}";
    return std::make_unique<Server>(std::vector<std::string>{pidPath(name), config});
  }
  std::string pidPath(const std::string& name) const { return dir_ + "/" + name + ".pid"; }
  std::string prefix() const { return "tcpServerConnection(127.0.0.1"; }

  std::string dir_;
  int port_ = 0;
};

TEST_F(NetworkTest, ListensRefusesUnknownRequestsSilentlyAndStopsWithConnectionsOpen) {
  auto server = start("a");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();

  Client refused(port_);
  ASSERT_TRUE(refused.connected);
  ASSERT_TRUE(refused.send("GET /index.html HTTP/1.1\r\nHost: cam\r\nCookie: id=s3cr3t\r\n\r\n"));
  ASSERT_TRUE(refused.waitForEnd(20s));
  EXPECT_EQ(refused.received, "");
  EXPECT_TRUE(server->waitForMessage(prefix() + ") - unknown protocol: GET /index.html HTTP/1.1"))
      << server->text();
  EXPECT_EQ(server->text().find("s3cr3t"), std::string::npos);

  // Connections still detecting when the server stops are released with it.
  Client open1(port_), open2(port_);
  ASSERT_TRUE(open1.send("OPTIONS * RTSP/1.0\r\n"));
  ASSERT_TRUE(server->waitForMessage("TcpServer - new tcp connection from: 127.0.0.1"));
  kill(server->pid, SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->text();
  EXPECT_TRUE(open1.waitForEnd(5s));
  EXPECT_TRUE(open2.waitForEnd(5s));
  const auto m = server->messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "Server exit");
  EXPECT_FALSE(exists(pidPath("a")));
}

TEST_F(NetworkTest, SecondInstanceOnThePortEndsWithTheBindError) {
  auto first = start("first");
  ASSERT_TRUE(first->waitForMessage("Server successfully started")) << first->text();
  auto second = start("second");
  EXPECT_EQ(second->wait(), 1) << second->text();
  const std::string line = "TcpServer (127.0.0.1:" + std::to_string(port_) + ") - bind socket error";
  EXPECT_EQ(second->countMessage(line), 1u) << second->text();
  EXPECT_EQ(second->countMessage("Server successfully started"), 0u);
  EXPECT_TRUE(exists(pidPath("second")));  // a failed start leaves its pid file
  // The first one serves on.
  Client c(port_);
  EXPECT_TRUE(c.connected);
}

TEST_F(NetworkTest, AddressesTheServerCannotUse) {
  struct Case {
    std::string address;
    int port;
    std::string line;
  } cases[] = {
      {"::1", port_, "TcpServer (::1:" + std::to_string(port_) + ") - get socket address error"},
      {"127.0.0.1", 0, "TcpServer (127.0.0.1:0) - get socket address error"},
      {"127.0.0.1", 70000, "TcpServer (127.0.0.1:70000) - get socket address error"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto server = start("bad" + std::to_string(i++), "", c.address, c.port);
    EXPECT_EQ(server->wait(), 1) << c.line;
    EXPECT_EQ(server->countMessage(c.line), 1u) << server->text();
  }
}

TEST_F(NetworkTest, FirstRequestIsBoundedAtOneMebibyte) {
  auto server = start("a");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();

  // One byte less than 1 MiB without a blank line: kept open.
  Client kept(port_);
  ASSERT_TRUE(kept.send(std::string(1048575, 'a')));
  EXPECT_FALSE(kept.waitForEnd(1500ms));
  // One byte more: closed without an answer.
  ASSERT_TRUE(kept.send("a"));
  EXPECT_TRUE(kept.waitForEnd(20s));
  EXPECT_EQ(kept.received, "");
  EXPECT_TRUE(server->waitForMessage(prefix() + ") - invalid input found: connection closed"))
      << server->text().substr(0, 2000);
}

// Decided once, on the second write, and handed to the RTSP handler as one
// request: exactly one reply.
TEST_F(NetworkTest, HeadSplitInsideTheBlankLineIsOneRequest) {
  auto server = start("a");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  Client split(port_);
  ASSERT_TRUE(split.send("OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\n\r"));
  EXPECT_FALSE(split.waitForEnd(1000ms));
  EXPECT_EQ(split.received, "");
  ASSERT_TRUE(split.send("\n"));
  ASSERT_TRUE(split.waitFor("\r\n\r\n", 20s)) << server->text();
  EXPECT_EQ(split.received.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << split.received;
  EXPECT_FALSE(split.waitForEnd(500ms));
  EXPECT_EQ(split.received.find("RTSP/1.0", 1), std::string::npos) << split.received;
}

// A refusal that ends the connection: the reply is written, then the server
// half-closes, so the peer reads all of it and then the end of the stream.
TEST_F(NetworkTest, EndOfStreamReachesThePeerAsDataThenFin) {
  auto server = start("a");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  Client client(port_);
  ASSERT_TRUE(client.send("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                          "DESCRIBE rtsp://127.0.0.1/no_such_alias RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  ASSERT_TRUE(client.waitForEnd(20s)) << server->text();
  EXPECT_FALSE(client.reset);
  const size_t refusal = client.received.find("RTSP/1.0 404 Alias Not Found\r\nCSeq: 2\r\n");
  ASSERT_NE(refusal, std::string::npos) << client.received;
  EXPECT_EQ(client.received.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << client.received;
  EXPECT_EQ(client.received.substr(client.received.size() - 4), "\r\n\r\n");
}

TEST_F(NetworkTest, ThreadPoolFollowsTheConfiguredThreadCount) {
  auto none = start("none", R"(,"io_read_thread_count":0)");
  ASSERT_TRUE(none->waitForMessage("Server successfully started")) << none->text();
  EXPECT_EQ(none->threadCount(), 1);
  auto two = start("two", R"(,"io_read_thread_count":2)", "127.0.0.1", freePort());
  ASSERT_TRUE(two->waitForMessage("Server successfully started")) << two->text();
  EXPECT_EQ(two->threadCount(), 3);
}

// The real detection time-out: a client has five seconds for its first request.
TEST_F(NetworkTest, SilentConnectionIsClosedAfterFiveSeconds) {
  auto server = start("a");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  Client idle(port_);
  ASSERT_TRUE(idle.connected);
  const auto began = Clock::now();
  ASSERT_TRUE(idle.waitForEnd(120s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_GE(took.count(), 4900) << server->text();
  EXPECT_LE(took.count(), 60000);
  EXPECT_EQ(idle.received, "");
  EXPECT_TRUE(server->waitForMessage(prefix() + ") - connection timeout"));
}

// Idle sockets that take every place for connections before their first
// request shut new clients out only until the detection time-out, a few
// seconds, not a minute.
TEST_F(NetworkTest, IdleSocketsHoldThePlacesBeforeAFirstRequestOnlyBriefly) {
  auto server = start("idle");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port_));
  const auto began = Clock::now();
  const std::string request = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  bool refused = false;
  bool served = false;
  while (!served && Clock::now() < began + 40s) {
    Client client(port_);
    client.send(request);
    const auto end = Clock::now() + 2s;
    while (client.received.find("\r\n\r\n") == std::string::npos && !client.eof && Clock::now() < end)
      client.fill(500ms);
    served = client.received.rfind("RTSP/1.0 200 OK", 0) == 0;
    refused = refused || client.eof;
    if (!served) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(refused) << "the 64 idle sockets took every place first";
  EXPECT_TRUE(served) << server->text().substr(0, 4000);
  EXPECT_TRUE(server->waitForMessage("TcpServer - connection from 127.0.0.1 refused: 64 connections open, 64 "
                                     "before their first request"));
}

// Places held by peers that have already gone are free for the client behind
// them: while the server is stopped a new client connects and then the 64 idle
// peers close, so on waking it accepts the client before it has read the ends.
TEST_F(NetworkTest, PeersThatHaveGoneDoNotHoldThePlacesOfTheClientBehindThem) {
  auto server = start("gone");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  auto idle = std::make_unique<std::vector<std::unique_ptr<Client>>>();
  for (int i = 0; i < 64; ++i) idle->push_back(std::make_unique<Client>(port_));
  {
    // Refused only once the 64 before it hold every place.
    Client probe(port_);
    ASSERT_TRUE(probe.waitForEnd(20s));
  }
  ASSERT_EQ(kill(server->pid, SIGSTOP), 0);
  ASSERT_TRUE(stopped(server->pid));
  Client client(port_);
  const bool sent = client.send("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  idle.reset();
  ASSERT_EQ(kill(server->pid, SIGCONT), 0);
  ASSERT_TRUE(sent);
  const auto end = Clock::now() + 20s;
  while (client.received.find("\r\n\r\n") == std::string::npos && !client.eof && Clock::now() < end)
    client.fill(1s);
  EXPECT_EQ(client.received.rfind("RTSP/1.0 200 OK", 0), 0u)
      << "eof " << client.eof << "\n" << server->text().substr(0, 6000);
}

// Out of descriptors the server pauses accepting instead of failing the same
// accept in a loop, and accepts again once connections have closed.
TEST_F(NetworkTest, OutOfDescriptorsPausesAcceptingAndResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's dynamic-type check probes memory through a pipe; with every
  // descriptor taken that probe fails and each check is reported as an
  // invalid object, so the sanitized server ends on its own checker here.
  GTEST_SKIP() << "needs free descriptors for the sanitizer's memory probe";
#endif
  const std::string config = dir_ + "/fd.json";
  std::ofstream(config) << R"({"RTSP_address":"127.0.0.1","RTSP_port":)" << port_
                        << R"(,"API_address":"","log_level":"debug","log_timestamps":false})";
  tvtest::ServerProcess server("/usr/bin/prlimit",
                               {"--nofile=40:40", tvtest::mediaServerUnderOwnName("tvnet_server"),
                                pidPath("fd"), config});
  ASSERT_TRUE(server.waitForMessage("Server successfully started")) << server.text();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(server.waitForMessage("TcpServer - cannot accept: Too many open files, accepting paused for 1000 ms"))
      << server.text();
  // Paused, the loop is quiet: no stream of failed accepts.
  const size_t before = server.text().size();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(server.text().size() - before, 4000u) << server.text().substr(before, 2000);
  clients.clear();
  Client later(port_);
  ASSERT_TRUE(later.connected);
  ASSERT_TRUE(later.send("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  const auto end = Clock::now() + 20s;
  while (later.received.find("\r\n\r\n") == std::string::npos && Clock::now() < end) later.fill(1s);
  EXPECT_EQ(later.received.rfind("RTSP/1.0 200 OK", 0), 0u) << later.received << server.text();
}

// A flood of idle connections, opened and closed, then clients that send their
// first request a byte at a time: the server lives through it and serves.
TEST_F(NetworkTest, ConnectionFloodAndSlowHeadersLeaveTheServerServing) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &files);
  auto server = start("flood");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<Client>(port_));
    std::this_thread::sleep_for(500ms);
  }
  const std::string request = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 50; ++i) slow.push_back(std::make_unique<Client>(port_));
  for (char byte : request) {
    for (auto& c : slow) c->send(std::string(1, byte));
    std::this_thread::sleep_for(20ms);
  }
  int answered = 0;
  for (auto& c : slow) {
    const auto end = Clock::now() + 10s;
    while (c->received.find("\r\n\r\n") == std::string::npos && !c->eof && Clock::now() < end) c->fill(1s);
    answered += c->received.rfind("RTSP/1.0 200 OK", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(answered, 50) << server->text().substr(0, 4000);
  Client after(port_);
  ASSERT_TRUE(after.send(request));
  const auto end = Clock::now() + 20s;
  while (after.received.find("\r\n\r\n") == std::string::npos && Clock::now() < end) after.fill(1s);
  EXPECT_EQ(after.received.rfind("RTSP/1.0 200 OK", 0), 0u) << after.received;
  kill(server->pid, SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->text().substr(0, 4000);
}

}  // namespace
