// The audio-push handler on its own (the WebSocket server refuses the
// sub-protocol in this build, so only a test reaches it): its client
// messages before and after binding, the format and levels it keeps, and
// how it closes.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../tcp/loopFixture.h"
#include "../utils/outsideJsonCases.h"
#include "aliases/aliasFactory.h"
#include "communication/audioPushServerConnection.h"
#include "communication/connectionSwitcher.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"

namespace {

// Keeps the events in arrival order as pairs of code and text, so a test can check the first, the
// last and the number of them. The communicator id and the metadata are dropped.
class Listener : public EventListener {
 public:
  void onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>&) override {
    events.emplace_back(event, text);
  }
  std::vector<std::pair<uint32_t, std::string>> events;
};

DataMessage text(const std::string& payload) { return DataMessage(payload); }
// The flag alone sets this apart from text(). The payload is built from a C string where the tests
// pass a literal, so it must not contain a zero byte, which would cut it short.
DataMessage binary(const std::string& payload) {
  DataMessage message(payload);
  message.attributes.binary = true;
  return message;
}

class AudioPushTest : public tcptest::LoopTest {
 protected:
  // A new factory for each test lets several tests add the same alias, such as "push", without
  // meeting one left by another.
  void SetUp() override {
    LoopTest::SetUp();
    getServerContext().aliasFactory = std::make_shared<AliasFactory>();
  }
  void cleanup() override {
    connection.reset();
    getServerContext().clearRegistries();
    getServerContext().aliasFactory.reset();
  }
  // A new handler, registered as an accepted connection is.
  void accept() {
    // The address ends up in the log prefix the tests look for. The map holds a second reference,
    // so calling accept() again replaces the fixture's pointer but does not take the earlier
    // handler out of the map; the loops below erase it themselves.
    connection = std::make_shared<AudioPushServerConnection>("10.1.2.3");
    serverConnections[connection->getId().id] = connection;
  }
  // Needs accept() to have run, since it reads the id from the current connection.
  bool registered() const { return serverConnections.count(connection->getId().id) != 0; }

  std::shared_ptr<AudioPushServerConnection> connection;
};

TEST_F(AudioPushTest, UnboundMessagesBindOrClose) {
  auto& factory = *getServerContext().aliasFactory;
  ASSERT_TRUE(factory.addLiveAlias("live", 0, true, "cam", false, false));
  // No switcher named "gone" is ever registered, so this alias resolves but its stream does not.
  // "live" resolves too, but to a kind of alias this handler does not take.
  ASSERT_TRUE(factory.addSwitcherAudioPushAlias("orphan", 0, true, "gone"));
  const std::string p = "AudioPushServerConnection(10.1.2.3) - ";
  // "stays" says whether the handler is still among the accepted connections after the message,
  // and "warning" is a part of the log text to be found. Only the unknown message type leaves the
  // connection open.
  struct Case {
    DataMessage message;
    bool stays;
    std::string warning;
  } cases[] = {
      {text("not json"), false, p + "bad request: invalid JSON: not json"},
      {binary("\x01\x02"), false, p + "bad request: invalid JSON: "},  // read as text before binding
      {text("{\"type\":\"AUDIO_LEVEL\"}"), true, p + "bad request: unknown message type: AUDIO_LEVEL"},
      {text("{\"type\":\"ALIAS_NAME\",\"data\":\"\"}"), false, p + "bad request: missing, invalid type or empty ALIAS_NAME"},
      {text("{\"type\":\"ALIAS_NAME\",\"data\":\"nope\"}"), false, p + "bad request: alias not found, alias: nope"},
      {text("{\"type\":\"ALIAS_NAME\",\"data\":\"live\"}"), false, p + "unsupported connection type"},
      {text("{\"type\":\"ALIAS_NAME\",\"data\":\"orphan\"}"), false, p + "bad request: stream not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.payload);
    accept();
    connection->onSinkData(c.message, nullptr);
    EXPECT_NE(log().find(c.warning), std::string::npos) << log();
    EXPECT_FALSE(connection->isBound());
    EXPECT_EQ(registered(), c.stays);
    // Removes the handler that stayed; for one that has already left the map, erasing by key does
    // nothing.
    serverConnections.erase(connection->getId().id);
  }
}

TEST_F(AudioPushTest, BoundConnectionKeepsFormatAndLevels) {
  auto switcher = std::make_shared<ConnectionSwitcher>("sw", SwitcherStream{"snd", SwitcherStream::Live});
  // Must be in place before ALIAS_NAME is sent: the alias leads to the switcher by the name "sw",
  // and without an entry binding would end as it does for "orphan" above.
  getServerContext().switcherConnections["sw"] = switcher;
  ASSERT_TRUE(getServerContext().aliasFactory->addSwitcherAudioPushAlias("push", 0, true, "sw"));
  accept();
  auto listener = std::make_shared<Listener>();
  // Added before binding, because binding itself raises the NewClient event checked below.
  connection->addListener(listener);
  connection->onSinkData(text("{\"type\":\"ALIAS_NAME\",\"data\":\"push\"}"), nullptr);
  ASSERT_TRUE(connection->isBound());
  EXPECT_FALSE(registered()) << "a bound handler leaves the accepted connections";
  ASSERT_FALSE(listener->events.empty());
  EXPECT_EQ(listener->events[0].first, static_cast<uint32_t>(EventCode::NewClient));

  connection->onSinkData(text("{\"type\":\"AUDIO_FORMAT\",\"audio_container\":\"webm\",\"audio_codec\":\"OPUS\","
                              "\"channel_count\":2,\"sample_rate\":48000}"),
                         nullptr);
  ASSERT_TRUE(connection->getAudioFormat());
  // The container was sent in lower case and is still recognised.
  EXPECT_EQ(connection->getAudioFormat()->container, 0u);
  EXPECT_EQ(connection->getAudioFormat()->codec, 1u);
  EXPECT_EQ(connection->getAudioFormat()->channelCount, 2);
  EXPECT_EQ(connection->getAudioFormat()->sampleRate, 48000);
  // The message carries no bit depth, so this value comes from the handler.
  EXPECT_EQ(connection->getAudioFormat()->bitsPerChannel, 32);

  connection->onSinkData(text("{\"type\":\"AUDIO_LEVEL\",\"master_audio\":0.5}"), nullptr);
  // With push_audio missing the whole message is refused: the master level stays at 1 and does not
  // become 0.5.
  EXPECT_FLOAT_EQ(connection->getMasterLevel(), 1.0f);
  connection->onSinkData(text("{\"type\":\"AUDIO_LEVEL\",\"master_audio\":0.5,\"push_audio\":2}"), nullptr);
  EXPECT_FLOAT_EQ(connection->getMasterLevel(), 0.5f);
  // A whole number is accepted as a level, and so is a value above 1.
  EXPECT_FLOAT_EQ(connection->getPushLevel(), 2.0f);
  connection->onSinkData(binary("audio bytes"), nullptr);  // goes to the switcher
  connection->onSinkData(text("{\"type\":\"PING\"}"), nullptr);
  const size_t before = listener->events.size();
  // The last event is still NewClient, so neither the refused level message, the audio nor the
  // unknown PING has closed the connection.
  EXPECT_EQ(listener->events.back().first, static_cast<uint32_t>(EventCode::NewClient));

  // A failed format drops the one before, so the next audio closes.
  connection->onSinkData(text("{\"type\":\"AUDIO_FORMAT\",\"audio_container\":\"WEBM\",\"audio_codec\":\"OPUS\","
                              "\"channel_count\":\"2\",\"sample_rate\":48000}"),
                         nullptr);
  // The channel count is the string "2" instead of a number, which is enough to refuse the
  // message.
  EXPECT_FALSE(connection->getAudioFormat());
  connection->onSinkData(binary("audio bytes"), nullptr);
  ASSERT_EQ(listener->events.size(), before + 1);
  EXPECT_EQ(listener->events.back().first, static_cast<uint32_t>(EventCode::ConnectionClosed));
  EXPECT_EQ(listener->events.back().second, "AudioPushServerConnection(10.1.2.3) - close connection");
  const std::string l = log();
  EXPECT_NE(l.find("bad request: missing or invalid attribute for AUDIO_LEVEL message"), std::string::npos);
  EXPECT_NE(l.find("bad request: unknown message type: PING"), std::string::npos);
  EXPECT_NE(l.find("bad request: missing or invalid attribute for AUDIO_FORMAT message"), std::string::npos);
  EXPECT_NE(l.find("valid AUDIO_FORMAT message is required before first audio data"), std::string::npos);
}

// Texts from outside that are no object, nested past the bound or deep enough
// to have overflowed a recursive parse close the connection, bound or not;
// objects within the bound are read.
TEST_F(AudioPushTest, OutsideJsonIsReadOnlyWithinItsNestingBound) {
  auto switcher = std::make_shared<ConnectionSwitcher>("sw", SwitcherStream{"snd", SwitcherStream::Live});
  getServerContext().switcherConnections["sw"] = switcher;
  ASSERT_TRUE(getServerContext().aliasFactory->addSwitcherAudioPushAlias("push", 0, true, "sw"));
  // Counts the refusals logged so far. The log keeps growing over the cases, so a plain search
  // would also find those of earlier ones; comparing counts ties a refusal to one message.
  const auto refusals = [&] {
    const std::string l = log(), refused = "AudioPushServerConnection(10.1.2.3) - bad request: invalid JSON: ";
    size_t n = 0;
    for (size_t at = l.find(refused); at != std::string::npos; at = l.find(refused, at + 1)) ++n;
    return n;
  };
  for (const OutsideJsonCase& c : outsideJsonCases()) {
    for (const bool bound : {false, true}) {
      SCOPED_TRACE(c.name + (bound ? ", bound" : ", unbound"));
      accept();
      auto listener = std::make_shared<Listener>();
      connection->addListener(listener);
      if (bound) {
        connection->onSinkData(text("{\"type\":\"ALIAS_NAME\",\"data\":\"push\"}"), nullptr);
        ASSERT_TRUE(connection->isBound());
      }
      // Taken after binding, so that only the text under test can change the count.
      const size_t before = refusals();
      connection->onSinkData(text(c.text), nullptr);
      EXPECT_EQ(refusals(), before + (c.isObject ? 0 : 1));
      bool closed = false;
      for (const auto& [event, _] : listener->events) closed |= event == static_cast<uint32_t>(EventCode::ConnectionClosed);
      if (bound) {
        // A bound handler has already left the accepted connections, so its closing is seen
        // through the event. An unbound one is checked through the map instead.
        EXPECT_EQ(closed, !c.isObject);
      } else if (!c.isObject) {
        // An unbound object is not checked here, since it may still close the connection for
        // another reason, such as a missing alias name.
        EXPECT_FALSE(registered());
      }
      serverConnections.erase(connection->getId().id);
    }
  }
}

// A bound connection that goes silent is closed after its time-out (10 s,
// shortened here); every message, audio or not, restarts it.
TEST_F(AudioPushTest, ASilentConnectionIsClosedAndEveryMessageRestartsTheTimeOut) {
  EXPECT_EQ(AudioPushServerConnection::inactivityTimeout(), std::chrono::seconds(10));
  // A copy, not a reference: the next line changes the setting itself, and the old value is needed
  // to restore it.
  const auto saved = AudioPushServerConnection::inactivityTimeout();
  AudioPushServerConnection::inactivityTimeout() = std::chrono::seconds(3);
  auto switcher = std::make_shared<ConnectionSwitcher>("sw", SwitcherStream{"snd", SwitcherStream::Live});
  getServerContext().switcherConnections["sw"] = switcher;
  ASSERT_TRUE(getServerContext().aliasFactory->addSwitcherAudioPushAlias("push", 0, true, "sw"));
  accept();
  auto listener = std::make_shared<Listener>();
  connection->addListener(listener);
  connection->onSinkData(text("{\"type\":\"ALIAS_NAME\",\"data\":\"push\"}"), nullptr);
  ASSERT_TRUE(connection->isBound());
  // Also serves as the condition for runUntil below, so it looks through the events afresh at each
  // call.
  auto closed = [&] {
    for (const auto& [event, _] : listener->events)
      if (event == static_cast<uint32_t>(EventCode::ConnectionClosed)) return true;
    return false;
  };
  // Four seconds of a ping every tenth of one: longer than the time-out,
  // never silent for as long.
  for (int i = 0; i < 40; ++i) {
    runFor(std::chrono::milliseconds(100));
    // PING is an unknown type and is refused with a warning, yet it still counts as activity.
    connection->onSinkData(text("{\"type\":\"PING\"}"), nullptr);
  }
  EXPECT_FALSE(closed());
  EXPECT_EQ(log().find("connection timeout"), std::string::npos);
  // The pings have stopped, so the 3 s time-out can now run out; 20 s is only the upper limit of
  // the wait.
  EXPECT_TRUE(runUntil(closed, std::chrono::seconds(20)));
  EXPECT_NE(log().find("AudioPushServerConnection(10.1.2.3) - connection timeout"), std::string::npos) << log();
  // The setting is static and would otherwise carry over to later tests in the same process.
  AudioPushServerConnection::inactivityTimeout() = saved;
}

}  // namespace
