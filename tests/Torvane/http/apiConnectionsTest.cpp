// The HTTP API server's connections on real loopback sockets and the
// program's own event loop: the deadline for a whole request, the bound on
// open connections and who gives up a place past it.

#include "http/apiConnections.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "../tcp/loopFixture.h"
#include "requestFramingCases.h"
#include "utils/acceptPause.h"
#include "utils/refusalLog.h"

namespace {

using tcptest::Peer;
using namespace std::chrono_literals;

const char kRequest[] = "GET /x HTTP/1.1\r\nHost: cam\r\n\r\n";

class ApiConnectionsTest : public tcptest::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    saved_ = ApiConnections::limits();
    savedRefusalInterval_ = RefusalLog::interval();
    port_ = tvtest::freePort();
    server_ = evhttp_new(base_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    evconnlistener* listener = evconnlistener_new_bind(base_, nullptr, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                                       -1, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_NE(listener, nullptr);
    evhttp_bind_listener(server_, listener);
    listener_ = listener;
    connections_ = std::make_unique<ApiConnections>(server_);
    evhttp_set_gencb(server_, &ApiConnectionsTest::onRequest, this);
  }
  void cleanup() override {
    if (server_) evhttp_free(server_);
    server_ = nullptr;
    connections_.reset();
    ApiConnections::limits() = saved_;
    RefusalLog::interval() = savedRefusalInterval_;
  }

  static void onRequest(evhttp_request* request, void* arg) {
    auto* self = static_cast<ApiConnectionsTest*>(arg);
    self->connections_->onRequest(request);
    self->uris_.push_back(evhttp_request_get_uri(request));
    self->openAtRequest_.push_back(self->connections_->openCount());
    if (self->holdReplies_) {
      self->held_.push_back(request);
      return;
    }
    reply(request);
  }
  static void reply(evhttp_request* request) {
    evbuffer_add_printf(evhttp_request_get_output_buffer(request), "served");
    evhttp_send_reply(request, 200, "OK", nullptr);
  }

  // Connects one peer and waits until the server holds it.
  std::unique_ptr<Peer> connectOne() {
    const size_t before = connections_->openCount();
    auto peer = std::make_unique<Peer>(port_);
    EXPECT_TRUE(runUntil([&] { return connections_->openCount() > before || peer->ended(); }));
    return peer;
  }
  bool served(Peer& peer) {
    return runUntil([&] { peer.poll(); return peer.received.find("served") != std::string::npos || peer.eof || peer.reset; }) &&
           peer.received.rfind("HTTP/1.1 200 OK", 0) == 0;
  }

  ApiConnections::Limits saved_;
  std::chrono::microseconds savedRefusalInterval_{};
  int port_ = 0;
  evhttp* server_ = nullptr;
  evconnlistener* listener_ = nullptr;
  std::unique_ptr<ApiConnections> connections_;
  bool holdReplies_ = false;
  std::vector<std::string> uris_;  // of the requests that reached their route
  std::vector<size_t> openAtRequest_;  // connections open as each reached it
  std::vector<evhttp_request*> held_;
};

// A head sent a byte at a time re-arms the server's own time-out at every
// byte; the deadline for the whole request ends it. A kept-alive connection
// gets the same time for its next request.
TEST_F(ApiConnectionsTest, RequestsNotWholeByTheDeadlineEndTheirConnection) {
  ApiConnections::limits().requestTime = 400ms;
  Peer slow(port_);
  Peer kept(port_);
  kept.send(kRequest);
  ASSERT_TRUE(served(kept));
  const std::string head = "GET /x HTTP/1.1\r\nHost: cam\r\nX-Slow: ";
  size_t sent = 0;
  const bool ended = runUntil([&] {
    if (sent < head.size()) slow.send(std::string(1, head[sent++]));
    runFor(50ms);
    return slow.ended();
  }, 20s);
  EXPECT_TRUE(ended);
  EXPECT_LT(sent, head.size()) << "the deadline came only after the whole head";
  EXPECT_EQ(slow.received, "");
  EXPECT_TRUE(runUntil([&] { return kept.ended(); }));
  EXPECT_EQ(connections_->openCount(), 0u);
  EXPECT_EQ(countInLog("HttpApi - connection from 127.0.0.1 closed: no whole request within 400 ms"), 2u) << log();
}

// Past the bound a new connection takes the place of the one that has waited
// longest without a request; a client that sends at once is served.
TEST_F(ApiConnectionsTest, TheLongestWaitingGivesItsPlaceToANewClient) {
  ApiConnections::limits().maxOpenConnections = 3;
  ApiConnections::limits().requestTime = 1h;  // only the bound ends a connection here
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connectOne());
  // Served clients stay connected, waiting for their next request after the
  // silent ones.
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<Peer>(port_));
    Peer& client = *clients.back();
    client.send(kRequest);
    EXPECT_TRUE(served(client)) << client.received;
    EXPECT_TRUE(runUntil([&] { return silent[static_cast<size_t>(i)]->ended(); }));
    EXPECT_FALSE(silent[2]->ended());
    EXPECT_LE(connections_->openCount(), 3u);
  }
  EXPECT_TRUE(waitForLog("HttpApi - connection from 127.0.0.1 refused: 3 connections open, 3 waiting for a request"));
}

// Past the bound a connection that has sent part of its head keeps its place
// though it has waited longest, and the address holding most places gives one
// up before a client of another address.
TEST_F(ApiConnectionsTest, ConnectionsThatSentNothingFromTheBusiestAddressGiveTheirPlacesFirst) {
  ApiConnections::limits().maxOpenConnections = 3;
  ApiConnections::limits().requestTime = 1h;
  const auto connectFrom = [&](const char* from) {
    const size_t before = connections_->openCount();
    auto peer = std::make_unique<Peer>(port_, from);
    EXPECT_TRUE(runUntil([&] { return connections_->openCount() > before || peer->ended(); }));
    return peer;
  };
  auto partial = connectFrom("127.0.0.1");
  partial->send("GET /x HTTP/1.1\r\nHo");
  auto other = connectFrom("127.0.0.2");
  auto silent = connectFrom("127.0.0.1");
  std::vector<std::unique_ptr<Peer>> newer;
  for (int i = 0; i < 4; ++i) {
    newer.push_back(std::make_unique<Peer>(port_));
    Peer& gives = i == 0 ? *silent : *newer[static_cast<size_t>(i) - 1];
    EXPECT_TRUE(runUntil([&] { return gives.ended(); })) << i;
    EXPECT_FALSE(partial->ended()) << i;
    EXPECT_FALSE(other->ended()) << i;
  }
  partial->send("st: cam\r\n\r\n");
  EXPECT_TRUE(served(*partial)) << partial->received;
  other->send(kRequest);
  EXPECT_TRUE(served(*other)) << other->received;
}

// A client reconnecting as fast as it can keeps the accept queue full: the
// listener takes a few connections at a time, and the requests of those it
// took are read before it takes the rest.
TEST_F(ApiConnectionsTest, AFullAcceptQueueIsTakenInTurnsWithReadingRequests) {
  ApiConnections::limits().maxOpenConnections = 1000;  // the descriptor limit may bound it lower
  ApiConnections::limits().requestTime = 1h;
  AcceptPause pause(listener_, "HttpApi");
  connections_ = std::make_unique<ApiConnections>(server_, &pause);
  Peer client(port_, "127.0.0.2");
  client.send(kRequest);
  std::vector<std::unique_ptr<Peer>> queued;
  // Within the listener's backlog (128): the peers connect at once.
  for (int i = 0; i < 100; ++i) queued.push_back(std::make_unique<Peer>(port_));
  EXPECT_TRUE(served(client)) << client.received;
  ASSERT_EQ(openAtRequest_.size(), 1u);
  EXPECT_LE(openAtRequest_[0], static_cast<size_t>(AcceptPause::kAcceptsPerPass));
  EXPECT_TRUE(runUntil([&] { return connections_->openCount() >= std::min<size_t>(101, ApiConnections::bound()); }));
  cleanup();  // the server and its connections go before the pause they tell
}

// With every place serving a request, the new connection is the one refused;
// places come back as replies go out.
TEST_F(ApiConnectionsTest, WhenEveryConnectionServesTheNewOneIsRefused) {
  ApiConnections::limits().maxOpenConnections = 2;
  ApiConnections::limits().requestTime = 1h;
  holdReplies_ = true;
  Peer a(port_), b(port_);
  a.send(kRequest);
  b.send(kRequest);
  ASSERT_TRUE(runUntil([&] { return held_.size() == 2; }));
  Peer refused(port_);
  ASSERT_TRUE(runUntil([&] { return refused.ended(); }));
  EXPECT_EQ(refused.received, "");
  EXPECT_TRUE(waitForLog("HttpApi - connection from 127.0.0.1 refused: 2 connections open, 0 waiting for a request"));
  holdReplies_ = false;
  for (evhttp_request* r : held_) reply(r);
  held_.clear();
  Peer later(port_);
  later.send(kRequest);
  EXPECT_TRUE(served(later));
  EXPECT_TRUE(served(a));
}

// Churn at the bound: each round a client takes the one place of another
// that waits (a refusal), then leaves, so the count dips below the bound
// before the next. The first refusal is a warning at once, the others are
// counted in one warning line per interval (each at debug level on its own),
// and a refusal after a quiet interval is again a warning at once.
TEST_F(ApiConnectionsTest, RefusalsUnderChurnAreLoggedOnceThenCountedPerInterval) {
  ApiConnections::limits().maxOpenConnections = 1;
  ApiConnections::limits().requestTime = 1h;
  RefusalLog::interval() = 300ms;
  const auto round = [&] {
    Peer waiting(port_);
    if (!runUntil([&] { return connections_->openCount() == 1; })) return false;
    Peer newer(port_);
    if (!runUntil([&] { return waiting.ended(); })) return false;
    newer.closeNow();
    return runUntil([&] { return connections_->openCount() == 0; });
  };
  const std::string refusal = "HttpApi - connection from 127.0.0.1 refused";
  constexpr size_t kRounds = 30;
  const auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kRounds; ++i) ASSERT_TRUE(round()) << i;
  const auto took = std::chrono::steady_clock::now() - began;
  // The last count, then an interval without refusals, which ends the run.
  ASSERT_TRUE(runUntil([&] { return tcptest::refusalLines(log(), refusal, "HttpApi", "300 ms").counted == kRounds - 1; }))
      << log();
  runPast(RefusalLog::interval());
  const tcptest::RefusalLines lines = tcptest::refusalLines(log(), refusal, "HttpApi", "300 ms");
  EXPECT_EQ(lines.warnings, 1u) << log();
  EXPECT_EQ(lines.debugs, kRounds - 1);
  EXPECT_EQ(lines.counted, kRounds - 1);
  EXPECT_LE(lines.countLines, size_t(took / RefusalLog::interval()) + 1);
  ASSERT_TRUE(round());
  EXPECT_EQ(tcptest::refusalLines(log(), refusal, "HttpApi", "300 ms").warnings, 2u);
}

// The table of raw requests on real connections: each is served or answered
// with its refusal at once (the deadline is far: a body declared above the
// bound is not waited for), and the request sent behind a refused one never
// reaches a route.
TEST_F(ApiConnectionsTest, RequestsAreFramedStrictlyAndARefusedOneHidesNothing) {
  ApiConnections::limits().requestTime = 1h;
  for (const FramingCase& c : framingCases()) {
    SCOPED_TRACE(c.name);
    uris_.clear();
    Peer peer(port_);
    if (c.status == 200) {
      peer.send(c.request);
      EXPECT_TRUE(served(peer)) << peer.received;
      EXPECT_EQ(uris_, std::vector<std::string>{"/x"});
      continue;
    }
    peer.send(c.request + kHiddenRequest);
    ASSERT_TRUE(runUntil([&] { return peer.ended(); })) << peer.received;
    EXPECT_EQ(peer.received.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << peer.received;
    EXPECT_NE(peer.received.find("{\"status\": " + std::to_string(c.status) + ", \"message\": "), std::string::npos)
        << peer.received;
    EXPECT_NE(peer.received.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(uris_.empty()) << uris_.front();
    EXPECT_TRUE(peer.eof) << "reset before the reply was read";
  }
  EXPECT_TRUE(runUntil([&] { return connections_->openCount() == 0; }));
}

// A refused request sent behind one that is served, on the same connection:
// the first is answered, the second refused, and what follows it never runs.
TEST_F(ApiConnectionsTest, ARefusedRequestBehindAServedOneIsAnsweredAndHidesNothing) {
  ApiConnections::limits().requestTime = 1h;
  Peer peer(port_);
  peer.send(std::string(kRequest) + "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 41\r\n\r\nhello" +
            kHiddenRequest);
  ASSERT_TRUE(runUntil([&] { return peer.ended(); })) << peer.received;
  EXPECT_EQ(peer.received.rfind("HTTP/1.1 200", 0), 0u) << peer.received;
  EXPECT_NE(peer.received.find("HTTP/1.1 400 "), std::string::npos) << peer.received;
  EXPECT_EQ(uris_, std::vector<std::string>{"/x"});
}

// The deadline covers the head; a body gets the time its declared length
// needs at the slowest rate allowed, so a large body on a slow link is read
// whole while one that stops coming still ends.
TEST_F(ApiConnectionsTest, ABodyThatKeepsComingGetsTheTimeItsLengthNeeds) {
  ApiConnections::limits().requestTime = 300ms;
  ApiConnections::limits().minBodyBytesPerSecond = 8 * 1024;  // 64 KiB: 8.3 s in all
  const std::string body(64 * 1024, 'b');
  Peer slow(port_);
  slow.send("POST /x HTTP/1.1\r\nHost: cam\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // Sixteen pieces over about a second, far past the head's 300 ms.
  for (size_t at = 0; at < body.size(); at += 4096) {
    runFor(60ms);
    slow.send(body.substr(at, 4096));
  }
  EXPECT_TRUE(served(slow)) << slow.received;

  ApiConnections::limits().minBodyBytesPerSecond = 64 * 1024;  // 64 KiB: 1.3 s in all
  Peer stops(port_);
  stops.send("POST /x HTTP/1.1\r\nHost: cam\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\nb");
  ASSERT_TRUE(runUntil([&] { return stops.ended(); }));
  EXPECT_EQ(stops.received, "");
  EXPECT_TRUE(waitForLog("HttpApi - connection from 127.0.0.1 closed: no whole request within 1300 ms")) << log();
}

TEST_F(ApiConnectionsTest, BoundStaysAQuarterOfTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const size_t bound = ApiConnections::bound();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(bound, 50u);
  EXPECT_EQ(ApiConnections::bound(), std::min<size_t>(256, saved.rlim_cur / 4));
}

}  // namespace
