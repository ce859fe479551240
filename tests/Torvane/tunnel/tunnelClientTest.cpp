// The tunnel client against a plain loopback server socket that plays the
// tunnel server: the two legs, their heads, the cookie, the reply head cut
// anywhere, the one 401 retry, and the end of either leg.

#include <algorithm>

#include "../tcp/loopFixture.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "http/httpClient.h"
#include "communication/userData.h"
#include "tcp/dnsResolver.h"
#include "utils/eventTimer.h"
#include "utils/httpAuth.h"

namespace tcptest {
namespace {

class DataSink : public CommunicatorBase {
 public:
  DataSink() : CommunicatorBase(21) {}
  void onSourceData(const DataMessage& m, const std::shared_ptr<UserData>&) override {
    messages.push_back(m.payload);
  }
  std::vector<std::string> messages;
};

class Events : public EventListener {
 public:
  void onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    auto error = std::dynamic_pointer_cast<MetadataError>(data);
    list.push_back({event, text, error ? error->status : -1});
  }
  struct Entry {
    uint32_t event;
    std::string text;
    int32_t status;
  };
  std::vector<Entry> list;
};

// A name server on loopback that answers when the test says so: an A query
// with 127.0.0.1 (or every query with "no such name"), any other with no record.
class NameServer {
 public:
  NameServer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~NameServer() { close(fd); }
  struct Query {
    std::string bytes;
    sockaddr_in from;
  };
  // Takes the queries that have come; true when any is waiting.
  bool poll() {
    char buffer[512];
    for (;;) {
      Query q{};
      socklen_t length = sizeof q.from;
      const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&q.from), &length);
      if (n <= 0) break;
      q.bytes.assign(buffer, static_cast<size_t>(n));
      waiting.push_back(q);
      ++asked;
    }
    return !waiting.empty();
  }
  void answerAll(bool known) {
    for (const Query& q : waiting) answer(q, known);
    waiting.clear();
  }
  int fd = -1;
  int port = 0;
  std::vector<Query> waiting;
  size_t asked = 0;

 private:
  void answer(const Query& q, bool known) {
    // The question: labels up to the root, then type and class.
    size_t end = 12;
    while (end < q.bytes.size() && q.bytes[end] != 0) end += 1 + static_cast<uint8_t>(q.bytes[end]);
    end += 5;
    if (end > q.bytes.size()) return;
    const bool typeA = q.bytes[end - 4] == 0 && q.bytes[end - 3] == 1;
    const bool withAddress = known && typeA;
    std::string reply = q.bytes.substr(0, 2);                          // id
    reply += known ? std::string("\x81\x80", 2) : std::string("\x81\x83", 2);  // reply, no such name
    reply += std::string("\x00\x01\x00", 3) + (withAddress ? '\x01' : '\x00') + std::string(4, '\0');
    reply += q.bytes.substr(12, end - 12);
    if (withAddress)
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }
};

const std::string kOptions = "OPTIONS rtsp://cam.example/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n";
const std::string kDescribe = "DESCRIBE rtsp://cam.example/cam RTSP/1.0\r\nCSeq: 3\r\n\r\n";

class TunnelClientTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    listen(listener_, 8);
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
  }
  void cleanup() override {
    client_.reset();
    close(listener_);
    DnsResolver::nameserver().clear();
  }
  void makeClient(const std::string& user = "", const std::string& password = "",
                  const std::string& host = "127.0.0.1") {
    client_ = std::make_shared<HttpClient>(host, port_, "/cam", user, password, "cam.example");
    sink_ = std::make_shared<DataSink>();
    events_ = std::make_shared<Events>();
    client_->addSink(sink_);
    client_->addListener(events_);
  }
  void request(const std::string& text) { client_->onSinkData(DataMessage(text), nullptr); }
  // The next connection the client makes, as a peer; false when none came.
  bool accept(Peer& peer, std::chrono::milliseconds limit = 10s) {
    return runUntil([&] {
      peer.fd = ::accept(listener_, nullptr, nullptr);
      if (peer.fd < 0) return false;
      fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
      return true;
    }, limit);
  }
  bool receives(Peer& peer, const std::string& text) {
    return runUntil([&] {
      peer.poll();
      return peer.received.find(text) != std::string::npos;
    });
  }
  int listener_ = -1;
  int port_ = 0;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<DataSink> sink_;
  std::shared_ptr<Events> events_;
};

TEST_F(TunnelClientTest, RequestsWaitForTheGetReplyThenGoOutOnThePostLeg) {
  makeClient();
  request(kOptions);
  Peer get;
  ASSERT_TRUE(accept(get));
  ASSERT_TRUE(receives(get, "\r\n\r\n"));
  const std::string cookie = client_->getSessionCookie();
  EXPECT_EQ(get.received, "GET /cam HTTP/1.1\r\nCSeq: 1\r\nUser-Agent: Kestrova Media Server\r\n"
                          "Host: cam.example\r\nx-sessioncookie: " + cookie +
                              "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
                              "Cache-Control: no-cache\r\n\r\n");
  EXPECT_EQ(client_->pendingSize(), base64Encode(kOptions).size());

  // The reply head comes in pieces: nothing goes down, no POST leg yet.
  const std::string part = "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r";
  get.send(part);
  // The client reads the head as it comes: once the piece is in, a POST leg
  // would have been opened in that same read.
  ASSERT_TRUE(runUntil([&] { return client_->getReceivedBytes() == part.size(); }));
  EXPECT_FALSE(client_->hasPostLeg());
  Peer early;
  EXPECT_FALSE(accept(early, std::chrono::milliseconds(0)));
  EXPECT_TRUE(sink_->messages.empty());
  // The end of the head with the first tunnelled bytes behind it.
  get.send("\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return !sink_->messages.empty(); }));
  EXPECT_EQ(sink_->messages, std::vector<std::string>{"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"});
  EXPECT_TRUE(client_->isTunnelUp());

  Peer post;
  ASSERT_TRUE(accept(post));
  const std::string postHead = "POST /cam HTTP/1.1\r\nCSeq: 1\r\nUser-Agent: Kestrova Media Server\r\n"
                               "Host: cam.example\r\nx-sessioncookie: " + cookie +
                               "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
                               "Cache-Control: no-cache\r\nContent-Length: 32767\r\n\r\n";
  ASSERT_TRUE(receives(post, postHead + base64Encode(kOptions)));
  // Later requests are written at once, each padded on its own.
  request(kDescribe);
  ASSERT_TRUE(receives(post, base64Encode(kOptions) + base64Encode(kDescribe)));
  get.send(std::string("$\x00\x00\x02xy", 6));
  ASSERT_TRUE(runUntil([&] { return sink_->messages.size() == 2; }));
  EXPECT_EQ(sink_->messages[1], std::string("$\x00\x00\x02xy", 6));
  EXPECT_TRUE(events_->list.empty());
  // Everything read on the GET leg counts, the reply head included.
  EXPECT_EQ(client_->getReceivedBytes(), 60u + 31u + 6u);
}

TEST_F(TunnelClientTest, CookiesHaveAnUnguessablePartAndDifferPerClient) {
  makeClient();
  HttpClient second("127.0.0.1", port_, "/cam", "", "", "cam.example");
  HttpClient copy(*client_);
  const std::string a = client_->getSessionCookie(), b = second.getSessionCookie(),
                    c = copy.getSessionCookie();
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  for (const std::string* cookie : {&a, &b, &c}) {
    ASSERT_GT(cookie->size(), 32u);
    EXPECT_EQ(cookie->rfind("cam.example", 0), 0u);
    // 16 random bytes from the system's random source, as hexadecimal.
    const std::string random = cookie->substr(cookie->size() - 32);
    EXPECT_TRUE(std::all_of(random.begin(), random.end(), [](char ch) { return std::isxdigit(ch); }));
  }
  EXPECT_NE(a.substr(a.size() - 32), b.substr(b.size() - 32));
}

TEST_F(TunnelClientTest, A401IsAnsweredOnceOnTheSameConnection) {
  makeClient("user", "pw");
  request(kOptions);
  Peer get;
  ASSERT_TRUE(accept(get));
  ASSERT_TRUE(receives(get, "\r\n\r\n"));
  EXPECT_EQ(get.received.find("Authorization"), std::string::npos) << "no credentials before a challenge";
  get.received.clear();
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Cam\", nonce=\"abc\"\r\n\r\n";
  // The first refusal carries a body, of which a part comes in a later read.
  get.send(challenge.substr(0, challenge.size() - 2) + "Content-Length: 6\r\n\r\nno ");
  ASSERT_TRUE(receives(get, "\r\n\r\n"));
  get.send("way");
  EXPECT_EQ(get.received.rfind("GET /cam HTTP/1.1\r\nCSeq: 1\r\nAuthorization: Digest username=\"user\","
                               "realm=\"Cam\",nonce=\"abc\",uri=\"/cam\",response=\"",
                               0),
            0u)
      << get.received;
  get.send(challenge);
  ASSERT_TRUE(runUntil([&] { return !events_->list.empty(); }));
  EXPECT_EQ(events_->list[0].event, EventCode::StreamEnded);
  EXPECT_EQ(events_->list[0].text, "httpClient - server rejected request: " + challenge);
  EXPECT_EQ(events_->list[0].status, 401);
  // A refused tunnel is reported once and reopens nothing.
  get.send(challenge);
  request(kDescribe);
  EXPECT_EQ(events_->list.size(), 1u);
  EXPECT_FALSE(client_->hasGetLeg());
  EXPECT_FALSE(client_->hasPostLeg());
  Peer again;
  EXPECT_FALSE(accept(again, std::chrono::milliseconds(0)));
}

TEST_F(TunnelClientTest, ReplyStatusesThatRefuseTheTunnel) {
  struct Case {
    std::string head;
    int32_t status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.1\r\n\r\n", 500},
      {"garbage here\r\n\r\n", 500},
  };
  for (const Case& c : cases) {
    makeClient();
    request(kOptions);
    Peer get;
    ASSERT_TRUE(accept(get));
    get.send(c.head);
    ASSERT_TRUE(runUntil([&] { return !events_->list.empty(); })) << c.head;
    EXPECT_EQ(events_->list[0].status, c.status) << c.head;
    EXPECT_EQ(events_->list[0].text, "httpClient - server rejected request: " + c.head);
  }
}

// A tunnel without its request leg cannot go on: the end is reported instead
// of requests vanishing, and so is the end of the GET leg.
TEST_F(TunnelClientTest, TheEndOfEitherLegEndsTheTunnel) {
  for (const bool postEnds : {true, false}) {
    SCOPED_TRACE(postEnds ? "POST leg ends" : "GET leg ends");
    makeClient();
    request(kOptions);
    Peer get, post;
    ASSERT_TRUE(accept(get));
    get.send("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(accept(post));
    // Read first: closing with unread bytes would reset instead of ending.
    ASSERT_TRUE(receives(post, "Content-Length: 32767\r\n\r\n"));
    get.poll();
    (postEnds ? post : get).closeNow();
    ASSERT_TRUE(runUntil([&] { return !events_->list.empty(); }));
    EXPECT_EQ(events_->list[0].event, EventCode::StreamEnded);
    EXPECT_EQ(events_->list[0].text, "httpClient - EOF");
    EXPECT_FALSE(client_->hasGetLeg());
    EXPECT_FALSE(client_->hasPostLeg());
    Peer& other = postEnds ? get : post;
    ASSERT_TRUE(runUntil([&] { return other.ended(); }));
    // An ended tunnel takes the request and opens nothing, at once.
    request(kDescribe);
    EXPECT_EQ(events_->list.size(), 1u);
    EXPECT_FALSE(client_->hasGetLeg());
    EXPECT_FALSE(client_->hasPostLeg());
    Peer again;
    EXPECT_FALSE(accept(again, std::chrono::milliseconds(0)));
  }
}

// Both legs resolve a host name on the loop: the request returns at once, the
// loop runs on while the name server keeps silent, and each leg connects once
// its own lookup is answered.
TEST_F(TunnelClientTest, HostNamesOfBothLegsAreResolvedWithoutBlockingTheLoop) {
  NameServer names;
  DnsResolver::nameserver() = "127.0.0.1:" + std::to_string(names.port);
  makeClient("", "", "cam.test");
  request(kOptions);
  EXPECT_TRUE(client_->hasGetLeg());  // the lookup runs; the head waits for it
  ASSERT_TRUE(runUntil([&] { return names.poll(); }));
  // No answer yet: the loop is free, nothing connects, nothing is reported.
  bool ticked = false;
  EventTimer tick([&](const std::shared_ptr<UserData>&) { ticked = true; }, nullptr,
                  std::chrono::milliseconds(50), false);
  ASSERT_TRUE(runUntil([&] { return ticked; }));
  Peer early;
  EXPECT_FALSE(accept(early, std::chrono::milliseconds(100)));
  // Answered (and every further query of the lookup as it comes): connected.
  const auto connectAnswering = [&](Peer& peer) {
    return runUntil([&] {
      names.poll();
      names.answerAll(true);
      return accept(peer, std::chrono::milliseconds(1));
    });
  };
  Peer get;
  ASSERT_TRUE(connectAnswering(get));
  ASSERT_TRUE(receives(get, "\r\n\r\n"));
  EXPECT_EQ(get.received.rfind("GET /cam HTTP/1.1\r\n", 0), 0u);
  const size_t askedForGet = names.asked;
  get.send("HTTP/1.1 200 OK\r\n\r\n");
  // The POST leg looks the name up again.
  Peer post;
  ASSERT_TRUE(connectAnswering(post));
  EXPECT_GT(names.asked, askedForGet);
  ASSERT_TRUE(receives(post, "Content-Length: 32767\r\n\r\n" + base64Encode(kOptions)));
  EXPECT_TRUE(events_->list.empty());
}

// A name that does not resolve is reported like an address that does not
// parse: the waiting request is dropped and the next one looks it up again.
TEST_F(TunnelClientTest, ANameThatDoesNotResolveWarnsAndTheNextRequestTriesAgain) {
  NameServer names;
  DnsResolver::nameserver() = "127.0.0.1:" + std::to_string(names.port);
  makeClient("", "", "nowhere.test");
  for (size_t i = 1; i <= 2; ++i) {
    request(kOptions);
    ASSERT_TRUE(runUntil([&] {
      names.poll();
      names.answerAll(false);
      return events_->list.size() == i;
    }));
    EXPECT_EQ(events_->list.back().event, EventCode::Warning);
    EXPECT_EQ(events_->list.back().text, "httpClient - get socket address error");
    EXPECT_EQ(events_->list.back().status, 500);
    EXPECT_FALSE(client_->hasGetLeg());
    EXPECT_EQ(client_->pendingSize(), 0u);
  }
}

// The bytes the tunnel holds for a peer are bounded: a GET reply head that
// never ends, and the requests waiting for a tunnel that is not up yet.
TEST_F(TunnelClientTest, AReplyHeadAndTheWaitingRequestsAreBounded) {
  makeClient();
  request(kOptions);
  Peer get;
  ASSERT_TRUE(accept(get));
  // Requests beyond the bound of the waiting ones are dropped, whole.
  const std::string big(3000, 'r');
  const size_t each = base64Encode(big).size();
  size_t expected = base64Encode(kOptions).size();
  for (int i = 0; i < 400; ++i) {
    request(big);
    if (expected + each <= HttpClient::kMaxPending) expected += each;
    EXPECT_EQ(client_->pendingSize(), expected);
  }
  EXPECT_LE(client_->pendingSize(), HttpClient::kMaxPending);
  EXPECT_GT(client_->pendingSize() + each, HttpClient::kMaxPending);
  // A head up to the bound without its end is still read; one byte more ends the tunnel.
  const std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
  std::string filler = head + std::string(HttpClient::kMaxReplyHead - head.size(), 'x');
  get.send(filler);
  // The head is looked at in the read that counts its bytes.
  ASSERT_TRUE(runUntil([&] { return client_->getReceivedBytes() == filler.size(); }));
  EXPECT_TRUE(events_->list.empty());
  get.send("x");
  ASSERT_TRUE(runUntil([&] { return !events_->list.empty(); }));
  EXPECT_EQ(events_->list[0].event, EventCode::StreamEnded);
  EXPECT_EQ(events_->list[0].status, 500);
  EXPECT_EQ(events_->list[0].text.rfind("httpClient - server rejected request: HTTP/1.1 200 OK", 0), 0u);
  EXPECT_LT(events_->list[0].text.size(), 400u) << "the head is shown cut short";
  EXPECT_FALSE(client_->hasGetLeg());
  EXPECT_EQ(client_->pendingSize(), 0u);
  ASSERT_TRUE(runUntil([&] { return get.ended(); }));
}

}  // namespace
}  // namespace tcptest
