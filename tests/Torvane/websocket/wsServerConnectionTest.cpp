// The WebSocket server connection behind the real TCP server on loopback
// sockets: the handshake reader's case table, the refusals a raw client meets
// on the wire, the frame reader before and after a handler is bound.

#include <gtest/gtest.h>

#include "../tcp/loopFixture.h"
#include "rtp/rtpServerConnection.h"
#include "rtsp/rtspServerConnection.h"
#include "../../support/wsWire.h"
#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "serverContext.h"
#include "tcp/tcpServer.h"
#include "tcp/tcpServerConnection.h"
#include "websocket/wsServerConnection.h"
#include "websocket/wsUpgradeRequest.h"
#include "wsUpgradeCases.h"

namespace {

using namespace std::chrono_literals;
using tcptest::Peer;

// For a request that still needs bytes only the status is compared; the other fields are checked
// once reading has come to a result.
TEST(WsUpgradeRequestTest, ReadsEveryCaseOfTheTable) {
  for (const auto& c : wsUpgradeCases()) {
    SCOPED_TRACE(c.name);
    const WsUpgradeRequest r = WsUpgradeRequest::read(c.bytes);
    EXPECT_EQ(r.status, c.status);
    if (c.status == WsUpgradeRequest::NeedMore) continue;
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.protocol, c.protocol);
    EXPECT_EQ(r.length, c.length);
  }
}

TEST(WsUpgradeRequestTest, ReplyCarriesTheRfcAcceptValueAndTheSubProtocol) {
  // Relies on the table's first entry asking for "rtp" with the key that yields kRfcAccept, so
  // that entry has to stay first.
  WsUpgradeRequest r = WsUpgradeRequest::read(wsUpgradeCases()[0].bytes);
  EXPECT_EQ(r.reply(), std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                           tvtest::kRfcAccept + "\r\nSec-WebSocket-Protocol: rtp\r\n\r\n");
}

// Runs a real TcpServer on a free loopback port, with raw Peer sockets as clients. Server and
// clients share the test's loop, so nothing moves unless a test drives it through runUntil, runFor
// or runPast. Tests follow a connection through serverConnections, where a WsServerConnection
// stands until a protocol handler takes its place.
class WsServerConnectionTest : public tcptest::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    port_ = tcptest::freePort();
    server_ = std::make_unique<TcpServer>("127.0.0.1", port_);
    ASSERT_TRUE(server_->start());
  }
  // Undoes SetUp in reverse: the server goes before the base fixture is torn down. Restoring the
  // times keeps a shortened timeout from reaching later tests.
  void TearDown() override {
    server_.reset();
    TcpServerConnection::times() = savedTimes_;
    LoopTest::TearDown();
  }
  // Connects and completes the handshake for the sub-protocol.
  bool upgraded(Peer& peer, const std::string& protocol = "rtp") {
    // Success means that a blank line has arrived, the end of the HTTP reply. The reply stays in
    // peer.received, so a test that looks at frames must remove it first.
    peer.connectTo(port_);
    peer.send(tvtest::wsUpgrade(protocol));
    return runUntil([&] {
      peer.poll();
      return peer.received.find("\r\n\r\n") != std::string::npos;
    });
  }
  // Drops everything up to the first blank line, then decodes the rest as frames. Use it for the
  // first look only: a later frame whose payload holds a blank line, as an RTSP reply does, would
  // be cut. After that the tests call wsServerFrames directly.
  std::vector<std::pair<int, std::string>> frames(Peer& peer) {
    const size_t head = peer.received.find("\r\n\r\n");
    if (head != std::string::npos) peer.received.erase(0, head + 4);
    return tvtest::wsServerFrames(peer.received);
  }
  // Counts the registered connections whose dynamic type is T or derives from it. Comparing the
  // count for WsServerConnection with that for a handler type tells whether binding has happened.
  template <typename T>
  size_t registered() {
    size_t n = 0;
    for (const auto& [id, c] : serverConnections) n += std::dynamic_pointer_cast<T>(c) != nullptr;
    return n;
  }

  int port_ = 0;
  std::unique_ptr<TcpServer> server_;
  // Copied when the fixture is constructed, before a test body can change the times.
  TcpServerConnection::Times savedTimes_ = TcpServerConnection::times();
};

// What a raw client meets for each kind of upgrade request.
TEST_F(WsServerConnectionTest, RefusalsOfTheHandshakeOnTheWire) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // expected start of what the server sends; empty: nothing
    std::string logged;
  };
  // The class name in front of this shows which side refused: an unknown sub-protocol is turned
  // down by tcpServerConnection, a missing key by wsServerConnection.
  const std::string p = "(127.0.0.1) - ";
  // The first case cuts the closing CR LF off a finished request, adds a protocol header without a
  // value and closes the request again. The texts for audio-push and webrtc are those of a build
  // without these features.
  const std::vector<Case> cases = {
      {"no sub-protocol", tvtest::wsUpgrade("").substr(0, tvtest::wsUpgrade("").size() - 2) +
                              "Sec-WebSocket-Protocol:\r\n\r\n",
       "", "tcpServerConnection" + p + "unknown websocket protocol: \n"},
      {"audio-push", tvtest::wsUpgrade("audio-push"), "",
       "wsServerConnection" + p + "audio push support is not build in (recompile without AUDIO_CODEC_DISABLED)"},
      {"unknown sub-protocol", tvtest::wsUpgrade("chat"), "", "tcpServerConnection" + p + "unknown websocket protocol: chat"},
      {"webrtc", tvtest::wsUpgrade("webrtc"), "", "tcpServerConnection" + p + "WebRTC protocol is not compiled in"},
      {"sub-protocol without key",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: rtp\r\n\r\n", "",
       "wsServerConnection" + p + "\"Sec-WebSocket-Key:\" or \"Sec-WebSocket-Protocol\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(port_);
    peer.send(c.request);
    EXPECT_TRUE(runUntil([&] { return peer.ended(); }));
    // Each expected reply is empty: the refused client sees its connection close without an HTTP
    // error.
    EXPECT_EQ(peer.received, c.reply);
    EXPECT_TRUE(waitForLog(c.logged)) << log();
    // Waits until the refused connection has left the registry, so the next case starts from an
    // empty one.
    EXPECT_TRUE(runUntil([] { return serverConnections.empty(); }));
  }
}

// Header names match in any letter case, but the key is base64 and case matters there:
// lower-casing it along with the names would change the accept value.
TEST_F(WsServerConnectionTest, HandshakeAnswersInAnyLetterCaseWithTheKeyAsSent) {
  Peer peer(port_);
  peer.send("GET / HTTP/1.1\r\nUPGRADE: websocket\r\nSEC-WEBSOCKET-KEY: " + std::string(tvtest::kRfcKey) +
            "\r\nSEC-WEBSOCKET-PROTOCOL: rtp\r\n\r\n");
  ASSERT_TRUE(runUntil([&] {
    peer.poll();
    return peer.received.find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_EQ(peer.received, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                               tvtest::kRfcAccept + "\r\nSec-WebSocket-Protocol: rtp\r\n\r\n");
  ASSERT_EQ(registered<WsServerConnection>(), 1u);
  auto ws = std::dynamic_pointer_cast<WsServerConnection>(serverConnections.begin()->second);
  EXPECT_EQ(ws->getState(), WsServerConnection::Upgraded);
  EXPECT_EQ(ws->getId().kind, CommunicatorKind::WsServerConnection);
}

TEST_F(WsServerConnectionTest, FramesBeforeAHandlerIsBound) {
  // A ping in the same read as the request waits for the next bytes.
  Peer peer(port_);
  // Sent in one piece so that the ping can reach the server together with the request, before the
  // connection has switched to reading frames.
  peer.send(tvtest::wsUpgrade("rtp") + tvtest::wsClientFrame(9, "first"));
  ASSERT_TRUE(runUntil([&] {
    peer.poll();
    return peer.received.find("\r\n\r\n") != std::string::npos;
  }));
  runFor(200ms);
  peer.poll();
  // This call also strips the HTTP reply, so the direct wsServerFrames calls below start at a
  // frame boundary.
  EXPECT_TRUE(frames(peer).empty());
  // Binary before any text is ignored; a ping is answered with its payload.
  peer.send(tvtest::wsClientFrame(2, "ignored") + tvtest::wsClientFrame(9, "second"));
  std::vector<std::pair<int, std::string>> got;
  // The two answers may come in separate reads, so the frames are collected over several polls.
  ASSERT_TRUE(runUntil([&] {
    peer.poll();
    for (auto& f : tvtest::wsServerFrames(peer.received)) got.push_back(f);
    return got.size() >= 2;
  }));
  // Opcode 10 is a pong. The held ping is answered first, and no frame appears for the binary
  // message.
  EXPECT_EQ(got[0], std::make_pair(10, std::string("first")));
  EXPECT_EQ(got[1], std::make_pair(10, std::string("second")));
  // Neither pings nor binary data bind a handler; the connection is still the plain WebSocket one.
  EXPECT_EQ(registered<WsServerConnection>(), 1u);
  EXPECT_EQ(registered<RtpServerConnection>(), 0u);
}

TEST_F(WsServerConnectionTest, TheFirstTextFrameBindsTheHandlerOfTheSubProtocol) {
  Peer rtp;
  ASSERT_TRUE(upgraded(rtp, "rtp"));
  // PONG needs no alias or stream, which makes it a handy first text message for binding the
  // handler.
  rtp.send(tvtest::wsClientFrame(1, "{\"type\": \"PONG\"}"));
  ASSERT_TRUE(runUntil([&] { return registered<RtpServerConnection>() == 1; }));
  EXPECT_EQ(registered<WsServerConnection>(), 0u);  // the handler holds it now
  // The handler got the message: invalid JSON next closes the connection.
  rtp.send(tvtest::wsClientFrame(1, "not json"));
  EXPECT_TRUE(runUntil([&] { return rtp.ended(); }));
  EXPECT_TRUE(waitForLog("rtpServerConnection(127.0.0.1) - bad request: invalid JSON: not json"));

  Peer rtsp;
  ASSERT_TRUE(upgraded(rtsp, "rtsp"));
  // Called for its side effect: it removes the HTTP reply from the received bytes.
  frames(rtsp);
  rtsp.send(tvtest::wsClientFrame(1, "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 7\r\n\r\n"));
  std::vector<std::pair<int, std::string>> got;
  ASSERT_TRUE(runUntil([&] {
    rtsp.poll();
    for (auto& f : tvtest::wsServerFrames(rtsp.received)) got.push_back(f);
    return !got.empty();
  }));
  // The RTSP answer travels back as a text frame, opcode 1.
  EXPECT_EQ(got[0].first, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got[0].second.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << got[0].second;
  EXPECT_EQ(registered<RtspServerConnection>(), 1u);
}

// After the upgrade the client's first request (an "rtp" client's alias, an
// "rtsp" client's whole request) must come within the detection time, like a
// plain connection's: an idle WebSocket does not hold its place for ever.
TEST_F(WsServerConnectionTest, AClientWithoutAFirstRequestIsClosedAtTheDetectionTimeout) {
  // Short enough to let each closing case run into the timeout; TearDown puts the old value back.
  TcpServerConnection::times().detection = 400ms;
  getServerContext().aliasFactory = std::make_shared<AliasFactory>();
  getServerContext().aliasFactory->addLiveAlias("a", 60, true, "cam", false, true);
  // Kept so the services can be put back at the end: the findLive set below refers to the local
  // stream and must not stay in use after this test.
  const RtspStreamServices savedServices = rtspStreamServices();
  auto stream = std::make_shared<Connection>(Connection::Live, "cam", "");
  rtspStreamServices().findLive = [&](const std::string& name) -> std::shared_ptr<Connection> {
    return name == "cam" ? stream : nullptr;
  };
  struct Case {
    const char* name;
    std::string protocol;
    std::string text;  // sent as one text message when not empty
    bool closes;
  };
  const std::string options = "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 7\r\n\r\n";
  // Binding a handler does not stop the timer by itself: PONG binds one but names no alias, so the
  // connection still closes. The short RTSP request lacks its final CR LF, hence the blank line
  // that would complete it.
  const std::vector<Case> cases = {
      {"rtp, silent after the upgrade", "rtp", "", true},
      {"rtp, answers PONG but names no alias", "rtp", "{\"type\": \"PONG\"}", true},
      {"rtp, names its alias", "rtp", "{\"type\": \"ALIAS_NAME\", \"data\": \"a\"}", false},
      {"rtsp, silent after the upgrade", "rtsp", "", true},
      {"rtsp, a request cut short", "rtsp", options.substr(0, options.size() - 2), true},
      {"rtsp, a whole request", "rtsp", options, false},
  };
  const std::string timedOut = "wsServerConnection(127.0.0.1) - connection timeout";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the cases, so each one compares with the count at its own start: one more
    // line when it closes, none when it stays open.
    const size_t timeouts = logCount(timedOut);
    Peer peer;
    ASSERT_TRUE(upgraded(peer, c.protocol));
    if (!c.text.empty()) peer.send(tvtest::wsClientFrame(1, c.text));
    if (c.closes) {
      EXPECT_TRUE(runUntil([&] { return peer.ended(); }));
      EXPECT_TRUE(runUntil([&] { return logCount(timedOut) == timeouts + 1; })) << log();
      EXPECT_TRUE(runUntil([] { return serverConnections.empty(); }));
    } else {
      // Past the detection timer, armed when the upgrade request came.
      runPast(TcpServerConnection::times().detection + 1ms);
      EXPECT_EQ(logCount(timedOut), timeouts) << log();
      EXPECT_FALSE(peer.ended());
    }
    // The open cases leave a live connection behind; dropping it here gives the next case an empty
    // registry.
    serverConnections.clear();
    peer.closeNow();
  }
  stream.reset();
  rtspStreamServices() = savedServices;
  getServerContext().aliasFactory.reset();
}

// Each way a client's frames end the connection: no close frame is answered.
TEST_F(WsServerConnectionTest, FramesThatEndTheConnection) {
  struct Case {
    const char* name;
    bool bindFirst;
    std::string bytes;
    std::string logged;
  };
  // A client message of 500000 bytes in all (head of 14 bytes).
  const std::string padStart = "{\"type\": \"PONG\", \"pad\": \"";
  // The head takes 2 bytes, the 64-bit length 8 and the key 4, which leaves 499986 for the
  // payload. The padding fills what padStart and the two closing characters leave of that.
  std::string big = tvtest::wsClientFrame(1, padStart + std::string(499986 - padStart.size() - 2, 'x') + "\"}");
  // The oversized case reuses the first two bytes of big and declares 0x7a121, or 500001, payload
  // bytes. It sends neither key nor payload, so the refusal has to come from the length alone. The
  // payload 03 e8 in the close frame is status code 1000.
  const std::vector<Case> cases = {
      {"unmasked frame", false, tvtest::wsClientFrame(1, "{}", false), ""},
      {"close frame", false, tvtest::wsClientFrame(8, std::string("\x03\xe8", 2)), ""},
      {"close frame after binding", true, tvtest::wsClientFrame(8, ""), ""},
      {"frame larger than the input bound", false, big.substr(0, 2) + std::string(4, '\0') +
                                                   std::string("\x00\x07\xa1\x21", 4),
       "wsServerConnection(127.0.0.1) - invalid input data"},
  };
  ASSERT_EQ(big.size(), 500000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    ASSERT_TRUE(upgraded(peer));
    // Clears the HTTP reply, since the check below expects nothing at all in the received bytes.
    frames(peer);
    // Shows that a close frame still ends the connection once the handler has taken it over.
    if (c.bindFirst) {
      peer.send(tvtest::wsClientFrame(1, "{\"type\": \"PONG\"}"));
      ASSERT_TRUE(runUntil([&] { return registered<RtpServerConnection>() == 1; }));
    }
    peer.send(c.bytes);
    EXPECT_TRUE(runUntil([&] { return peer.ended(); }));
    EXPECT_TRUE(peer.received.empty()) << "nothing is answered";
    if (!c.logged.empty()) {
      EXPECT_TRUE(waitForLog(c.logged));
    }
    EXPECT_TRUE(runUntil([] { return serverConnections.empty(); }));
  }
  // A frame of exactly the bound is taken once it is whole.
  Peer peer;
  ASSERT_TRUE(upgraded(peer));
  peer.send(big);
  // Half a megabyte may not fit into the socket buffers at once, so sending alternates with
  // running the loop, which lets the server read and make room.
  while (!peer.pending.empty()) {
    peer.flush();
    runFor(10ms);
  }
  // Bound in the read that completed the frame: a refusal would have closed instead.
  EXPECT_TRUE(runUntil([&] { return registered<RtpServerConnection>() == 1; }));
  EXPECT_FALSE(peer.ended());
}

}  // namespace
