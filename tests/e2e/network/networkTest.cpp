// Runs build/bin/quillvista_tn on loopback and talks to its server port with
// plain sockets: listening, bind errors, the detection time-out and size
// limit, a request head split over two writes, the end of an output as data
// then end of stream, refusals without an answer, and a clean stop with
// connections still open.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

class Server : public tvtest::ServerProcess {
 public:
  explicit Server(const std::vector<std::string>& args) : ServerProcess(tvtest::mediaServerBinary(), args) {}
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
  // A server with the API on a free port (apiPort_), under a descriptor limit,
  // for a flood of the test's own: the test may open thousands.
  std::unique_ptr<tvtest::ServerProcess> startWithApi(const std::string& name, int files, const std::string& level) {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &own);
    apiPort_ = freePort();
    const std::string config = dir_ + "/" + name + ".json";
    std::ofstream(config) << R"({"RTSP_address":"127.0.0.1","RTSP_port":)" << port_
                          << R"(,"API_address":"127.0.0.1","API_port":)" << apiPort_ << R"(,"log_level":")" << level
                          << R"(","log_timestamps":false})";
    const std::string limit = "--nofile=" + std::to_string(files) + ":" + std::to_string(files);
    return std::make_unique<tvtest::ServerProcess>(
        "/usr/bin/prlimit", std::vector<std::string>{limit, tvtest::mediaServerBinary(), pidPath(name), config});
  }
  std::string prefix() const { return "tcpServerConnection(127.0.0.1"; }

  std::string dir_;
  int port_ = 0;
  int apiPort_ = 0;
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

// How often `text` stands in the program's output so far.
size_t occurrences(tvtest::ServerProcess& server, const std::string& text) {
  const std::string all = server.text();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}
bool waitForOccurrences(tvtest::ServerProcess& server, const std::string& text, size_t count) {
  const auto end = Clock::now() + 20s;
  while (occurrences(server, text) < count) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
// Paused, the loop is quiet: no stream of failed accepts. Two more pauses of
// the stream port mark the time however slow the host; a loop that spins
// between them writes far more than their lines. The sanitizer build leaves
// out the tests that use it.
#if !defined(__SANITIZE_ADDRESS__)
void expectQuietWhilePaused(tvtest::ServerProcess& server) {
  const std::string paused = "TcpServer - cannot accept: Too many open files, accepting paused for 1000 ms";
  const size_t before = server.text().size();
  ASSERT_TRUE(waitForOccurrences(server, paused, occurrences(server, paused) + 2)) << server.text().substr(before, 2000);
  EXPECT_LT(server.text().size() - before, 4000u) << server.text().substr(before, 2000);
}
#endif

// Sockets from one loopback address that send nothing and reconnect as soon
// as the server closes them, on a thread of their own.
class ReconnectingPeers {
 public:
  ReconnectingPeers(int port, const char* from, int count) : port_(port), from_(from) {
    for (int i = 0; i < count; ++i) fds_.push_back(open());
    thread_ = std::thread([this] { run(); });
  }
  ~ReconnectingPeers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int reconnects() const { return reconnects_; }

 private:
  int open() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port_));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> polled;
      for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte = 0;
        if (recv(fds_[i], &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(fds_[i]);
        fds_[i] = open();
        ++reconnects_;
      }
    }
  }

  const int port_;
  const char* from_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

const char kOptions[] = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";

// Idle sockets that take every place for connections before their first
// request give them up to new clients, the one that has waited longest first.
TEST_F(NetworkTest, IdleSocketsGiveTheirPlacesToNewClients) {
  auto server = start("idle");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(waitForOccurrences(*server, "TcpServer - new tcp connection from: 127.0.0.1", 64));
  for (size_t i = 0; i < 3; ++i) {
    Client client(port_);
    ASSERT_TRUE(client.send(kOptions));
    ASSERT_TRUE(client.waitFor("\r\n\r\n", 20s)) << "eof " << client.eof << server->text().substr(0, 4000);
    EXPECT_EQ(client.received.rfind("RTSP/1.0 200 OK", 0), 0u) << client.received;
    EXPECT_TRUE(idle[i]->waitForEnd(20s));
    EXPECT_EQ(idle[i]->received, "");
    // Every place taken again for the next client.
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(waitForOccurrences(*server, "TcpServer - new tcp connection from: 127.0.0.1", 64 + 2 * (i + 1)));
  }
  EXPECT_TRUE(server->waitForMessage("TcpServer - connection from 127.0.0.1 refused: 64 connections open, 64 "
                                     "before their first request"));
}

// 64 sockets from one address that reconnect as soon as they are closed keep
// no client from another address out: each is served while they go on.
TEST_F(NetworkTest, ReconnectingIdlePeersDoNotShutOutAClientFromAnotherAddress) {
  auto server = start("churn");
  ASSERT_TRUE(server->waitForMessage("Server successfully started")) << server->text();
  ReconnectingPeers peers(port_, "127.0.0.2", 64);
  ASSERT_TRUE(waitForOccurrences(*server, "TcpServer - new tcp connection from: 127.0.0.2", 64))
      << server->text().substr(0, 4000);
  for (int i = 0; i < 3; ++i) {
    Client client(port_);
    ASSERT_TRUE(client.send(kOptions));
    ASSERT_TRUE(client.waitFor("\r\n\r\n", 20s)) << "eof " << client.eof;
    EXPECT_EQ(client.received.rfind("RTSP/1.0 200 OK", 0), 0u) << client.received;
  }
  // Their places went to the clients, and they went on reconnecting: a peer
  // sees its end only on its own next poll, after the client may be served.
  for (int i = 0; i < 2000 && peers.reconnects() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(peers.reconnects(), 0);
  EXPECT_TRUE(server->waitForOutput("TcpServer - connection from 127.0.0.2 refused: 64 connections open, 64 "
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
  ASSERT_TRUE(waitForOccurrences(*server, "TcpServer - new tcp connection from: 127.0.0.1", 64));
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

// Not in the sanitizer build: UBSan's dynamic-type check probes memory
// through a pipe; with every descriptor taken that probe fails and each check
// is reported as an invalid object, so the sanitized server ends on its own
// checker here.
#if !defined(__SANITIZE_ADDRESS__)
// Out of descriptors the server pauses accepting instead of failing the same
// accept in a loop, and accepts again once connections have closed.
TEST_F(NetworkTest, OutOfDescriptorsPausesAcceptingAndResumes) {
  const std::string config = dir_ + "/fd.json";
  std::ofstream(config) << R"({"RTSP_address":"127.0.0.1","RTSP_port":)" << port_
                        << R"(,"API_address":"","log_level":"debug","log_timestamps":false})";
  tvtest::ServerProcess server("/usr/bin/prlimit",
                               {"--nofile=40:40", tvtest::mediaServerBinary(),
                                pidPath("fd"), config});
  ASSERT_TRUE(server.waitForMessage("Server successfully started")) << server.text();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(server.waitForMessage("TcpServer - cannot accept: Too many open files, accepting paused for 1000 ms"))
      << server.text();
  expectQuietWhilePaused(server);
  clients.clear();
  Client later(port_);
  ASSERT_TRUE(later.connected);
  ASSERT_TRUE(later.send("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  const auto end = Clock::now() + 20s;
  while (later.received.find("\r\n\r\n") == std::string::npos && Clock::now() < end) later.fill(1s);
  EXPECT_EQ(later.received.rfind("RTSP/1.0 200 OK", 0), 0u) << later.received << server.text();
}
#endif

// One request on a fresh connection, without blocking on a full backlog:
// what came back before the server ended the connection or the limit passed.
// from: the loopback address the connection comes from (127.0.0.1 when null).
std::string exchange(int port, const std::string& request, std::chrono::milliseconds limit,
                     const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const auto end = Clock::now() + limit;
  std::string received;
  size_t sent = 0;
  while (Clock::now() < end) {
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT | POLLIN : POLLIN), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
    if (received.find("\r\n\r\n") != std::string::npos && received.find("}\n") != std::string::npos) break;
    if (received.rfind("RTSP/1.0", 0) == 0 && received.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return received;
}

// Connections that send a byte of a head that never ends every half second,
// on a thread of their own; the server's ends are counted.
class SlowHeadFlood {
 public:
  SlowHeadFlood(int port, int count) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(fd);
    }
    open_ = count;
    thread_ = std::thread([this] { run(); });
  }
  ~SlowHeadFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int open() const { return open_; }

 private:
  void run() {
    const std::string head = "GET /api/check HTTP/1.1\r\nX-Slow: ";
    for (size_t step = 0; !stop_; ++step) {
      const char byte = step < head.size() ? head[step] : 'a';
      for (int& fd : fds_) {
        if (fd < 0) continue;
        char c = 0;
        const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN)) {
          ::close(fd);
          fd = -1;
          --open_;
          continue;
        }
        ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<int> fds_;
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char kCheck[] = "GET /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Not in the sanitizer build, as above: its checker needs free descriptors.
#if !defined(__SANITIZE_ADDRESS__)
// Out of descriptors (taken by the stream port's clients) the API's listener
// pauses too, logging once per pause instead of a line per failed accept.
TEST_F(NetworkTest, OutOfDescriptorsTheApiListenerPausesAndResumes) {
  const int apiPort = freePort();
  const std::string config = dir_ + "/apifd.json";
  std::ofstream(config) << R"({"RTSP_address":"127.0.0.1","RTSP_port":)" << port_
                        << R"(,"API_address":"127.0.0.1","API_port":)" << apiPort
                        << R"(,"log_level":"debug","log_timestamps":false})";
  tvtest::ServerProcess server("/usr/bin/prlimit",
                               {"--nofile=40:40", tvtest::mediaServerBinary(),
                                pidPath("apifd"), config});
  ASSERT_TRUE(server.waitForMessage("Server successfully started")) << server.text();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(server.waitForMessage("TcpServer - cannot accept: Too many open files, accepting paused for 1000 ms"))
      << server.text();
  Client api(apiPort);
  ASSERT_TRUE(api.send(kCheck));
  ASSERT_TRUE(server.waitForMessage("HttpApi - cannot accept: Too many open files, accepting paused for 1000 ms"))
      << server.text().substr(0, 4000);
  expectQuietWhilePaused(server);
  EXPECT_EQ(occurrences(server, "Error from accept() call"), 0u);
  clients.clear();
  ASSERT_TRUE(api.waitFor("}\n", 20s)) << api.received;
  EXPECT_EQ(api.received.rfind("HTTP/1.1 200", 0), 0u) << api.received;
}
#endif

// Far more connections to the API than the process has descriptors, each
// sending a byte of its head now and then: the API keeps answering (the
// overlay program's liveness check, which gives up after 5 seconds, finds it
// responsive), so does the stream port, nothing spins on accept, and the slow
// heads end at the deadline.
TEST_F(NetworkTest, SlowHeadFloodOnTheApiLeavesBothPortsAnswering) {
  auto started = startWithApi("apiflood", 256, "debug");
  tvtest::ServerProcess& server = *started;
  const int apiPort = apiPort_;
  ASSERT_TRUE(server.waitForMessage("Server successfully started")) << server.text();
  {
    SlowHeadFlood flood(apiPort, 1000);
    // Past the bound each new connection took the place of the one waiting
    // longest; the last ones hold every place, trickling on.
    const auto burst = Clock::now() + 60s;
    while (flood.open() > 64 && Clock::now() < burst) std::this_thread::sleep_for(50ms);
    ASSERT_LE(flood.open(), 64) << server.text().substr(0, 3000);
    for (int round = 0; round < 3; ++round) {
      const std::string check = exchange(apiPort, kCheck, 20s);
      ASSERT_EQ(check.rfind("HTTP/1.1 200", 0), 0u) << round << ": " << check << server.text().substr(0, 3000);
      EXPECT_NE(check.find(R"({"status": 200, "message": "OK"})"), std::string::npos) << check;
      const std::string options = exchange(port_, kOptions, 20s);
      EXPECT_EQ(options.rfind("RTSP/1.0 200 OK", 0), 0u) << options;
    }
    // Whatever the bound left open ends at the deadline.
    const auto end = Clock::now() + 60s;
    while (flood.open() > 0 && Clock::now() < end) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(flood.open(), 0);
  }
  EXPECT_GT(occurrences(server, "closed: no whole request within 5000 ms"), 0u);
  EXPECT_TRUE(server.waitForOutput("HttpApi - connection from 127.0.0.1 refused: 64 connections open, "));
  EXPECT_EQ(occurrences(server, "Error from accept() call"), 0u);
  EXPECT_EQ(occurrences(server, "cannot accept"), 0u);
  // A line or two per connection, not a line per failed accept.
  EXPECT_LT(server.text().size(), 1000000u);
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// Threads that open connections from 127.0.0.1 as fast as they can, closing
// every other one at once and leaving the rest idle (the last kIdle of each
// thread stay open, every fourth after sending a head and 256 KiB of a body
// that never ends), until the flood ends.
class ReconnectFlood {
 public:
  static constexpr size_t kIdle = 64;
  ReconnectFlood(int port, int threads) : port_(port) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~ReconnectFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t opened() const { return opened_; }

 private:
  void run() {
    std::vector<int> idle;
    const std::string head =
        "POST /api/check HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(256 * 1024, 'a');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t n = 0; !stop_; ++n) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
      ++opened_;
      if (n % 2 == 0) {
        ::close(fd);
        continue;
      }
      if (n % 8 == 1) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      idle.push_back(fd);
      if (idle.size() > kIdle) {
        ::close(idle.front());
        idle.erase(idle.begin());
      }
    }
    for (int fd : idle) ::close(fd);
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::vector<std::thread> threads_;
};

// The server's resident memory in KiB.
long residentKib(pid_t pid) {
  const std::string status = tvtest::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The highest of a process's resident memory, sampled while it lives, written
// to peak when it ends.
class ResidentPeak {
 public:
  ResidentPeak(pid_t pid, long& peak) : peak_(peak), thread_([this, pid] {
    while (!stop_) {
      highest_ = std::max<long>(highest_, residentKib(pid));
      std::this_thread::sleep_for(50ms);
    }
  }) {}
  ~ResidentPeak() {
    stop_ = true;
    thread_.join();
    peak_ = std::max(peak_, highest_.load());
  }

 private:
  long& peak_;
  std::atomic<bool> stop_{false};
  std::atomic<long> highest_{0};
  std::thread thread_;
};

// A flood of connections to the API from one address, reconnecting as fast as
// it can, does not keep a client of another address from being served: every
// one of its requests is answered while the flood goes on. Afterwards the
// memory the flood took goes back to the system.
TEST_F(NetworkTest, ApiServesAnotherAddressThroughAReconnectingFlood) {
  auto started = startWithApi("apichurn", 1024, "info");
  tvtest::ServerProcess& server = *started;
  const int apiPort = apiPort_;
  ASSERT_TRUE(server.waitForMessage("Server successfully started")) << server.text();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(exchange(apiPort, kCheck, 20s, "127.0.0.2").rfind("HTTP/1.1 200", 0), 0u);
  const long before = residentKib(server.pid);
  constexpr int kRequests = 60;
  int served = 0;
  auto slowest = Clock::duration::zero();
  long peak = before;
  {
    ResidentPeak sampler(server.pid, peak);
    ReconnectFlood flood(apiPort, 8);
    // Past the bound (256) many times over before the first request.
    for (int i = 0; i < 6000 && flood.opened() < 4 * 256; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(flood.opened(), 4u * 256);
    for (int i = 0; i < kRequests; ++i) {
      const auto began = Clock::now();
      const std::string reply = exchange(apiPort, kCheck, 20s, "127.0.0.2");
      slowest = std::max(slowest, Clock::now() - began);
      const bool ok = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find(R"("message": "OK")") != std::string::npos;
      served += ok ? 1 : 0;
      if (!ok) std::cout << "request " << i << " not served: \"" << reply << "\"\n";
      // Spread over the flood: a client asks now and then.
      std::this_thread::sleep_for(20ms);
    }
    std::cout << "flood: " << flood.opened() << " connections; slowest answer "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  }
  std::cout << "resident memory peak during the flood: " << peak << " KiB\n";
  EXPECT_EQ(served, kRequests);
  EXPECT_TRUE(server.waitForOutput("HttpApi - connection from 127.0.0.1 refused: "));
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed connections resident
  // Freed heap goes back within a few trims.
  long after = residentKib(server.pid);
  for (int i = 0; i < 300 && after > before + 4096; ++i) {
    std::this_thread::sleep_for(100ms);
    after = residentKib(server.pid);
  }
  std::cout << "resident memory: " << before << " KiB before the flood, " << after << " KiB after\n";
  EXPECT_LE(after, before + 4096);
#endif
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(), 0);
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
