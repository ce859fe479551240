// The outgoing WebSocket client and the notification client against a real
// endpoint (python3-websockets) and against raw sockets that answer wrongly.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "pullFixture.h"
#include "websocket/wsClient.h"

using namespace std::chrono_literals;
using namespace pulltest;

namespace {

// Stands at both ends of the client under test: as sender it only pushes messages towards its
// source, as receiver it records what comes down. The two vectors grow together, so the same index
// describes the same message.
class Received : public CommunicatorBase {
 public:
  Received() : CommunicatorBase(21) {}
  void onSourceData(const DataMessage& m, const std::shared_ptr<UserData>&) override {
    payloads.push_back(m.payload);
    binaryFlags.push_back(m.attributes.binary);
  }
  std::vector<std::string> payloads;
  std::vector<bool> binaryFlags;
};

// One upgrade request as the endpoint printed it.
std::vector<std::vector<std::string>> requests(Peer& peer) {
  // Each REQUEST_LINE starts a new inner vector and the HEADER lines after it are appended there,
  // so index 0 is the request line and the headers follow in printed order. A retry shows up as a
  // second element.
  std::vector<std::vector<std::string>> out;
  for (const auto& line : peer.lines()) {
    // A header seen before any request line is dropped, because back() on an empty vector is
    // undefined.
    if (line.rfind("REQUEST_LINE ", 0) == 0) out.push_back({line.substr(13)});
    else if (line.rfind("HEADER ", 0) == 0 && !out.empty()) out.back().push_back(line.substr(7));
  }
  return out;
}

// A test may call connectTo several times; each call replaces the endpoint, client, nodes and log.
// loop_ is declared first and so is destroyed last, after the clients that were used with it.
class WsClientTest : public ::testing::Test {
 protected:
  // A client towards a fresh endpoint in the given mode, with a sender node
  // above it, a receiver below it and an event log.
  void connectTo(const std::string& mode, const std::string& user = "", const std::string& password = "",
                 const std::string& protocol = "notifications") {
    // The endpoint is given the same credentials in every mode, so a test chooses between a good
    // and a bad login only by what it passes to the client.
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3",
                                                            scriptPath("notifyEndpoint.py"), mode,
                                                            "user", "pw"});
    port_ = peer_->waitLine("PORT ", 20s);
    // std::stoul throws on an empty string, so a missing port has to stop the setup here.
    ASSERT_FALSE(port_.empty());
    client_ = std::make_shared<WsClient>("127.0.0.1", std::stoul(port_), "/ws", user, password,
                                         "camera.local", protocol);
    sender_ = std::make_shared<Received>();
    receiver_ = std::make_shared<Received>();
    log_ = std::make_shared<EventLog>();
    sender_->setSource(client_);
    client_->addSink(receiver_);
    // The log is attached before a test sends anything, so events[0] is the first event that
    // follows the send.
    client_->addListener(log_);
  }
  void send(const std::string& text) { sender_->sendToSource(DataMessage(text)); }

  Loop loop_;
  std::unique_ptr<Peer> peer_;
  std::string port_;
  std::shared_ptr<WsClient> client_;
  std::shared_ptr<Received> sender_;
  std::shared_ptr<Received> receiver_;
  std::shared_ptr<EventLog> log_;
};

TEST_F(WsClientTest, UpgradeRequestIsExactAndEarlyMessagesFollowInOrder) {
  connectTo("plain");
  // Sent before the loop has run, so the client has to keep the text until the upgrade is
  // accepted.
  send("first");
  DataMessage binary("second");
  binary.attributes.binary = true;  // still a text frame
  sender_->sendToSource(binary);
  ASSERT_TRUE(loop_.runUntil([&] { return peer_->count("MESSAGE ") == 2; }, 10s));
  EXPECT_TRUE(client_->isOpen());
  auto r = requests(*peer_);
  ASSERT_EQ(r.size(), 1u);
  // Comparing whole vectors checks the order of the headers and that there are no others. Host is
  // the name given to the constructor, not the address connected to.
  const std::vector<std::string> expected = {
      "GET /ws HTTP/1.1",
      "User-Agent: Kestrova Media Server",
      "Host: camera.local",
      "Pragma: no-cache",
      "Cache-Control: no-cache",
      "Connection: Upgrade",
      "Upgrade: websocket",
      "Sec-WebSocket-Version: 13",
      "Sec-WebSocket-Key: " + client_->getKey(),
      "Sec-WebSocket-Protocol: notifications"};
  EXPECT_EQ(r[0], expected);
  // The key is base64 of 16 bytes: five groups of 3 and one byte over make 6 groups of 4
  // characters, 24 with padding.
  EXPECT_EQ(client_->getKey().size(), 24u);
  auto lines = peer_->lines();
  std::vector<std::string> messages;
  for (const auto& l : lines)
    if (l.rfind("MESSAGE ", 0) == 0) messages.push_back(l.substr(8));
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WsClientTest, DigestChallengeIsAnsweredWithOneNewConnection) {
  connectTo("digest", "user", "pw");
  send("hello");
  ASSERT_TRUE(loop_.runUntil([&] { return peer_->count("MESSAGE hello") == 1; }, 10s));
  auto r = requests(*peer_);
  ASSERT_EQ(r.size(), 2u);
  // The first request must go out without credentials; only the challenge brings them into the
  // second.
  for (const auto& h : r[0]) EXPECT_EQ(h.find("Authorization"), std::string::npos) << h;
  ASSERT_GE(r[1].size(), 2u);
  // Index 1 is the first header, so Authorization comes ahead of all the others. rfind with
  // position 0 is a prefix test, which leaves the rest of the digest fields open.
  EXPECT_EQ(r[1][1].rfind("Authorization: Digest username=\"user\",realm=\"notify@loopback\"", 0), 0u);
  // A challenge that gets answered is not reported to listeners.
  EXPECT_EQ(log_->events.size(), 0u);
}

TEST_F(WsClientTest, SecondChallengeIsAnError) {
  connectTo("digest", "user", "wrong");
  send("hello");
  ASSERT_TRUE(loop_.runUntil([&] { return log_->count(EventCode::Error) == 1; }, 10s));
  EXPECT_EQ(log_->events[0].status, 401);
  EXPECT_EQ(log_->events[0].text.rfind("wsClient - server rejected request: HTTP/1.1 401", 0), 0u);
  // Gives a further attempt time to appear; the count must stay at the first request and its one
  // answer.
  loop_.runFor(300ms);
  EXPECT_EQ(requests(*peer_).size(), 2u);
  EXPECT_FALSE(client_->isOpen());
}

TEST_F(WsClientTest, RefusalsByStatus) {
  // 404 and 503 end the stream while 403 is an error, but the event carries the HTTP status in
  // each case.
  struct Case {
    const char* mode;
    uint32_t event;
    int32_t status;
  } cases[] = {{"status:404", EventCode::StreamEnded, 404},
               {"status:503", EventCode::StreamEnded, 503},
               {"status:403", EventCode::Error, 403}};
  for (const auto& c : cases) {
    connectTo(c.mode);
    send("x");
    ASSERT_TRUE(loop_.runUntil([&] { return !log_->events.empty(); }, 10s)) << c.mode;
    EXPECT_EQ(log_->events[0].event, c.event) << c.mode << " " << log_->events[0].text;
    EXPECT_EQ(log_->events[0].status, c.status) << c.mode;
  }
}

TEST_F(WsClientTest, WrongHandshakeAnswers) {
  // In the last case the status line has no space before a code, so none can be split off, and the
  // event is expected to carry 500.
  struct Case {
    const char* mode;
    const char* text;
    int32_t status;
  } cases[] = {
      {"raw:badaccept", "wsClient - \"Sec-WebSocket-Accept:\" invalid or not found", 500},
      {"raw:noproto", "wsClient - unknown or not specified WS protocol", 500},
      {"raw:nospace", "wsClient - server rejected request: HTTP/1.1-GARBAGE", 500},
  };
  for (const auto& c : cases) {
    connectTo(c.mode);
    send("x");
    ASSERT_TRUE(loop_.runUntil([&] { return !log_->events.empty(); }, 10s)) << c.mode;
    EXPECT_EQ(log_->events[0].event, EventCode::Error) << c.mode;
    EXPECT_EQ(log_->events[0].text, c.text);
    EXPECT_EQ(log_->events[0].status, c.status);
    EXPECT_FALSE(client_->isOpen());
  }
  // A client that never opens holds a bounded amount of unsent frames.
  for (int i = 0; i < 4; ++i) send(std::string(3 * 1024 * 1024, 'x'));
  // The sends offer 4 x 3 MiB = 12 MiB to the client of the last case, whose handshake failed. The
  // second check makes sure the limit is not met merely by holding nothing.
  EXPECT_LE(client_->pendingOutputSize(), WsClient::kMaxPendingOutput);
  EXPECT_GT(client_->pendingOutputSize(), 0u);
}

TEST_F(WsClientTest, FramesFromTheServer) {
  connectTo("push", "", "", "rtsp");
  send("x");
  ASSERT_TRUE(loop_.runUntil([&] { return receiver_->payloads.size() == 2; }, 10s));
  EXPECT_EQ(receiver_->payloads, (std::vector<std::string>{"bin", "txt"}));
  // The flag stays false for both payloads, so a receiver cannot tell the frame type from it.
  EXPECT_EQ(receiver_->binaryFlags, (std::vector<bool>{false, false}));

  connectTo("ping");
  send("x");
  // The client answers the ping itself, returning its payload; nothing in the test sends the pong.
  ASSERT_TRUE(loop_.runUntil([&] { return peer_->count("PONG abc") == 1; }, 10s));

  connectTo("close");
  send("x");
  ASSERT_TRUE(loop_.runUntil([&] { return !log_->events.empty(); }, 10s));
  EXPECT_EQ(log_->events[0].event, EventCode::StreamEnded);
  // A close by the server has no text, unlike a failed connection, which ends the stream with a
  // communication error.
  EXPECT_EQ(log_->events[0].text, "");
}

TEST_F(WsClientTest, RefusedConnectionEndsTheClient) {
  connectTo("plain");
  // connectTo only supplies the sender and the log here. The new client starts without links, so
  // source and listener are set again.
  client_ = std::make_shared<WsClient>("127.0.0.1", 1, "/", "", "", "h", "notifications");
  sender_->setSource(client_);
  client_->addListener(log_);
  send("x");
  ASSERT_TRUE(loop_.runUntil([&] { return !log_->events.empty(); }, 10s));
  EXPECT_EQ(log_->events[0].event, EventCode::StreamEnded);
  EXPECT_EQ(log_->events[0].text.rfind("wsClient - communication error: ", 0), 0u);
}

TEST(NotificationTest, EnvelopesReachTheEndpoint) {
  Loop loop;
  Notifications notifications;
  // A reference to the context's own pointer, taken once notifications has been constructed.
  auto& manager = getServerContext().notificationManager;
  manager->send("ServerStarted", "{\"version\":\"2.24.0\"}");
  manager->send("InStreamStop", "{\"stream_name\":\"cam\"}");
  ASSERT_TRUE(loop.runUntil([&] { return notifications.messages().size() == 2; }, 10s));
  const auto messages = notifications.messages();
  // regex_match must cover the whole message, so the spacing, the member order and a time of
  // exactly 16 digits are all fixed.
  EXPECT_TRUE(std::regex_match(
      messages[0], std::regex(R"(\{"type": "ServerStarted","time": \d{16},"data": \{"version":"2\.24\.0"\}\})")))
      << messages[0];
  EXPECT_TRUE(std::regex_match(
      messages[1], std::regex(R"(\{"type": "InStreamStop","time": \d{16},"data": \{"stream_name":"cam"\}\})")))
      << messages[1];
  auto r = requests(notifications.peer());
  // Both notifications travelled over a single connection.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "GET /events HTTP/1.1");
  EXPECT_EQ(r[0].back(), "Sec-WebSocket-Protocol: notifications");

  // Switched off, nothing goes out; switched on again, it does.
  manager->setEnabled(false);
  // This one must be discarded, not held back: if it were sent later, it would be the third
  // message in place of InStreamStart.
  manager->send("InStreamStop", "{}");
  manager->setEnabled(true);
  manager->send("InStreamStart", "{}");
  ASSERT_TRUE(loop.runUntil([&] { return notifications.messages().size() == 3; }, 10s));
  EXPECT_EQ(notifications.messages("InStreamStart").size(), 1u);
}

TEST(NotificationTest, DroppedClientIsReplacedByTheNextNotification) {
  Loop loop;
  Notifications notifications("close");
  auto& manager = getServerContext().notificationManager;
  manager->send("A", "{}");
  // The endpoint closes the connection, after which the manager must let go of its client.
  ASSERT_TRUE(loop.runUntil([&] { return manager->getClient() == nullptr; }, 10s));
  manager->send("B", "{}");
  // Checked before the loop runs again, so send itself has to create the new client.
  ASSERT_TRUE(manager->getClient() != nullptr);
  ASSERT_TRUE(loop.runUntil([&] { return requests(notifications.peer()).size() == 2; }, 10s));
}

TEST(NotificationTest, DigestEndpointAndEmptyUrl) {
  Loop loop;
  Peer peer({"/usr/bin/python3", scriptPath("notifyEndpoint.py"), "digest", "user", "pw"});
  const std::string port = peer.waitLine("PORT ", 20s);
  // This manager is separate from the one in the server context and takes its login from the user
  // part of the URL.
  auto manager = std::make_shared<WsNotificationManager>(
      EndpointUrl("ws://user:pw@127.0.0.1:" + port + "/events"));
  manager->send("ServerStarted", "{\"version\":\"2.24.0\"}");
  ASSERT_TRUE(loop.runUntil([&] { return peer.count("MESSAGE ") == 1; }, 10s));
  EXPECT_EQ(requests(peer).size(), 2u);  // one challenge, one answer

  auto none = std::make_shared<WsNotificationManager>(EndpointUrl(""));
  none->send("ServerStarted", "{}");
  // With an empty URL, send returns without creating a client.
  EXPECT_EQ(none->getClient(), nullptr);
}

}  // namespace
