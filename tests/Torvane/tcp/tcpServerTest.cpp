// The TCP server and its connections on real loopback sockets, with the
// program's own event loop: accept, detection, hand-over, writing, the end of
// the output and the time-outs.

#include <event2/util.h>
#include <gtest/gtest-spi.h>
#include <sys/ioctl.h>

#include "../../support/scopedValue.h"
#include "../communication/rtpPackets.h"
#include "communication/metadataError.h"
#include "loopFixture.h"
#include "tcp/tcpServer.h"
#include "tcp/tcpServerConnection.h"
#include "testHandler.h"
#include "utils/refusalLog.h"

namespace tcptest {
namespace {

const char kPrefix[] = "tcpServerConnection(127.0.0.1";

class TcpServerTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    savedTimes_ = TcpServerConnection::times();
    savedLimits_ = TcpServer::limits();
    savedRefusalInterval_ = RefusalLog::interval();
    for (int k = 0; k < kProtocolKindCount; ++k)
      savedFactories_[k] = protocolHandlerFactory(static_cast<ProtocolKind>(k));
    TestHandler::made().clear();
    port_ = freePort();
    server_ = std::make_unique<TcpServer>("127.0.0.1", port_);
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    server_.reset();
    for (int k = 0; k < kProtocolKindCount; ++k)
      setProtocolHandlerFactory(static_cast<ProtocolKind>(k), savedFactories_[k]);
    TcpServerConnection::times() = savedTimes_;
    TcpServer::limits() = savedLimits_;
    RefusalLog::interval() = savedRefusalInterval_;
    LoopTest::TearDown();
  }

  void handAllTo(ProtocolHandlerFactory f) {
    for (int k = 0; k < kProtocolKindCount; ++k) setProtocolHandlerFactory(static_cast<ProtocolKind>(k), f);
  }
  // The one connection in the registry, whatever its class.
  std::shared_ptr<CommunicatorBase> onlyEntry() {
    return serverConnections.size() == 1 ? serverConnections.begin()->second : nullptr;
  }
  // Connects, sends an RTSP request and returns the handler that took it.
  std::shared_ptr<TestHandler> handedOver(Peer& peer,
                                          const std::string& request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n") {
    handAllTo(&TestHandler::factory);
    const size_t before = TestHandler::made().size();
    peer.connectTo(port_);
    peer.send(request);
    if (!runUntil([&] { return TestHandler::made().size() > before; })) return nullptr;
    return TestHandler::made().back().lock();
  }
  // Runs the loop until the server has taken every byte the peer sent out of
  // its socket, then one pass more for the deferred read callback: whatever
  // the server does with those bytes is done by then, however slow the host.
  bool runUntilServerRead(const Peer& peer) {
    int accepted = -1;
    const bool found = runUntil([&] { return (accepted = serverEnd(peer)) >= 0; });
    const auto queued = [](int fd, unsigned long request) {
      int n = -1;
      return ioctl(fd, request, &n) == 0 ? n : -1;
    };
    if (!found || !runUntil([&] { return queued(peer.fd, TIOCOUTQ) == 0 && queued(accepted, FIONREAD) == 0; }))
      return false;
    runPast(std::chrono::microseconds(1));
    return true;
  }
  // The server's end of the peer's connection (its peer is the peer's own
  // address), or -1 while not accepted.
  static int serverEnd(const Peer& peer) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    getsockname(peer.fd, reinterpret_cast<sockaddr*>(&own), &length);
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_in other{};
      socklen_t l = sizeof other;
      if (fd != peer.fd && getpeername(fd, reinterpret_cast<sockaddr*>(&other), &l) == 0 &&
          other.sin_port == own.sin_port && other.sin_addr.s_addr == own.sin_addr.s_addr)
        return fd;
    }
    return -1;
  }
  // Small socket buffers on both ends, as on a slow link: the server's socket
  // takes bytes a few KiB at a time as the peer reads them, not in bites of
  // the megabytes loopback's buffers grow to.
  std::shared_ptr<TestHandler> handedOverNarrow(Peer& peer, int bytes) {
    peer.receiveBuffer = bytes;
    auto handler = handedOver(peer);
    setsockopt(serverEnd(peer), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return handler;
  }
  std::shared_ptr<TcpServerConnection> transportOf(const std::shared_ptr<TestHandler>& h) {
    return h && !h->held.empty() ? std::dynamic_pointer_cast<TcpServerConnection>(h->held[0]) : nullptr;
  }

  int port_ = 0;
  std::unique_ptr<TcpServer> server_;
  TcpServerConnection::Times savedTimes_;
  TcpServer::Limits savedLimits_;
  std::chrono::microseconds savedRefusalInterval_{};
  ProtocolHandlerFactory savedFactories_[kProtocolKindCount] = {};
};

TEST_F(TcpServerTest, EveryAcceptedSocketIsOwnedByTheRegistryWhileDetecting) {
  Peer a(port_), b(port_);
  ASSERT_TRUE(runUntil([] { return serverConnections.size() == 2; }));
  std::vector<uint64_t> ids;
  for (const auto& [id, connection] : serverConnections) {
    auto tcp = std::dynamic_pointer_cast<TcpServerConnection>(connection);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->getId().id, id);
    EXPECT_EQ(tcp->getId().kind, CommunicatorKind::TcpServerConnection);
    EXPECT_TRUE(tcp->isDetecting());
    EXPECT_EQ(tcp->getAddress(), "127.0.0.1");
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(log().find("TcpServer - new tcp connection from: 127.0.0.1"), std::string::npos);
}

// Past the limits a socket that has sent no request yet gives its place to
// the new one, the one that has waited longest first; a new socket is closed
// at once only when every open connection is serving. Room comes back when
// connections close.
TEST_F(TcpServerTest, ConnectionsBeyondTheLimitsTakeThePlacesOfTheLongestIdle) {
  TcpServer::limits().maxDetectingConnections = 3;
  TcpServer::limits().maxOpenConnections = 4;
  TcpServerConnection::times().detection = std::chrono::hours(1);  // only the limits end a connection here
  handAllTo(&TestHandler::factory);
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  std::vector<std::unique_ptr<Peer>> peers;
  // Each accepted before the next connects, so that their order is known.
  const auto connectOne = [&] {
    const size_t accepted = countInLog("TcpServer - new tcp connection from: 127.0.0.1");
    peers.push_back(std::make_unique<Peer>(port_));
    return runUntil([&] { return countInLog("TcpServer - new tcp connection from: 127.0.0.1") > accepted; });
  };
  const auto ended = [&] {
    std::string e;
    for (auto& p : peers) e += p->ended() ? '1' : '0';
    return e;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(connectOne());
  ASSERT_TRUE(runUntil([&] { return ended() == "11000"; })) << ended();
  EXPECT_EQ(TcpServerConnection::detectingCount(), 3u);
  EXPECT_TRUE(waitForLog("TcpServer - connection from 127.0.0.1 refused: 3 connections open, 3 before their first request"));
  EXPECT_NE(log().find(std::string(kPrefix) + ") - connection refused: its place went to a newer client"),
            std::string::npos);

  // The open limit (4) too: peer 2 serves, 5 connects (4 open), 6 takes the
  // place of 3, the longest idle.
  const auto handed = [&](size_t n) { return runUntil([&] { return TestHandler::made().size() == n; }); };
  peers[2]->send(request);
  ASSERT_TRUE(handed(1));
  ASSERT_TRUE(connectOne());
  ASSERT_TRUE(connectOne());
  ASSERT_TRUE(runUntil([&] { return ended() == "1101000"; })) << ended();
  // Every open connection serving: the new socket is the one refused.
  for (int i : {4, 5, 6}) peers[i]->send(request);
  ASSERT_TRUE(handed(4));
  EXPECT_EQ(TcpServerConnection::detectingCount(), 0u);
  peers.push_back(std::make_unique<Peer>(port_));
  ASSERT_TRUE(runUntil([&] { return ended() == "11010001"; })) << ended();
  EXPECT_TRUE(waitForLog("TcpServer - connection from 127.0.0.1 refused: 4 connections open, 0 before their first request"));
  // Closing gives the places back.
  for (int i : {2, 4}) peers[i]->closeNow();
  ASSERT_TRUE(runUntil([] { return TcpServerConnection::openCount() == 2; }));
  Peer later(port_);
  ASSERT_TRUE(runUntil([&] { return TcpServerConnection::detectingCount() == 1; }));
  EXPECT_FALSE(later.ended());
}

// Sockets from one address that reconnect as soon as they are closed do not
// shut out a client from another: the address holding most places gives one
// up, even when the other's socket is the oldest.
TEST_F(TcpServerTest, TheAddressHoldingMostPlacesGivesOneUp) {
  TcpServer::limits().maxDetectingConnections = 3;
  TcpServerConnection::times().detection = std::chrono::hours(1);
  Peer first(port_);
  ASSERT_TRUE(runUntil([] { return TcpServerConnection::detectingCount() == 1; }));
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<Peer>(port_, "127.0.0.2"));
    ASSERT_TRUE(runUntil([&] { return i < 2 ? TcpServerConnection::detectingCount() == size_t(i) + 2
                                            : flood[size_t(i) - 2]->ended(); }));
  }
  EXPECT_FALSE(first.ended());
  EXPECT_EQ(TcpServerConnection::detectingCount(), 3u);
  EXPECT_TRUE(waitForLog("TcpServer - connection from 127.0.0.2 refused: 3 connections open, 3 before their first request"));
}

// Churn at the limit: each round a new socket takes the one place of a silent
// one (a refusal), then leaves, so the count dips below the limit before the
// next. The first refusal is a warning at once, the others are counted in one
// warning line per interval (each at debug level on its own), and a refusal
// after a quiet interval is again a warning at once.
TEST_F(TcpServerTest, RefusalsUnderChurnAreLoggedOnceThenCountedPerInterval) {
  TcpServer::limits().maxDetectingConnections = 1;
  TcpServerConnection::times().detection = std::chrono::hours(1);
  RefusalLog::interval() = 300ms;
  const auto round = [&] {
    Peer waiting(port_);
    if (!runUntil([] { return TcpServerConnection::detectingCount() == 1; })) return false;
    Peer newer(port_);
    if (!runUntil([&] { return waiting.ended(); })) return false;
    newer.closeNow();
    return runUntil([] { return TcpServerConnection::openCount() == 0; });
  };
  const std::string refusal = "TcpServer - connection from 127.0.0.1 refused";
  constexpr size_t kRounds = 30;
  const auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kRounds; ++i) ASSERT_TRUE(round()) << i;
  const auto took = std::chrono::steady_clock::now() - began;
  // The last count, then an interval without refusals, which ends the run.
  ASSERT_TRUE(runUntil([&] { return refusalLines(log(), refusal, "TcpServer", "300 ms").counted == kRounds - 1; }))
      << log();
  runPast(RefusalLog::interval());
  const RefusalLines lines = refusalLines(log(), refusal, "TcpServer", "300 ms");
  EXPECT_EQ(lines.warnings, 1u) << log();
  EXPECT_EQ(lines.debugs, kRounds - 1);
  EXPECT_EQ(lines.counted, kRounds - 1);
  EXPECT_LE(lines.countLines, size_t(took / RefusalLog::interval()) + 1);
  ASSERT_TRUE(round());
  EXPECT_EQ(refusalLines(log(), refusal, "TcpServer", "300 ms").warnings, 2u);
}

TEST_F(TcpServerTest, StartFailsOnAddressesItCannotUse) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string address;
    int32_t port;
    std::string line;
  } cases[] = {
      {"::1", port_, "TcpServer (::1:" + p + ") - get socket address error"},
      {"127.0.0.1", 0, "TcpServer (127.0.0.1:0) - get socket address error"},
      {"127.0.0.1", 65536, "TcpServer (127.0.0.1:65536) - get socket address error"},
      {"127.0.0.1", -1, "TcpServer (127.0.0.1:4294967295) - get socket address error"},
      {"localhost", port_, "TcpServer (localhost:" + p + ") - get socket address error"},
      {"127.0.0.1", port_, "TcpServer (127.0.0.1:" + p + ") - bind socket error"},
  };
  for (const auto& c : cases) {
    TcpServer second(c.address, c.port);
    EXPECT_FALSE(second.start()) << c.line;
    EXPECT_NE(log().find("[ ERROR ] " + c.line), std::string::npos) << c.line;
  }
}

TEST_F(TcpServerTest, PeerClosingBeforeSendingEndsWithEof) {
  Peer peer(port_);
  ASSERT_TRUE(runUntil([] { return serverConnections.size() == 1; }));
  peer.closeNow();
  ASSERT_TRUE(runUntil([] { return serverConnections.empty(); }));
  EXPECT_NE(log().find(std::string("[ DEBUG ] ") + kPrefix + ") - EOF"), std::string::npos);
}

TEST_F(TcpServerTest, SilentPeerIsClosedAtTheDetectionTimeout) {
  TcpServerConnection::times().detection = std::chrono::milliseconds(300);
  Peer peer(port_);
  ASSERT_TRUE(runUntil([&] { return peer.ended(); }));
  EXPECT_TRUE(peer.eof);
  EXPECT_TRUE(peer.received.empty());
  EXPECT_TRUE(serverConnections.empty());
  EXPECT_NE(log().find(std::string(kPrefix) + ") - connection timeout"), std::string::npos);
}

TEST_F(TcpServerTest, UnknownRequestIsClosedWithoutAnswerAndLoggedByItsRequestLine) {
  Peer peer(port_);
  peer.send("GET /index.html HTTP/1.1\r\nCookie: session=s3cr3t\r\n"
            "Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return peer.ended(); }));
  EXPECT_TRUE(peer.received.empty());
  EXPECT_TRUE(serverConnections.empty());
  const std::string text = log();
  EXPECT_NE(text.find(std::string(kPrefix) + ") - unknown protocol: GET /index.html HTTP/1.1\n"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("dXNlcjpwYXNz"), std::string::npos);
}

// Until a protocol's handler is part of the build, its requests are refused
// exactly like unknown ones.
TEST_F(TcpServerTest, ProtocolsWithoutHandlerAreRefused) {
  handAllTo(nullptr);
  struct Case {
    std::string request, reason;
  } cases[] = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", ") - unknown protocol: OPTIONS * RTSP/1.0"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: rtp\r\n\r\n",
       ") - unknown websocket protocol: rtp"},
      {"GET /t HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
       ") - unknown protocol: GET /t HTTP/1.0"},
  };
  for (const auto& c : cases) {
    Peer peer(port_);
    peer.send(c.request);
    ASSERT_TRUE(runUntil([&] { return peer.ended(); })) << c.reason;
    EXPECT_TRUE(peer.received.empty());
    EXPECT_TRUE(runUntil([] { return serverConnections.empty(); }));
    EXPECT_NE(log().find(kPrefix + c.reason + "\n"), std::string::npos) << c.reason;
  }
}

TEST_F(TcpServerTest, FirstRequestIsBoundedAtOneMebibyte) {
  Peer kept(port_);
  kept.send(std::string(kMaxDetectionBytes, 'a'));
  ASSERT_TRUE(runUntil([&] { return kept.flush(); }));
  ASSERT_TRUE(runUntilServerRead(kept));
  EXPECT_FALSE(kept.ended());
  EXPECT_EQ(serverConnections.size(), 1u);
  kept.send("a");
  ASSERT_TRUE(runUntil([&] { kept.flush(); return kept.ended(); }));
  EXPECT_TRUE(serverConnections.empty());
  EXPECT_NE(log().find(std::string(kPrefix) + ") - invalid input found: connection closed"),
            std::string::npos);
}

TEST_F(TcpServerTest, HeadSplitInsideTheBlankLineIsHandedOverAsOneMessage) {
  handAllTo(&TestHandler::factory);
  Peer peer(port_);
  peer.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r");
  ASSERT_TRUE(runUntilServerRead(peer));
  EXPECT_TRUE(TestHandler::made().empty());
  peer.send("\n");
  ASSERT_TRUE(runUntil([] { return !TestHandler::made().empty(); }));
  auto handler = TestHandler::made()[0].lock();
  ASSERT_NE(handler, nullptr);
  ASSERT_EQ(handler->messages.size(), 1u);
  EXPECT_EQ(handler->messages[0], "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");

  // The registry now owns the handler; the handler holds the transport.
  auto transport = transportOf(handler);
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->isDetecting());
  EXPECT_EQ(serverConnections.size(), 1u);
  EXPECT_EQ(serverConnections.count(handler->getId().id), 1u);
  EXPECT_EQ(transport->getSource(), handler);
  EXPECT_EQ(transport->getListenerCount(), 1u);

  // Later reads go up one message per read.
  for (const std::string chunk : {"GET_PARAMETER", "x", "more bytes"}) {
    const size_t n = handler->messages.size();
    peer.send(chunk);
    ASSERT_TRUE(runUntil([&] { return handler->messages.size() == n + 1; }));
    EXPECT_EQ(handler->messages.back(), chunk);
  }
}

TEST_F(TcpServerTest, BytesBehindTheHeadTravelWithIt) {
  Peer peer;
  auto handler = handedOver(peer, "OPTIONS * RTSP/1.0\r\n\r\nDESCRIBE rtsp://a RTSP/1.0\r\n");
  ASSERT_NE(handler, nullptr);
  ASSERT_EQ(handler->messages.size(), 1u);
  EXPECT_EQ(handler->messages[0], "OPTIONS * RTSP/1.0\r\n\r\nDESCRIBE rtsp://a RTSP/1.0\r\n");
  EXPECT_TRUE(transportOf(handler)->hasGracefulShutdown());
}

TEST_F(TcpServerTest, HandlerOutputIsWrittenAndEveryDrainReported) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  // Past the socket's first write event and the connection's short timers.
  runPast(TcpServerConnection::kMaxHoldTime + TcpServerConnection::times().drainPoll);
  EXPECT_EQ(handler->count(EventCode::OutputDrained), 0u);  // nothing written yet

  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    handler->send(reply);
    EXPECT_TRUE(*handler->lastShared);
    expected += reply;
    ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::OutputDrained) == size_t(i); }));
    const auto* drained = handler->first(EventCode::OutputDrained);
    EXPECT_EQ(drained->text, "");
    EXPECT_EQ(drained->data, nullptr);
  }
  ASSERT_TRUE(runUntil([&] { peer.poll(); return peer.received.size() == expected.size(); }));
  EXPECT_EQ(peer.received, expected);

  // Media goes out as the whole interleaved frame.
  rtptest::Source source;
  auto packet = source.video(9000, rtptest::kIdr);
  ASSERT_NE(packet, nullptr);
  handler->sendMessageToSinks(*packet);
  EXPECT_TRUE(*packet->attributes.shared);
  const std::string frame(reinterpret_cast<const char*>(packet->message->getData()),
                          packet->message->getSize());
  ASSERT_TRUE(runUntil([&] { peer.poll(); return peer.received.size() == expected.size() + frame.size(); }));
  EXPECT_EQ(peer.received.substr(expected.size()), frame);
  // Written straight to the socket, and still reported as drained.
  ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::OutputDrained) == 4u; }));
}

TEST_F(TcpServerTest, EndOfStreamIsWrittenThenHalfClosedThenDrained) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  handler->send("last words", true);
  handler->send("too late");
  rtptest::Source source;
  handler->sendMessageToSinks(*source.video(1, rtptest::kIdr));
  EXPECT_TRUE(transportOf(handler)->isClosing());

  // The peer sees the data, then the end of the stream, and keeps its socket open.
  ASSERT_TRUE(runUntil([&] { return peer.ended(); }));
  EXPECT_TRUE(peer.eof);
  EXPECT_EQ(peer.received, "last words");
  // Everything acknowledged, nothing more sent: the connection closes.
  ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::ConnectionClosed) == 1; }));
  EXPECT_EQ(handler->first(EventCode::ConnectionClosed)->text,
            std::string(kPrefix) + ") - connection shutdown");
  EXPECT_TRUE(serverConnections.empty());
  handler->held.clear();  // the handler's owner let go; the socket closes
  runPast(TcpServerConnection::times().drainPoll);  // a drain poll still armed would have come
  EXPECT_EQ(handler->count(EventCode::ConnectionClosed), 1u);
}

TEST_F(TcpServerTest, EndOfStreamContainerIsNotWritten) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  rtptest::Source source;
  auto last = source.video(1, rtptest::kIdr);
  last->attributes.endOfStream = true;
  handler->sendMessageToSinks(*last);
  EXPECT_TRUE(*last->attributes.shared);
  ASSERT_TRUE(runUntil([&] { return peer.ended(); }));
  EXPECT_TRUE(peer.received.empty());
}

// WebSocket "rtp" streams are not half-closed at their end, but their socket
// still closes once the peer has taken everything, not at the last-resort
// timer (an MP4 output that has sent its end is done).
TEST_F(TcpServerTest, WithoutGracefulShutdownTheSocketClosesOnceEverythingIsWritten) {
  TcpServerConnection::times().shutdown = std::chrono::seconds(30);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Protocol: rtp\r\n\r\n";
  Peer staying;
  auto b = handedOver(staying, upgrade);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(transportOf(b)->hasGracefulShutdown());
  const std::string last(256 * 1024, 'y');
  b->send(last, true);
  // The peer, which never closes, gets every byte, then the end, long before
  // the last-resort timer.
  ASSERT_TRUE(runUntil([&] { staying.poll(); return b->count(EventCode::ConnectionClosed) == 1; },
                       std::chrono::seconds(20)));
  EXPECT_EQ(b->first(EventCode::ConnectionClosed)->text, std::string(kPrefix) + ") - connection shutdown");
  EXPECT_EQ(staying.received, last);
  b->held.clear();  // the handler's owner let go; the socket closes
  ASSERT_TRUE(runUntil([&] { return staying.ended(); }));
}

TEST_F(TcpServerTest, LastResortTimerIsTwoMinutes) {
  EXPECT_EQ(TcpServerConnection::Times().shutdown, std::chrono::seconds(120));
  EXPECT_EQ(TcpServerConnection::Times().detection, std::chrono::seconds(5));
  EXPECT_EQ(TcpServerConnection::Times().drainPoll, std::chrono::milliseconds(50));
}

TEST_F(TcpServerTest, ResetByThePeerIsACommunicationError) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  peer.abort();
  ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::ConnectionClosed) == 1; }));
  EXPECT_EQ(handler->first(EventCode::ConnectionClosed)->text,
            std::string(kPrefix) + ") - communication error: " + evutil_socket_error_to_string(ECONNRESET));
  EXPECT_TRUE(serverConnections.empty());
}

TEST_F(TcpServerTest, HandlerLeavingFirstClosesTheSocket) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  std::weak_ptr<TcpServerConnection> transport = transportOf(handler);
  serverConnections.erase(handler->getId().id);
  handler.reset();
  EXPECT_TRUE(transport.expired());
  ASSERT_TRUE(runUntil([&] { return peer.ended(); }));
}

// A peer that stops reading cannot make the server queue without bound: past
// the high-water mark whole messages are dropped (never cut), the handler is
// told once, and writing resumes after the output has drained.
TEST_F(TcpServerTest, OutputBeyondTheHighWaterMarkIsDroppedWholeAndReported) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  auto transport = transportOf(handler);
  const size_t chunk = 64 * 1024;
  int accepted = 0;
  for (int i = 0; i < 160; ++i) {
    const size_t before = transport->queuedOutputBytes();
    handler->send(std::string(chunk, static_cast<char>('A' + i % 26)));
    if (transport->queuedOutputBytes() > before) ++accepted;
    EXPECT_LE(transport->queuedOutputBytes(), TcpServerConnection::kOutputHighWaterMark + chunk);
  }
  EXPECT_EQ(accepted, int(TcpServerConnection::kOutputHighWaterMark / chunk));
  ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::Warning) == 1; }));
  const auto* warning = handler->first(EventCode::Warning);
  EXPECT_EQ(warning->text,
            std::string(kPrefix) + ") - output buffer full: messages dropped until it drains");
  auto error = std::dynamic_pointer_cast<MetadataError>(warning->data);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 503);

  ASSERT_TRUE(runUntil([&] { peer.poll(); return handler->count(EventCode::OutputDrained) == 1; }, std::chrono::seconds(30)));
  peer.poll();
  ASSERT_EQ(peer.received.size(), accepted * chunk);
  for (int i = 0; i < accepted; ++i)
    ASSERT_EQ(peer.received.substr(i * chunk, chunk), std::string(chunk, static_cast<char>('A' + i % 26)));

  handler->send("after the drain");
  ASSERT_TRUE(runUntil([&] { peer.poll(); return peer.received.size() == accepted * chunk + 15; }));
  EXPECT_EQ(handler->count(EventCode::Warning), 1u);
}

// A reader that has stopped reading is closed with a warning, before it can
// hold its output's bounds: once its socket has taken nothing for the stall
// time while output waits, or has gone on taking a mere trickle that long. A
// reader that keeps up is never closed, however long it plays, nor is one
// that reads steadily but slower than its stream: its output is refused at
// its mark instead.
TEST_F(TcpServerTest, ReadersThatStopReadingAreClosed) {
  const std::string chunk(64 * 1024, 'x');
  const auto now = [] { return std::chrono::steady_clock::now(); };
  {
    SCOPED_TRACE("a reader that keeps up");
    TcpServerConnection::times().stall = std::chrono::seconds(1);
    Peer peer;
    auto handler = handedOver(peer);
    ASSERT_NE(handler, nullptr);
    const auto end = now() + std::chrono::milliseconds(1500);
    size_t sent = 0;
    while (now() < end) {
      handler->send(chunk);
      sent += chunk.size();
      runUntil([&] { peer.poll(); return peer.received.size() == sent; });
    }
    EXPECT_EQ(handler->count(EventCode::ConnectionClosed), 0u);
    EXPECT_EQ(log().find("client stopped reading"), std::string::npos);
  }
  {
    SCOPED_TRACE("a reader slower than its stream but steady");
    const auto stall = std::chrono::seconds(2);
    TcpServerConnection::times().stall = stall;
    Peer peer;
    auto handler = handedOverNarrow(peer, 64 * 1024);
    ASSERT_NE(handler, nullptr);
    // At most 16 KiB per 10 ms (1.6 MB/s, far more than a trickle however
    // starved the host) where every loop pass offers 64 KiB: its output
    // fills, is refused, and takes longer than the stall time to drain.
    char buffer[16 * 1024];
    size_t read = 0;
    auto nextRead = now();
    const auto readOnce = [&] {
      if (now() < nextRead) return;
      nextRead = now() + std::chrono::milliseconds(10);
      const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (n > 0) read += static_cast<size_t>(n);
    };
    ASSERT_TRUE(runUntil([&] {
      handler->send(chunk);
      readOnce();
      return handler->count(EventCode::Warning) == 1;
    }));
    // Two stall times more, refused most of them.
    const size_t before = read;
    EXPECT_FALSE(runUntil([&] {
      handler->send(chunk);
      readOnce();
      return handler->count(EventCode::ConnectionClosed) != 0;
    }, 2 * stall)) << handler->first(EventCode::ConnectionClosed)->text;
    EXPECT_EQ(log().find("client stopped reading"), std::string::npos);
    EXPECT_GT(read - before, 2 * TcpServerConnection::kReadingProgress) << "it read all along";
  }
  TcpServerConnection::times().stall = std::chrono::milliseconds(400);
  {
    SCOPED_TRACE("a reader that never reads");
    Peer peer;
    auto handler = handedOver(peer);
    ASSERT_NE(handler, nullptr);
    // Output all along: once the kernel's buffers are full, it waits.
    ASSERT_TRUE(runUntil([&] {
      handler->send(chunk);
      return handler->count(EventCode::ConnectionClosed) == 1;
    }));
    const std::string reason = std::string(kPrefix) + ") - client stopped reading: nothing read for 0.4 s";
    EXPECT_EQ(handler->first(EventCode::ConnectionClosed)->text, reason);
    EXPECT_NE(log().find("[ WARN  ] " + reason), std::string::npos) << log();
    // Released by its handler, the socket closes.
    handler.reset();
    ASSERT_TRUE(runUntil([&] { return peer.ended(); }));
  }
  {
    SCOPED_TRACE("a reader that takes a trickle while its output stays full");
    Peer peer;
    auto handler = handedOverNarrow(peer, 4 * 1024);
    ASSERT_NE(handler, nullptr);
    for (int i = 0; i < 80; ++i) handler->send(chunk);  // 4 MiB are taken, the rest refused
    ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::Warning) == 1; }));
    // 1 KiB per 20 ms at most, 20 KiB per stall time, while 64 KiB more are
    // offered every loop pass: the output never drains.
    char buffer[1024];
    auto nextRead = now();
    ASSERT_TRUE(runUntil([&] {
      handler->send(chunk);
      if (now() >= nextRead) {
        nextRead = now() + std::chrono::milliseconds(20);
        if (::recv(peer.fd, buffer, sizeof buffer, 0) == 0) peer.eof = true;
      }
      return handler->count(EventCode::ConnectionClosed) == 1;
    }));
    // Told as a trickle; as nothing read when a starved host let its socket
    // take nothing for the whole stall time.
    const std::string text = handler->first(EventCode::ConnectionClosed)->text;
    const std::string head = std::string(kPrefix) + ") - client stopped reading: ";
    EXPECT_TRUE(text == head + "under 64 KiB read in 0.4 s" || text == head + "nothing read for 0.4 s") << text;
    EXPECT_EQ(handler->count(EventCode::OutputDrained), 0u);
  }
}

// The output of all connections together stays within a budget: over it, a
// connection whose own output already waits is refused as at its mark (and
// told so), while one whose output is (nearly) empty still gets its bytes.
TEST_F(TcpServerTest, AllConnectionsTogetherStayWithinTheOutputBudget) {
  const tvtest::ScopedValue<size_t> budget(TcpServerConnection::totalOutputBudget(), 512 * 1024);
  Peer slowPeer, otherPeer;
  auto slow = handedOver(slowPeer);
  auto other = handedOver(otherPeer);
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(other, nullptr);
  const size_t base = TcpServerConnection::totalQueuedOutput();
  const std::string chunk(32 * 1024, 'y');
  // Sent between loop passes: nothing is written to the sockets yet.
  for (int i = 0; i < 16; ++i) slow->send(chunk);
  EXPECT_EQ(TcpServerConnection::totalQueuedOutput(), base + 16 * chunk.size());  // the budget
  slow->send(chunk);
  EXPECT_EQ(transportOf(slow)->queuedOutputBytes(), 16 * chunk.size()) << "refused over the budget";
  // Another reader still gets its fair share.
  other->send(chunk);
  other->send(chunk);
  EXPECT_EQ(transportOf(other)->queuedOutputBytes(), 2 * chunk.size());
  other->send(chunk);
  EXPECT_EQ(transportOf(other)->queuedOutputBytes(), 2 * chunk.size());
  ASSERT_TRUE(runUntil([&] { return slow->count(EventCode::Warning) == 1 && other->count(EventCode::Warning) == 1; }));
  EXPECT_EQ(std::dynamic_pointer_cast<MetadataError>(slow->first(EventCode::Warning)->data)->status, 503);
  // Written out, the output leaves the total.
  ASSERT_TRUE(runUntil([&] {
    slowPeer.poll();
    otherPeer.poll();
    return TcpServerConnection::totalQueuedOutput() == base;
  }));
  EXPECT_EQ(slowPeer.received.size(), 16 * chunk.size());
  EXPECT_EQ(otherPeer.received.size(), 2 * chunk.size());
}

// A budget changed for one test is given back however the test leaves, an
// ASSERT that fails included: the tests after it run with the real one.
TEST(OutputBudgetOfATest, IsGivenBackWhenAnAssertEndsTheTestEarly) {
  const size_t before = TcpServerConnection::totalOutputBudget();
  EXPECT_FATAL_FAILURE(
      {
        const tvtest::ScopedValue<size_t> budget(TcpServerConnection::totalOutputBudget(), 1);
        ASSERT_TRUE(TcpServerConnection::totalOutputBudget() != 1) << "ends early";
      },
      "ends early");
  EXPECT_EQ(TcpServerConnection::totalOutputBudget(), before);
}

// Media leaves a picture at a time: the packets of a video picture wait for
// its last packet (RTP marker), with the audio that came meanwhile, and go out
// together in order; replies keep their place behind them; a picture whose
// last packet never comes is still written.
TEST_F(TcpServerTest, MediaIsWrittenAPictureAtATime) {
  Peer peer;
  auto handler = handedOver(peer);
  ASSERT_NE(handler, nullptr);
  auto transport = transportOf(handler);
  ASSERT_NE(transport, nullptr);
  rtptest::Source source;
  std::string expected;
  auto send = [&](const std::shared_ptr<InterleavedMessageContainer>& packet) {
    handler->sendMessageToSinks(*packet);
    expected.append(reinterpret_cast<const char*>(packet->message->getData()), packet->message->getSize());
  };
  auto receivedAll = [&] {
    return runUntil([&] { peer.poll(); return peer.received == expected; });
  };

  // Audio with no picture begun goes at once.
  send(source.audio(1000));
  EXPECT_EQ(transport->queuedOutputBytes(), 0u);
  ASSERT_TRUE(receivedAll());

  // Held until the marker, then written in one go without waiting for the loop.
  send(source.video(9000, rtptest::kIdr, false));
  send(source.audio(1160));
  send(source.video(9000, rtptest::kIdr, false));
  EXPECT_EQ(transport->queuedOutputBytes(), expected.size() - peer.received.size());
  send(source.video(9000, rtptest::kIdr, true));
  EXPECT_EQ(transport->queuedOutputBytes(), 0u);
  ASSERT_TRUE(receivedAll());
  ASSERT_TRUE(runUntil([&] { return handler->count(EventCode::OutputDrained) >= 1; }));

  // A reply behind a held picture is written after it.
  send(source.video(12600, rtptest::kIdr, false));
  handler->send("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
  expected += "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
  ASSERT_TRUE(receivedAll());

  // The last packet lost: the picture goes when the next one begins...
  send(source.video(16200, rtptest::kIdr, false));
  const size_t lostPicture = expected.size();
  send(source.video(19800, rtptest::kIdr, false));
  EXPECT_EQ(transport->queuedOutputBytes(), expected.size() - lostPicture);
  // ...or after the hold time when none follows.
  ASSERT_TRUE(receivedAll());
  EXPECT_EQ(transport->queuedOutputBytes(), 0u);
}

}  // namespace
}  // namespace tcptest
