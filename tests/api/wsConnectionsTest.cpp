/*
 * Drives the WebSocket connection classes without a socket: the tests call the receive and
 * writable handlers themselves, and a recording transport keeps what is written and counts
 * callback requests and drops. The first tests cover assembling fragments, queueing and closing on
 * a bare connection. The fixture's tests then run whole exchanges with real tokens and services: a
 * text message goes in, the reply is queued, and draining the connection writes it out. A drain
 * that returns false means the connection has ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/wsConnections.h"
#include "utils/logger.h"
#include "wsTestSupport.h"

namespace {

using namespace wstest;
namespace R = WsReplies;

// Records the whole messages a connection is handed.
class TestConnection : public BasicConnection {
public:
    TestConnection(WsTransport& transport, size_t limit = 1024) : BasicConnection(fakeHandle(), transport, limit) {}
    void OnTextMessage(const std::string& message) override { texts.push_back(message); }
    void OnBinaryMessage(const std::string& message) override { binaries.push_back(message); }
    // Sets the flag directly, so that the queue can be tested without a token or a service.
    void Authorize() { authorized.store(true); }
    void Close() { closing.store(true); }
    std::vector<std::string> texts, binaries;
};

// The last two arguments of OnReceive are the binary flag and the final-fragment flag. Pieces are
// held until a final one comes, so "ab", "cd" and "e" arrive as one "abcde". An empty final piece
// still counts as a message and is delivered as "".
TEST(BasicConnection, FragmentsMakeOneMessageAfterTheFinalOne) {
    RecordingTransport transport;
    TestConnection connection(transport);
    EXPECT_TRUE(connection.OnReceive("ab", 2, false, false));
    EXPECT_TRUE(connection.OnReceive("cd", 2, false, false));
    EXPECT_TRUE(connection.texts.empty());
    EXPECT_TRUE(connection.OnReceive("e", 1, false, true));
    EXPECT_TRUE(connection.OnReceive(std::string("\0\1", 2).data(), 2, true, true));
    EXPECT_TRUE(connection.OnReceive("", 0, false, true));
    EXPECT_EQ(connection.texts, (std::vector<std::string>{"abcde", ""}));
    EXPECT_EQ(connection.binaries, (std::vector<std::string>{std::string("\0\1", 2)}));
}

// The limit applies to the sum of a message's fragments, not to each one: 5 + 6 = 11 bytes pass
// the limit of 10, although either piece alone would fit. The count starts again after a finished
// message, or the 5 bytes following the full 10 would already fail.
TEST(BasicConnection, MessagesPastTheProtocolLimitCloseTheConnection) {
    RecordingTransport transport;
    TestConnection connection(transport, 10);
    EXPECT_TRUE(connection.OnReceive("0123456789", 10, true, true));  // exactly the limit
    EXPECT_TRUE(connection.OnReceive("01234", 5, true, false));
    EXPECT_FALSE(connection.OnReceive("567890", 6, true, false));
    EXPECT_EQ(connection.binaries.size(), 1u);
}

// Send drops messages until the connection is authorized, and Enqueue drops empty ones. Neither
// asks for a writable callback, so the count is exactly 5 after the five real messages. The five
// writes add one request each, which makes 10.
TEST(BasicConnection, QueuedMessagesGoOutOnePerWritableCallbackInOrder) {
    RecordingTransport transport;
    TestConnection connection(transport);
    connection.Send("not authorized");
    connection.Enqueue("");
    EXPECT_EQ(connection.QueuedMessages(), 0u);
    connection.Authorize();
    for (int i = 1; i <= 5; ++i) connection.Send("m" + std::to_string(i));
    EXPECT_EQ(transport.writableRequests, 5);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(connection.OnWritable());
        EXPECT_EQ(transport.Written().size(), static_cast<size_t>(i));
    }
    EXPECT_EQ(transport.Written(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    // Each write asks for the next callback, also the last one.
    EXPECT_EQ(transport.writableRequests, 10);
    EXPECT_TRUE(connection.OnWritable());  // nothing left: nothing written
    EXPECT_EQ(transport.Written().size(), 5u);
}

// Enqueue, unlike Send, works without authorization; a refused client could not be told the reason
// otherwise. A closing connection writes one message and returns false, so "second" is never sent.
TEST(BasicConnection, ClosingWritesTheOldestMessageThenCloses) {
    RecordingTransport transport;
    TestConnection connection(transport);
    connection.Enqueue("first");
    connection.Enqueue("second");
    connection.Close();
    EXPECT_FALSE(connection.OnWritable());
    EXPECT_EQ(transport.Written(), (std::vector<std::string>{"first"}));
}

TEST(BasicConnection, AClientThatStopsReadingIsDroppedOnceInsteadOfQueuedWithoutEnd) {
    RecordingTransport transport;
    TestConnection connection(transport);
    const std::string big(BasicConnection::kMaxQueuedBytes / 4, 'x');
    // Four quarters stay within the limit, so nothing is dropped yet; the next message goes past
    // it. The drop empties the queue, and later messages are discarded without a second drop.
    for (int i = 0; i < 4; ++i) connection.Enqueue(big);
    EXPECT_EQ(transport.drops, 0);
    connection.Enqueue("one more");
    EXPECT_EQ(transport.drops, 1);
    EXPECT_EQ(connection.QueuedMessages(), 0u);
    connection.Enqueue("and another");
    EXPECT_EQ(transport.drops, 1);
    EXPECT_EQ(connection.QueuedMessages(), 0u);
}

// Gives each test a running pip service 1, a running screen-sharing service 2 and a disabled pip
// service 3, so that a wrong type and a service that is not running can be told apart.
class ConnectionsTest : public ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        Logger::SetLevel(Logger::Debug);
        runServices(R"({"services":[)"
                    R"({"enabled":1,"id":1,"name":"pip","customName":"Door"},)"
                    R"({"enabled":1,"id":2,"name":"screenSharing","customName":"Screen One"},)"
                    R"({"enabled":0,"id":3,"name":"pip","customName":"Off"}]})");
    }
    void TearDown() override {
        // The time-out is shared by the whole process. Without this reset, the 50 ms some tests
        // set would carry over into later ones.
        AuthorizationTimeout::milliseconds.store(60000);
        ServicesFixture::TearDown();
    }
    std::string token() { return getAppContext().tokenStore.Create(); }
    // Makes an authorization with a fresh token, since a token is accepted once. The extra text
    // must begin with its own comma: ,"serviceID":1 gives {"authorization":"...","serviceID":1}.
    std::string auth(const std::string& extra = "") {
        return R"({"authorization":")" + token() + "\"" + extra + "}";
    }
    RecordingTransport transport;
};

TEST_F(ConnectionsTest, ServiceClientAuthorizesAndFeedsItsService) {
    {
        ServiceConnection connection(fakeHandle(), transport, kServicePip);
        connection.OnBinaryMessage("before");  // not authorized: dropped, no reply
        connection.OnTextMessage(auth(R"(,"serviceID":1)"));
        EXPECT_TRUE(connection.IsAuthorized());
        EXPECT_FALSE(connection.IsClosing());
        EXPECT_TRUE(drain(connection));
        EXPECT_EQ(transport.Written(), (std::vector<std::string>{R::kAuthorized}));
        connection.OnTextMessage(R"({"x":5})");
        connection.OnBinaryMessage("jpeg");
        EXPECT_EQ(feeds[1]->Texts(), (std::vector<int>{5}));
        EXPECT_EQ(feeds[1]->Frames(), (std::vector<std::string>{"jpeg"}));
        EXPECT_EQ(feeds[1]->Closed(), 0);
    }
    // The connection was destroyed at the end of the block, and that closes the feed, exactly
    // once.
    EXPECT_EQ(feeds[1]->Closed(), 1);
    EXPECT_EQ(feeds[3]->Frames().size(), 0u);
}

// Rows built with auth() carry a valid token, so their refusal must come from the choice of
// service. With neither an id nor a name the first service is taken: here that is pip, which a
// screen-sharing client may not use. Names must match in full, so "Door2" does not find "Door".
TEST_F(ConnectionsTest, ServiceClientRefusals) {
    struct Case {
        std::string name;
        int type;
        std::string message;
        const char* reply;
    } cases[] = {
        {"pip asks for a screen-sharing service", kServicePip, auth(R"(,"serviceID":2)"), R::kInvalidServiceId},
        {"service not running", kServicePip, auth(R"(,"serviceID":3)"), R::kInvalidServiceId},
        {"no such service", kServiceScreenSharing, auth(R"(,"service_name":"Door2")"), R::kInvalidServiceId},
        {"first service is of another type", kServiceScreenSharing, auth(), R::kInvalidServiceId},
        {"unknown token", kServicePip, R"({"authorization":"AAAAAAAAAAAAAAAAAAAA","serviceID":1})",
         R::kInvalidToken},
        {"not json", kServicePip, "hello", R::kUnknownMessage},
        {"no authorization before", kServicePip, R"({"serviceID":1})", R::kUnknownMessage},
        {"token not a text", kServicePip, R"({"authorization":1,"serviceID":1})", R::kUnknownMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport recorder;
        ServiceConnection connection(fakeHandle(), recorder, c.type);
        connection.OnTextMessage(c.message);
        EXPECT_FALSE(connection.IsAuthorized());
        EXPECT_TRUE(connection.IsClosing());
        EXPECT_FALSE(drain(connection));
        EXPECT_EQ(recorder.Written(), (std::vector<std::string>{c.reply}));
    }
}

// The token is spent before the service is looked up. Service 2 has the wrong type for a pip
// client, so the first attempt fails, and the same token is then invalid even for the matching
// service 1.
TEST_F(ConnectionsTest, ATokenIsUsedUpAlsoWhenTheServiceIsRefused) {
    const std::string once = token();
    {
        ServiceConnection connection(fakeHandle(), transport, kServicePip);
        connection.OnTextMessage(R"({"authorization":")" + once + R"(","serviceID":2})");
        EXPECT_TRUE(connection.IsClosing());
    }
    ServiceConnection again(fakeHandle(), transport, kServicePip);
    again.OnTextMessage(R"({"authorization":")" + once + R"(","serviceID":1})");
    EXPECT_FALSE(again.IsAuthorized());
    EXPECT_FALSE(drain(again));
    EXPECT_EQ(transport.Written().back(), R::kInvalidToken);
}

// The binding outlives a stop and start of the services. Input that arrives in between is
// discarded, not kept for later, and does not end the connection: the feed sees "f1" and "f2"
// only.
TEST_F(ConnectionsTest, NameInAnotherCaseBindsAndFollowsTheServiceThroughStops) {
    ServiceConnection connection(fakeHandle(), transport, kServiceScreenSharing);
    connection.OnTextMessage(auth(R"(,"service_name":"SCREEN one")"));
    ASSERT_TRUE(connection.IsAuthorized());
    connection.OnBinaryMessage("f1");
    getAppContext().serviceManager->StopServices();
    connection.OnBinaryMessage("while stopped");
    connection.OnTextMessage(R"({"x":1})");
    EXPECT_FALSE(connection.IsClosing());
    getAppContext().serviceManager->StartServices();
    connection.OnBinaryMessage("f2");
    EXPECT_EQ(feeds[2]->Frames(), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(feeds[2]->Texts().empty());
    // An authorized client's text that is no object still ends it.
    connection.OnTextMessage("[1]");
    EXPECT_TRUE(connection.IsClosing());
}

// Authorizing triggers one replay by itself, and each sendInitData another. An unknown command
// leaves the connection open, but an object with neither a command nor an authorization ends it.
TEST_F(ConnectionsTest, EventClientAuthorizesThenAsksForTheReplay) {
    int replays = 0;
    EventsConnection connection(fakeHandle(), transport, [&] { ++replays; });
    connection.Send("event before authorization");
    connection.OnBinaryMessage("ignored");
    connection.OnTextMessage(auth());
    EXPECT_EQ(replays, 1);
    connection.OnTextMessage(R"({"command":"sendInitData"})");
    EXPECT_EQ(replays, 2);
    connection.OnTextMessage(R"({"command":"reboot"})");  // warned about, nothing else
    EXPECT_EQ(replays, 2);
    EXPECT_FALSE(connection.IsClosing());
    EXPECT_TRUE(drain(connection));
    EXPECT_EQ(transport.Written(), (std::vector<std::string>{R::kAuthorized}));
    connection.OnTextMessage(R"({"other":1})");
    EXPECT_FALSE(drain(connection));
    EXPECT_EQ(transport.Written().back(), R::kUnknownMessage);
}

// A command sent before authorization is refused as an unknown message, and no refusal may trigger
// the replay.
TEST_F(ConnectionsTest, EventClientRefusals) {
    struct Case {
        std::string message;
        const char* reply;
    } cases[] = {
        {R"({"command":"sendInitData"})", R::kUnknownMessage},
        {R"({"authorization":"nope"})", R::kInvalidToken},
        {"", R::kUnknownMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RecordingTransport recorder;
        int replays = 0;
        EventsConnection connection(fakeHandle(), recorder, [&] { ++replays; });
        connection.OnTextMessage(c.message);
        EXPECT_FALSE(drain(connection));
        EXPECT_EQ(recorder.Written(), (std::vector<std::string>{c.reply}));
        EXPECT_EQ(replays, 0);
    }
}

TEST_F(ConnectionsTest, UnauthorizedConnectionsTimeOutOnTheMainLoop) {
    // Must be set before the connections are made: the waiting one gets no call after its
    // constructor, so its time-out starts there.
    AuthorizationTimeout::milliseconds.store(50);
    EventsConnection waiting(fakeHandle(1), transport, nullptr);
    ServiceConnection authorized(fakeHandle(2), transport, kServicePip);
    authorized.OnTextMessage(auth(R"(,"serviceID":1)"));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return waiting.IsClosing(); }, 5000));
    EXPECT_FALSE(drain(waiting));
    EXPECT_EQ(transport.Written(), (std::vector<std::string>{R::kTimeout}));
    // The authorized one had its time-out removed.
    testsupport::pumpUntil([] { return false; }, 200);
    EXPECT_FALSE(authorized.IsClosing());
}

// The destructor has to cancel the pending time-out. Running the main loop for 200 ms, four times
// the time-out, gives one left behind the chance to fire.
TEST_F(ConnectionsTest, ReleasingAConnectionRemovesItsTimeOut) {
    AuthorizationTimeout::milliseconds.store(50);
    { EventsConnection gone(fakeHandle(), transport, nullptr); }
    // Nothing fires into the released object (ASan would tell).
    testsupport::pumpUntil([] { return false; }, 200);
    EXPECT_TRUE(transport.Written().empty());
}

}  // namespace
