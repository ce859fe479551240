// The media server's sources on host names while the name server never
// answers, and when the configuration names another: a private network
// namespace whose loopback holds the address /etc/resolv.conf names, UDP
// sockets there that read every query (answering none, or with an address of
// their own), and the server's code (HTTP API, live streams, their clients)
// running in a child process of the test in that namespace, with its
// time-outs made short through their settable constants.

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "http/httpApi.h"
#include "rtsp/rtspClient.h"
#include "serverContext.h"
#include "support/socketClient.h"
#include "tcp/dnsResolver.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpClient.h"
#include "utils/endpointUrl.h"
#include "utils/serverLogger.h"
#include "websocket/wsNotificationManager.h"

namespace {

using namespace std::chrono_literals;

constexpr int kApiPort = 8080;

// The first name server of the system's configuration, which both the
// system's resolver and libevent's read.
std::string systemNameServer() {
  std::ifstream in("/etc/resolv.conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") return value;
  }
  return "127.0.0.1";  // what both resolvers use when none is named
}

// Reads every query sent to port 53 of `address`; answers none, or, once
// told an IPv4 address, every query with that address (an A query) or with
// no address (any other type).
class SilentNameServer {
 public:
  void answerWith(const std::string& ipv4) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = ipv4;
  }
  bool start(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(53);
      inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
      length = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(53);
      inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
      length = sizeof *a4;
    }
    return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  // Reads the queries from now on. Started only once the server's process is
  // forked: a child forked beside a running thread may find a lock of the
  // allocator held for ever (the sanitizer's allocator has no fork guard);
  // queries sent before wait in the socket.
  void listen() {
    if (!reader_.joinable()) reader_ = std::thread([this] { readQueries(); });
  }
  ~SilentNameServer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Queries seen for the name (any type, repeats included).
  size_t asked(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [key, count] : seen_) n += key.first == name ? count : 0;
    return n;
  }
  // A query of the same name and type came again: its asker gave up waiting
  // for the first.
  bool repeated(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, count] : seen_)
      if (key.first == name && count > 1) return true;
    return false;
  }

 private:
  void readQueries() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char packet[1500];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      // Header, then the question's name as labels, then its type. Names
      // are kept in lower case: a resolver may mix the case of its queries.
      std::string name;
      ssize_t at = 12;
      while (at < n && packet[at] != 0 && at + 1 + packet[at] < n) {
        if (!name.empty()) name += '.';
        for (int i = 1; i <= packet[at]; ++i) name += static_cast<char>(std::tolower(packet[at + i]));
        at += 1 + packet[at];
      }
      if (at + 3 > n) continue;
      const int type = packet[at + 1] << 8 | packet[at + 2];
      std::lock_guard<std::mutex> lock(mutex_);
      ++seen_[{name, type}];
      if (answer_.empty()) continue;
      // The query with its question, then the answer: a pointer to the
      // question's name, type A, class IN, no caching, four bytes.
      std::string reply(reinterpret_cast<const char*>(packet), static_cast<size_t>(at + 5));
      reply[2] = static_cast<char>(0x84 | (packet[2] & 0x01));  // a reply, authoritative, RD as asked
      reply[3] = static_cast<char>(0x80);                      // recursion available, no error
      reply[6] = 0;
      reply[7] = type == 1 ? 1 : 0;
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (type == 1) {
        in_addr address{};
        inet_pton(AF_INET, answer_.c_str(), &address);
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
        reply.append(reinterpret_cast<const char*>(&address), 4);
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, size_t> seen_;
  std::string answer_;
};

// The server's side, in the child: what the program starts that the API
// reaches, on its own loop, until SIGTERM; then the program's shutdown order.
[[noreturn]] void runServer(const std::function<void()>& shorten) {
  // Freed memory is overwritten: a use after free shows at once, not when
  // the memory happens to be reused.
  mallopt(M_PERTURB, 0x5a);
  shorten();
  ServerLogger::setLevel("error");
  ServerContext& ctx = getServerContext();
  ctx.eventBase = event_base_new();
  ctx.aliasFactory = std::make_shared<AliasFactory>();
  ctx.notificationManager = std::make_shared<WsNotificationManager>(EndpointUrl(""));
  auto api = std::make_unique<HttpApi>("127.0.0.1", kApiPort, "", "");
  if (!api->start()) _exit(3);
  event* term = evsignal_new(
      ctx.eventBase, SIGTERM, [](evutil_socket_t, short, void*) { event_base_loopbreak(getServerContext().eventBase); },
      nullptr);
  event_add(term, nullptr);
  event_base_dispatch(ctx.eventBase);
  ctx.clearRegistries();
  ctx.notificationManager.reset();
  releaseServerConnections();
  event_base_loop(ctx.eventBase, EVLOOP_NONBLOCK);
  api.reset();
  DnsResolver::release();
  event_free(term);
  event_base_free(ctx.eventBase);
  _exit(0);
}

// One API request on its own connection.
class ApiCall {
 public:
  ApiCall(const std::string& path, const std::string& body) : client_(kApiPort) {
    client_.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                 "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The whole reply (the server closes after it); empty when none came.
  std::string reply(std::chrono::milliseconds limit = 30s) {
    client_.waitForEnd(limit);
    return client_.received;
  }
  // The reply's status, -1 without one.
  int status(std::chrono::milliseconds limit = 30s) {
    const std::string text = reply(limit);
    return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : -1;
  }

 private:
  tvtest::SocketClient client_;
};

std::string streamBody(const std::string& name, const std::string& protocol) {
  return R"({"stream_name":")" + name + R"(","rtsp_url":"rtsp://cam-)" + name +
         R"(.example:8554/x","protocol":")" + protocol + R"(","keep_alive":true})";
}

class SilentNameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "network namespaces are not allowed here: " << strerror(errno)
                                        << " (the test needs root or CAP_SYS_ADMIN)";
    inNamespace_ = true;
    const std::string address = systemNameServer();
    const bool v6 = address.find(':') != std::string::npos;
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // Loopback already holds 127.0.0.0/8 and ::1.
    if (address.rfind("127.", 0) != 0 && address != "::1") {
      ASSERT_EQ(std::system(("ip addr add " + address + (v6 ? "/128 dev lo nodad" : "/32 dev lo")).c_str()), 0);
    }
    ASSERT_TRUE(names_.start(address)) << "cannot listen on " << address << ":53";
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    if (inNamespace_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }

  void startServer(const std::function<void()>& shorten) {
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) runServer(shorten);
    names_.listen();
    // Up once the API answers.
    for (int i = 0; i < 2000 && ApiCall("/api/version", "").status(1s) != 200; ++i) {
      ASSERT_EQ(waitpid(server_, nullptr, WNOHANG), 0) << "the server did not start";
      std::this_thread::sleep_for(10ms);
    }
  }
  // "running", or how the server ended.
  std::string serverState() {
    int status = 0;
    if (waitpid(server_, &status, WNOHANG) == 0) return "running";
    server_ = 0;
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exited with " + std::to_string(WEXITSTATUS(status));
  }
  // The stream's restart count from the API; -1 when it did not answer.
  int restarts(const std::string& name) {
    const std::string reply = ApiCall("/api/stream/info", R"({"stream_name":")" + name + R"("})").reply();
    std::smatch m;
    static const std::regex count("\"restart_count\":(\\d+)");
    return std::regex_search(reply, m, count) ? std::stoi(m[1]) : -1;
  }
  // SIGTERM: the program's shutdown with lookups still pending; the exit code.
  int stopServer() {
    kill(server_, SIGTERM);
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int home_ = -1;
  bool inNamespace_ = false;
  SilentNameServer names_;
  pid_t server_ = 0;
};

// Keep-alive sources of the three protocols restart again and again while
// their lookups wait, each restart cancelling a lookup of the one before,
// beside source descriptions ("rtsp_stream/info") that end the same way: the
// server keeps running and answering, and shuts down cleanly after.
//
// With the real time-outs (20 s to the first reply, 5 s to the restart) three
// minutes give about seven restarts of each source; the loop below asks for
// more than that, made short.
TEST_F(SilentNameServerTest, SourcesRestartingOnNamesWithoutAnswerLeaveTheServerRunning) {
  constexpr int kRestarts = 150;
  startServer([] {
    // The real waits over 250: a query 5 s, the other answer after one 3 s.
    DnsResolver::options() = {{"timeout:", "0.02"}, {"getaddrinfo-allow-skew:", "0.012"}};
    RtspClient::handshakeTimeout() = 80ms;
    TcpClient::firstReplyTimeout() = 80ms;
    ConnectionLive::restartDelay() = 20ms;
  });
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"http", "http"}, {"rtsp", "rtsp"}, {"ws", "ws"}};
  for (const auto& [name, protocol] : streams)
    ASSERT_EQ(ApiCall("/api/stream/add", streamBody(name, protocol)).status(), 200) << name;
  int fewest = 0;
  for (int round = 0; fewest < kRestarts; ++round) {
    ASSERT_LT(round, 100 * kRestarts) << "the sources do not restart";
    // Three descriptions at once, each answered once its handshake times out.
    std::vector<std::unique_ptr<ApiCall>> infos;
    for (int i = 0; i < 3; ++i)
      infos.push_back(std::make_unique<ApiCall>(
          "/api/rtsp_stream/info", R"({"rtsp_url":"rtsp://cam-info.example:8554/x","protocol":"http"})"));
    for (auto& info : infos) ASSERT_GT(info->status(), 0) << "no answer, server " << serverState() << ", round " << round;
    fewest = kRestarts;
    for (const auto& [name, protocol] : streams) {
      const int n = restarts(name);
      ASSERT_GE(n, 0) << name << ": no answer, server " << serverState() << ", round " << round;
      fewest = std::min(fewest, n);
    }
  }
  // Every lookup went to the silent name server.
  for (const std::string name : {"cam-http.example", "cam-rtsp.example", "cam-ws.example", "cam-info.example"})
    EXPECT_GT(names_.asked(name), 0u) << name;
  ASSERT_EQ(serverState(), "running");
  EXPECT_EQ(stopServer(), 0);
}

// A "ws" source's lookup does not hold the loop: its addition is answered,
// and so is the next API call, while the name server still has its first
// queries (the asker has not given up on any of them: no query came again).
TEST_F(SilentNameServerTest, AWebSocketSourceOnANameWithoutAnswerHoldsNothing) {
  startServer([] {
    DnsResolver::options() = {{"timeout:", "600"}};
    RtspClient::handshakeTimeout() = 600s;
  });
  ASSERT_EQ(ApiCall("/api/stream/add", streamBody("ws", "ws")).status(), 200);
  EXPECT_FALSE(names_.repeated("cam-ws.example"));
  for (int i = 0; i < 5000 && names_.asked("cam-ws.example") == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(names_.asked("cam-ws.example"), 0u);
  // A second source, another API call, while the lookup is waiting.
  ASSERT_EQ(ApiCall("/api/stream/add", streamBody("rtsp", "rtsp")).status(), 200);
  EXPECT_EQ(ApiCall("/api/stream/list", "").status(), 200);
  EXPECT_FALSE(names_.repeated("cam-ws.example"));
  EXPECT_GE(restarts("ws"), 0);
  EXPECT_EQ(stopServer(), 0);
}

// Accepts every connection to address:port at once and counts them.
class CountingListener {
 public:
  CountingListener(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listening = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~CountingListener() { close(fd_); }
  // Connections so far (the backlog taken first).
  size_t accepted() {
    for (int fd; (fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(fd);
      ++count_;
    }
    return count_;
  }
  bool listening = false;

 private:
  int fd_ = -1;
  size_t count_ = 0;
};

// A source on a host name follows the name servers that the configuration
// file names now: a lookup waiting on a name server that never answers goes
// on with the one named instead, and so do the lookups after a file put in
// place by a rename and after one rewritten in place. Each name server answers
// with an address of its own, where the source's connections are counted.
TEST_F(SilentNameServerTest, LookupsFollowTheNameServersTheConfigurationNamesNow) {
  char dir[] = "/tmp/tvresolvXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  // Gone however the test ends.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removeRoot(
      &root, [](const std::string* path) { std::system(("rm -rf '" + *path + "'").c_str()); });
  ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
  const std::string configuration = root + "/etc/resolv.conf";
  const auto replaceConfiguration = [&](const std::string& address) {
    std::ofstream(configuration + ".new") << "nameserver " << address << "\n";
    return rename((configuration + ".new").c_str(), configuration.c_str()) == 0;
  };
  ASSERT_TRUE(replaceConfiguration("127.0.0.6"));
  SilentNameServer silent, first, second;
  ASSERT_TRUE(silent.start("127.0.0.6") && first.start("127.0.0.2") && second.start("127.0.0.3"));
  first.answerWith("127.0.0.4");
  second.answerWith("127.0.0.5");
  CountingListener atFirst("127.0.0.4", 8554), atSecond("127.0.0.5", 8554);
  ASSERT_TRUE(atFirst.listening && atSecond.listening);
  startServer([root] {
    setenv("QUILLVISTA_ROOT", root.c_str(), 1);
    DnsResolver::options() = {{"timeout:", "0.2"}};
    RtspClient::handshakeTimeout() = 300ms;
    TcpClient::firstReplyTimeout() = 300ms;
    ConnectionLive::restartDelay() = 20ms;
  });
  silent.listen();
  first.listen();
  second.listen();
  const auto waitFor = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      if (serverState() != "running") return false;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  ASSERT_EQ(ApiCall("/api/stream/add", R"({"stream_name":"cam","rtsp_url":"rtsp://cam.example:8554/x","keep_alive":true})")
                .status(),
            200);
  ASSERT_TRUE(waitFor([&] { return silent.asked("cam.example") > 0; })) << serverState();

  ASSERT_TRUE(replaceConfiguration("127.0.0.2"));
  EXPECT_TRUE(waitFor([&] { return atFirst.accepted() > 0; })) << "asked: " << first.asked("cam.example");
  EXPECT_EQ(atSecond.accepted(), 0u);

  ASSERT_TRUE(replaceConfiguration("127.0.0.3"));
  EXPECT_TRUE(waitFor([&] { return atSecond.accepted() > 0; })) << "asked: " << second.asked("cam.example");

  // The same size, the same file: only its time of change tells.
  const size_t before = atFirst.accepted();
  {
    std::ofstream inPlace(configuration, std::ios::trunc);
    inPlace << "nameserver 127.0.0.2\n";
  }
  EXPECT_TRUE(waitFor([&] { return atFirst.accepted() > before; }));
  ASSERT_EQ(serverState(), "running");
  EXPECT_EQ(stopServer(), 0);
}

}  // namespace
