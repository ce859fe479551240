// The outgoing TCP client against a plain loopback listener driven by the test.

#include "communication/metadataError.h"
#include "loopFixture.h"
#include "tcp/tcpClient.h"
#include "../communication/testNodes.h"

namespace tcptest {
namespace {

// A listening socket on a free loopback port; accepts one connection.
class Listener {
 public:
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 4);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Listener() { ::close(fd); }
  bool accept() {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    peer.fd = c;
    return true;
  }
  int fd = -1;
  int port = 0;
  Peer peer;  // the accepted side
};

class TcpClientTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    savedIdle_ = TcpClient::idleTimeout();
    savedFirstReply_ = TcpClient::firstReplyTimeout();
  }
  void TearDown() override {
    TcpClient::idleTimeout() = savedIdle_;
    TcpClient::firstReplyTimeout() = savedFirstReply_;
    LoopTest::TearDown();
  }
  void cleanup() override {
    client.reset();
    sink.reset();
  }
  void makeClient(const std::string& host, uint32_t port) {
    client = std::make_shared<TcpClient>(host, port);
    sink = std::make_shared<RecordingNode>();
    listener = std::make_shared<RecordingListener>();
    client->addSink(sink);
    sink->setSource(client);
    client->addListener(listener);
  }
  void send(const std::string& bytes) { sink->sendToSource(DataMessage(bytes)); }
  size_t count(uint32_t code) const {
    size_t n = 0;
    for (const auto& e : listener->events) n += e.event == code;
    return n;
  }

  std::shared_ptr<TcpClient> client;
  std::shared_ptr<RecordingNode> sink;
  std::shared_ptr<RecordingListener> listener;
  std::chrono::microseconds savedIdle_{};
  std::chrono::microseconds savedFirstReply_{};
};

TEST_F(TcpClientTest, ConnectsOnFirstSendAndQueuesInOrder) {
  Listener server;
  makeClient("127.0.0.1", static_cast<uint32_t>(server.port));
  EXPECT_FALSE(client->isConnected());
  send("OPTIONS ");
  send("rtsp://a ");
  send("RTSP/1.0\r\n\r\n");
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(client->getSentBytes(), 29u);
  ASSERT_TRUE(runUntil([&] { return server.accept(); }));
  ASSERT_TRUE(runUntil([&] { server.peer.poll(); return server.peer.received.size() == 29; }));
  EXPECT_EQ(server.peer.received, "OPTIONS rtsp://a RTSP/1.0\r\n\r\n");
  EXPECT_NE(log().find("tcpClient - connecting to 127.0.0.1:" + std::to_string(server.port)),
            std::string::npos);
  EXPECT_TRUE(waitForLog("tcpClient - connected to 127.0.0.1:" + std::to_string(server.port)));

  // Each read goes down as one message; the counter follows.
  server.peer.send("RTSP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return sink->received.size() == 1; }));
  EXPECT_EQ(sink->received[0].what, "data");
  EXPECT_EQ(sink->received[0].payload, "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(client->getReceivedBytes(), 19u);
  EXPECT_TRUE(listener->events.empty());
}

// The end is reported once: the idle limit of the last read does not report
// it again afterwards.
TEST_F(TcpClientTest, EndOfFileIsReportedOnce) {
  TcpClient::idleTimeout() = std::chrono::milliseconds(200);
  Listener server;
  makeClient("127.0.0.1", static_cast<uint32_t>(server.port));
  send("x");
  ASSERT_TRUE(runUntil([&] { return server.accept(); }));
  server.peer.send("reply");
  ASSERT_TRUE(runUntil([&] { server.peer.poll(); return sink->received.size() == 1 && server.peer.received == "x"; }));
  server.peer.closeNow();  // all read: an orderly close
  ASSERT_TRUE(runUntil([&] { return count(EventCode::StreamEnded) == 1; }));
  EXPECT_EQ(listener->events.back().text, "tcpClient - EOF");
  EXPECT_EQ(listener->events.back().data, nullptr);
  EXPECT_EQ(listener->events.back().source, client->getId());
  runPast(TcpClient::idleTimeout() + 1ms);  // the idle limit of the last read would have come
  EXPECT_EQ(listener->events.size(), 1u);
}

TEST_F(TcpClientTest, SilenceAfterDataTimesOutOnce) {
  TcpClient::idleTimeout() = std::chrono::milliseconds(300);
  TcpClient::firstReplyTimeout() = std::chrono::seconds(60);
  Listener server;
  makeClient("127.0.0.1", static_cast<uint32_t>(server.port));
  send("x");
  ASSERT_TRUE(runUntil([&] { return server.accept(); }));
  runPast(TcpClient::idleTimeout() + 1ms);
  EXPECT_TRUE(listener->events.empty());  // the first reply has longer

  server.peer.send("data");
  ASSERT_TRUE(runUntil([&] { return count(EventCode::StreamEnded) == 1; }));
  EXPECT_EQ(listener->events.back().text, "tcpClient - connection timeout");
  runPast(TcpClient::idleTimeout() + 1ms);
  EXPECT_EQ(listener->events.size(), 1u);
}

// A peer that accepts and never answers, and one whose accept never comes
// (a full backlog), end at the first-reply limit instead of holding the
// stream forever.
TEST_F(TcpClientTest, APeerThatNeverAnswersEndsAtTheFirstReplyLimit) {
  TcpClient::firstReplyTimeout() = std::chrono::milliseconds(400);
  Listener server;
  makeClient("127.0.0.1", static_cast<uint32_t>(server.port));
  send("x");
  ASSERT_TRUE(runUntil([&] { return server.accept(); }));
  ASSERT_TRUE(runUntil([&] { return count(EventCode::StreamEnded) == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(listener->events.back().text, "tcpClient - connection timeout");
  runPast(TcpClient::firstReplyTimeout() + 1ms);
  EXPECT_EQ(listener->events.size(), 1u);
}

// A host name is resolved on the loop (here from the hosts file, no network).
TEST_F(TcpClientTest, HostNamesAreResolvedWithoutBlocking) {
  Listener server;
  makeClient("localhost", static_cast<uint32_t>(server.port));
  send("name");
  EXPECT_TRUE(client->isConnected());  // the lookup runs; the bytes wait for it
  ASSERT_TRUE(runUntil([&] { return server.accept(); }));
  ASSERT_TRUE(runUntil([&] { server.peer.poll(); return server.peer.received == "name"; }));
  EXPECT_TRUE(listener->events.empty());
}

// Every read pushes the idle limit back: a source that keeps talking is never
// cut off. A marker timer of the limit's span armed between two reads fires
// after the limit of the read before it and before that of the read after it
// (timers fire in the order of their deadlines), so a read that did not push
// the limit back has ended the connection by the time that marker fires,
// however long a busy host held the loop in between.
TEST_F(TcpClientTest, SteadyDataKeepsTheConnectionPastTheIdleLimit) {
  TcpClient::idleTimeout() = std::chrono::seconds(1);
  Listener server;
  makeClient("127.0.0.1", static_cast<uint32_t>(server.port));
  send("x");
  ASSERT_TRUE(runUntil([&] { return server.accept(); }));
  // What the listener had when each marker fired: a busy host may run the
  // limit of the last read in the same loop pass, just after the last marker.
  struct Marker {
    const RecordingListener* listener;
    bool fired = false;
    size_t events = 0;
  } marks[3] = {{listener.get()}, {listener.get()}, {listener.get()}};
  event* timers[3] = {};
  const timeval span{1, 0};
  for (size_t k = 0; k <= 3; ++k) {
    server.peer.send("data");
    ASSERT_TRUE(runUntil([&] { return sink->received.size() == k + 1; }));
    if (k == 3) break;
    runPast(1ms);  // the loop's clock moves on past the read ...
    timers[k] = evtimer_new(
        base_,
        [](evutil_socket_t, short, void* arg) {
          auto* m = static_cast<Marker*>(arg);
          m->fired = true;
          m->events = m->listener->events.size();
        },
        &marks[k]);
    evtimer_add(timers[k], &span);
    runPast(1ms);  // ... and past the marker before the next read
  }
  for (size_t k = 0; k < 3; ++k) {
    while (!marks[k].fired) event_base_loop(base_, EVLOOP_ONCE);
    EXPECT_EQ(marks[k].events, 0u) << "the limit of read " << k + 1 << " was not pushed back";
    event_free(timers[k]);
  }
  ASSERT_TRUE(runUntil([&] { return count(EventCode::StreamEnded) == 1; }));
  EXPECT_EQ(listener->events.back().text, "tcpClient - connection timeout");
}

TEST_F(TcpClientTest, RefusedConnectIsACommunicationError) {
  const int port = freePort();  // nobody listens there
  makeClient("127.0.0.1", static_cast<uint32_t>(port));
  send("x");
  ASSERT_TRUE(runUntil([&] { return count(EventCode::StreamEnded) == 1; }));
  EXPECT_EQ(listener->events.back().text,
            std::string("tcpClient - communication error: ") + strerror(ECONNREFUSED));
}

TEST_F(TcpClientTest, UnresolvableHostWarnsOnEverySend) {
  makeClient("", 554);
  for (int i = 1; i <= 2; ++i) {
    send("x");
    ASSERT_EQ(count(EventCode::Warning), size_t(i));
    const auto& e = listener->events.back();
    EXPECT_EQ(e.text, "tcpClient - get socket address error");
    auto error = std::dynamic_pointer_cast<MetadataError>(e.data);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status, 500);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->getSentBytes(), 0u);
  }
}

TEST_F(TcpClientTest, CopyIsAFreshClientForTheSameEndpoint) {
  Listener server;
  makeClient("127.0.0.1", static_cast<uint32_t>(server.port));
  send("abc");
  auto copy = std::make_shared<TcpClient>(*client);
  EXPECT_EQ(copy->getHost(), "127.0.0.1");
  EXPECT_EQ(copy->getPort(), static_cast<uint32_t>(server.port));
  EXPECT_EQ(copy->getSentBytes(), 0u);
  EXPECT_FALSE(copy->isConnected());
  EXPECT_NE(copy->getId().id, client->getId().id);
  EXPECT_EQ(copy->getId().kind, CommunicatorKind::TcpClient);
}

}  // namespace
}  // namespace tcptest
