// Both halves of RTSP over HTTP on the real TCP server and its protocol
// detection, with plain loopback sockets as the client: the pairing of the
// halves by cookie and peer, the refusals, and the end of a tunnel.

#include <arpa/inet.h>

#include "../tcp/loopFixture.h"
#include "http/httpServerConnection.h"
#include "tcp/tcpServer.h"
#include "tcp/tcpServerConnection.h"
#include "utils/httpAuth.h"

namespace tcptest {
namespace {

const std::string kTunnelType = "application/x-rtsp-tunnelled";

std::string getRequest(const std::string& cookie, const std::string& extra = "") {
  return "GET /cam HTTP/1.1\r\nx-sessioncookie: " + cookie + "\r\nAccept: " + kTunnelType + "\r\n" +
         extra + "\r\n";
}
std::string postHead(const std::string& cookie) {
  return "POST /cam HTTP/1.1\r\nx-sessioncookie: " + cookie + "\r\nContent-Type: " + kTunnelType +
         "\r\nContent-Length: 32767\r\n\r\n";
}
std::string encoded(const std::string& method, int cseq) {
  return base64Encode(method + " rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                      "\r\n\r\n");
}
// The first request of a session, and one that is answered at any time.
std::string options(int cseq) { return encoded("OPTIONS", cseq); }
std::string getParameter(int cseq) { return encoded("GET_PARAMETER", cseq); }

class TunnelServerTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    port_ = freePort();
    server_ = std::make_unique<TcpServer>("127.0.0.1", port_);
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    server_.reset();
    TcpServerConnection::times() = savedTimes_;
    LoopTest::TearDown();
    EXPECT_TRUE(rtspTunnels.empty());
  }
  // A client socket whose source address is `from` (any of 127.0.0.0/8).
  void connectFrom(Peer& peer, const char* from) {
    peer.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ASSERT_EQ(bind(peer.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
  }
  bool receivedText(Peer& peer, const std::string& text) {
    return runUntil([&] {
      peer.poll();
      return peer.received.find(text) != std::string::npos;
    });
  }
  // Opens a tunnel: GET answered, POST bound. False when either step failed.
  bool openTunnel(Peer& get, Peer& post, const std::string& cookie) {
    get.connectTo(port_);
    get.send(getRequest(cookie));
    if (!receivedText(get, "\r\n\r\n")) return false;
    post.connectTo(port_);
    post.send(postHead(cookie) + options(1));
    return receivedText(get, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n");
  }
  bool refusedSilently(Peer& peer, const std::string& reason) {
    const bool ended = runUntil([&] { return peer.ended(); });
    return ended && peer.received.empty() &&
           waitForLog("httpServerConnection(127.0.0.") && log().find(reason) != std::string::npos;
  }

  int port_ = 0;
  std::unique_ptr<TcpServer> server_;
  TcpServerConnection::Times savedTimes_ = TcpServerConnection::times();
};

TEST_F(TunnelServerTest, RequestsOnThePostSocketAreAnsweredOnTheGetSocket) {
  Peer get(port_);
  get.send(getRequest("SeSSion42", "CSeq: 1\r\n"));
  ASSERT_TRUE(receivedText(get, "\r\n\r\n"));
  EXPECT_EQ(get.received.rfind("HTTP/1.1 200 OK\r\nCSeq: 1\r\nServer: Kestrova Media Server\r\n", 0), 0u)
      << get.received;
  EXPECT_NE(get.received.find("Content-Type: application/x-rtsp-tunnelled\r\n"), std::string::npos);
  EXPECT_EQ(rtspTunnels.count("session42"), 1u);
  get.received.clear();

  // The cookie is compared in small letters. The body comes cut inside a
  // group, with the head in the first read and two requests in the last.
  Peer post(port_);
  const std::string body = options(2) + getParameter(3) + getParameter(4);
  post.send(postHead("session42") + body.substr(0, 10));
  runFor(std::chrono::milliseconds(50));
  post.send(body.substr(10, 30));
  runFor(std::chrono::milliseconds(50));
  post.send(body.substr(40));
  ASSERT_TRUE(receivedText(get, "CSeq: 4\r\n")) << get.received << log();
  EXPECT_NE(get.received.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\n"), std::string::npos);
  EXPECT_NE(get.received.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\n"), std::string::npos);
  post.poll();
  EXPECT_TRUE(post.received.empty()) << "nothing is ever answered on the POST socket";
  // Both halves now belong to the tunnel's RTSP connection.
  ASSERT_EQ(serverConnections.size(), 1u);
  EXPECT_EQ(serverConnections.begin()->second->getId().kind, CommunicatorKind::RtspServerConnection);
}

TEST_F(TunnelServerTest, RefusedHalvesAreClosedWithoutAnAnswer) {
  struct Case {
    std::string request, reason;
  } cases[] = {
      {"GET /cam HTTP/1.1\r\nAccept: " + kTunnelType + "\r\n\r\n",
       " - \"x-sessioncookie:\" not found"},
      {postHead("nobody") + options(1), " - rtspServerConnection not found"},
  };
  for (const Case& c : cases) {
    Peer peer(port_);
    peer.send(c.request);
    EXPECT_TRUE(refusedSilently(peer, "httpServerConnection(127.0.0.1)" + c.reason))
        << c.reason << "\n" << peer.received << "\n" << log();
    EXPECT_TRUE(runUntil([] { return serverConnections.empty(); }));
  }
}

TEST_F(TunnelServerTest, ALiveTunnelKeepsItsCookieAndItsPeer) {
  Peer get, post;
  ASSERT_TRUE(openTunnel(get, post, "c1")) << log();

  // A second GET with the cookie of a live tunnel does not take it over.
  Peer thief(port_);
  thief.send(getRequest("c1"));
  EXPECT_TRUE(refusedSilently(thief, "httpServerConnection(127.0.0.1) - session cookie already in use"));

  // A POST from another address is not bound to the tunnel, and its refusal
  // leaves the tunnel's entry in place.
  Peer stranger;
  connectFrom(stranger, "127.0.0.2");
  stranger.send(postHead("c1") + getParameter(9));
  EXPECT_TRUE(refusedSilently(stranger, "httpServerConnection(127.0.0.2) - rtspServerConnection belongs to another peer"));
  EXPECT_EQ(rtspTunnels.count("c1"), 1u);

  // The tunnel still works for its own client, also through a further POST.
  post.send(getParameter(2));
  ASSERT_TRUE(receivedText(get, "CSeq: 2\r\n"));
  Peer post2(port_);
  post2.send(postHead("c1") + getParameter(3));
  ASSERT_TRUE(receivedText(get, "CSeq: 3\r\n"));
  EXPECT_EQ(get.received.find("CSeq: 9\r\n"), std::string::npos);
}

// The tunnel's first request must come through a POST within the detection
// time after the GET, like a plain connection's first request: a GET half
// whose POST never comes does not hold its place for ever.
TEST_F(TunnelServerTest, AGetHalfWithoutAFirstRequestIsClosedAtTheDetectionTimeout) {
  TcpServerConnection::times().detection = std::chrono::milliseconds(400);
  struct Case {
    const char* name;
    std::string post;  // sent on a second socket when not empty
    bool closes;
  } cases[] = {
      {"no POST", "", true},
      {"a POST without a whole request", postHead("c") + options(1).substr(0, 8), true},
      {"a POST with the first request", postHead("c") + options(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer get(port_);
    get.send(getRequest("c"));
    ASSERT_TRUE(receivedText(get, "\r\n\r\n"));
    Peer post;
    if (!c.post.empty()) {
      post.connectTo(port_);
      post.send(c.post);
    }
    const std::string timedOut = "httpServerConnection(127.0.0.1) - connection timeout";
    const size_t timeouts = logCount(timedOut);
    if (c.closes) {
      EXPECT_TRUE(runUntil([&] { return get.ended(); }));
      EXPECT_TRUE(runUntil([&] { return logCount(timedOut) == timeouts + 1; })) << log();
    } else {
      ASSERT_TRUE(receivedText(get, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
      // Past the detection timers of both halves, armed when they came.
      runPast(TcpServerConnection::times().detection + std::chrono::milliseconds(1));
      EXPECT_EQ(logCount(timedOut), timeouts) << log();
      EXPECT_FALSE(get.ended());
      get.closeNow();
    }
    post.closeNow();
    EXPECT_TRUE(runUntil([] { return serverConnections.empty() && rtspTunnels.empty(); }));
  }
}

TEST_F(TunnelServerTest, EitherSocketsEndEndsTheTunnelAndFreesTheCookie) {
  for (const bool closePost : {true, false}) {
    SCOPED_TRACE(closePost ? "POST closed" : "GET closed");
    Peer get, post;
    ASSERT_TRUE(openTunnel(get, post, "again")) << log();
    if (closePost) {
      // The last request's reply still reaches the GET socket before its end.
      post.send(getParameter(5));
      post.closeNow();
      ASSERT_TRUE(runUntil([&] { return get.ended(); }));
      EXPECT_NE(get.received.find("RTSP/1.0 200 OK\r\nCSeq: 5\r\n"), std::string::npos) << get.received;
    } else {
      get.closeNow();
      ASSERT_TRUE(runUntil([&] { return post.ended(); }));
    }
    ASSERT_TRUE(runUntil([] { return serverConnections.empty() && rtspTunnels.empty(); }));
  }
}

}  // namespace
}  // namespace tcptest
