#pragma once

// A real libevent loop on the test thread and plain non-blocking loopback
// sockets as peers: the server code runs exactly as in the program, and the
// test pumps the loop while it waits for a condition.

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "serverContext.h"
#include "../../support/mediaServerProcess.h"
#include "tcp/dnsResolver.h"
#include "tcp/serverConnections.h"
#include "utils/serverLogger.h"

namespace tcptest {

using namespace std::chrono_literals;

using tvtest::freePort;

// Runs the loop until a timer of `span` armed now has fired. libevent fires
// expired timers in the order of their deadlines, so every timer of the
// program armed before with at most this span has fired by then, however
// long a busy host held the loop: "nothing happened" is then a result.
inline void runPast(event_base* base, std::chrono::microseconds span) {
  bool fired = false;
  event* marker = evtimer_new(base, [](evutil_socket_t, short, void* flag) { *static_cast<bool*>(flag) = true; },
                              &fired);
  const timeval tv{static_cast<time_t>(span.count() / 1000000), static_cast<suseconds_t>(span.count() % 1000000)};
  evtimer_add(marker, &tv);
  while (!fired) event_base_loop(base, EVLOOP_ONCE);
  event_free(marker);
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    getServerContext().eventBase = base_;
    // A ticker so that one loop pass never blocks for long.
    ticker_ = event_new(base_, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval tv{0, 5000};
    event_add(ticker_, &tv);
    char path[] = "/tmp/tvtcplogXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    logPath_ = path;
    ServerLogger::setLevel("debug");
    ServerLogger::setTimestamps(false);
    ServerLogger::setLogFilePath(logPath_);
  }
  void TearDown() override {
    releaseServerConnections();
    ServerLogger::setLogFilePath("");
    ServerLogger::setLevel("info");
    event_free(ticker_);
    // Timers and sockets of objects the test still holds are freed before the base.
    cleanup();
    DnsResolver::release();
    event_base_free(base_);
    getServerContext().eventBase = nullptr;
    std::remove(logPath_.c_str());
  }
  virtual void cleanup() {}

  // Runs the loop until cond() holds or the limit passes; returns cond().
  bool runUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      event_base_loop(base_, EVLOOP_ONCE);
    }
    return true;
  }
  void runFor(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }
  void runPast(std::chrono::microseconds span) { tcptest::runPast(base_, span); }
  // How often `text` is in the log so far.
  size_t logCount(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t countInLog(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return runUntil([&] { return log().find(text) != std::string::npos; }, limit);
  }

  event_base* base_ = nullptr;
  event* ticker_ = nullptr;
  std::string logPath_;
};

// The refusal lines of a log: `refusal` at warning and at debug level, and the
// counts "<name> - N more connection(s) refused in the last <span>".
struct RefusalLines {
  size_t warnings = 0;
  size_t debugs = 0;
  size_t countLines = 0;
  size_t counted = 0;  // the sum of their N
};
inline RefusalLines refusalLines(const std::string& log, const std::string& refusal, const std::string& name,
                                 const std::string& span) {
  RefusalLines lines;
  std::istringstream in(log);
  const std::string count = name + " - ";
  const std::string countEnd = " refused in the last " + span;
  for (std::string line; std::getline(in, line);) {
    if (line.find(refusal) != std::string::npos) {
      lines.warnings += line.find("[ WARN  ] ") != std::string::npos ? 1 : 0;
      lines.debugs += line.find("[ DEBUG ] ") != std::string::npos ? 1 : 0;
    }
    const size_t at = line.find(count);
    if (at == std::string::npos || line.find(countEnd) == std::string::npos ||
        line.find("[ WARN  ] ") == std::string::npos)
      continue;
    const char* digits = line.c_str() + at + count.size();
    if (!std::isdigit(static_cast<unsigned char>(*digits))) continue;
    ++lines.countLines;
    lines.counted += std::strtoull(digits, nullptr, 10);
  }
  return lines;
}

// The client side of one loopback connection, non-blocking, driven from the
// test thread between loop passes.
class Peer {
 public:
  Peer() = default;
  explicit Peer(int port, const char* from = nullptr) { connectTo(port, from); }
  ~Peer() { closeNow(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // from: the loopback address the connection comes from (127.0.0.1 when empty).
  bool connectTo(int port, const char* from = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Before the connect: the window it offers follows from it.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback connects complete in the kernel, before the server accepts.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ok;
  }
  // Sends what the socket takes now; the rest stays in `pending`.
  void send(const std::string& bytes) {
    pending += bytes;
    flush();
  }
  bool flush() {
    while (!pending.empty()) {
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      pending.erase(0, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what is there; sets `eof` on an orderly end, `reset` on an error.
  void poll() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) reset = true;
      return;
    }
  }
  bool ended() {
    poll();
    return eof || reset;
  }
  void closeNow() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // An abortive close: the server sees a reset.
  void abort() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeNow();
  }

  int fd = -1;
  int receiveBuffer = 0;  // bytes (SO_RCVBUF) set before connecting; the system's when 0
  std::string pending;
  std::string received;
  bool eof = false;
  bool reset = false;
};

}  // namespace tcptest
