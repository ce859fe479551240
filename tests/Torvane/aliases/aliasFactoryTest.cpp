/*
 * Checks how aliases are added, taken, removed and expired, and what their JSON and log text look
 * like. The fixture publishes a libevent base through the server context, and the tests turn its
 * loop themselves, so time-outs fire only inside runUntil. To show that something does not happen,
 * a test passes a condition that stays false and lets the loop run for the whole limit. Tests that
 * search the log raise the level to debug first, and TearDown sets it to info again.
 */
#include <gtest/gtest.h>

#include <event2/event.h>

#include <chrono>
#include <functional>

#include "aliases/aliasFactory.h"
#include "communication/userData.h"
#include "serverContext.h"
#include "utils/serverLogger.h"

namespace {

// Gives the context an event base for the alias timers and runs it.
class AliasFactoryTest : public testing::Test {
 protected:
  // The factory member is built before this runs, so the base has to reach it through the server
  // context, ahead of the first alias with a timer.
  void SetUp() override {
    base = event_base_new();
    getServerContext().eventBase = base;
    ServerLogger::setTimestamps(false);
  }
  void TearDown() override {
    factory.reset();  // timers go before their base
    // Cleared before the base is freed, so the global context does not keep a dangling pointer for
    // the next test.
    getServerContext().eventBase = nullptr;
    event_base_free(base);
    ServerLogger::setLevel("info");
  }

  // Runs the loop until `done` holds or `limit` passes; returns `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      timeval slice{0, 20000};
      // Arms a one-shot exit after 20000 microseconds, 20 ms. Without it the dispatch would go on
      // until no event is pending, possibly for an alias's whole time-out, and neither `done` nor
      // the deadline would be looked at.
      event_base_loopexit(base, &slice);
      event_base_dispatch(base);
    }
    // Asked once more, because the condition may have come true in the last slice, after the
    // loop's own check.
    return done();
  }
  bool listed(const std::string& name) { return factory->getAliases().count(name) != 0; }

  event_base* base = nullptr;
  std::unique_ptr<AliasFactory> factory = std::make_unique<AliasFactory>();
};

// A non-persistent alias leaves the list with the first take. `alias` is held through the wait, so
// the missing time-out message cannot be explained by the alias having been destroyed.
TEST_F(AliasFactoryTest, TakenAliasLeavesAndNeverTimesOut) {
  ServerLogger::setLevel("debug");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(factory->addLiveAlias("a", 1, false, "s", false, true));
  auto alias = factory->takeAlias("a");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->name, "a");
  EXPECT_FALSE(listed("a"));
  EXPECT_EQ(factory->takeAlias("a"), nullptr);
  runUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Alias timeout"), std::string::npos);
}

// Both takes return the same object and leave it listed. It expires from the list although two
// references to it are still held.
TEST_F(AliasFactoryTest, PersistentAliasIsTakenRepeatedlyUntilItExpires) {
  ServerLogger::setLevel("debug");
  ASSERT_TRUE(factory->addLiveAlias("a", 1, true, "s", false, false));
  auto first = factory->takeAlias("a");
  auto second = factory->takeAlias("a");
  EXPECT_EQ(first, second);
  // Capture starts after the takes, so the text searched comes from the wait for the expiry alone.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(runUntil([&] { return !listed("a"); }, std::chrono::seconds(5)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ DEBUG ] Alias timeout - type: live, name: a, timeout: 1, persistent: 1, "
                     "streamName: s, buffer: 0"),
            std::string::npos)
      << out;
  EXPECT_EQ(first->factory, nullptr);  // detached: a held alias never reaches a gone factory
}

TEST_F(AliasFactoryTest, SecondAddIsRefusedAndTheFirstKeepsItsExpiry) {
  ASSERT_TRUE(factory->addLiveAlias("a", 1, false, "s", false, true));
  // The refused call asks for a time-out of 100: had it replaced the first one, the alias would
  // still be listed when the five-second limit below runs out.
  EXPECT_FALSE(factory->addLiveAlias("a", 100, false, "other", false, true));
  EXPECT_EQ(factory->getAliases().at("a")->streamName, "s");
  EXPECT_TRUE(runUntil([&] { return !listed("a"); }, std::chrono::seconds(5)));
}

// Time-out 0 means that no timer is made at all. The take already removes the entry, so the later
// removeAlias finds nothing and returns false.
TEST_F(AliasFactoryTest, TimeoutZeroNeverExpiresAndGoesOnTheFirstTake) {
  ASSERT_TRUE(factory->addSwitcherAlias("z", 0, false, "sw", true));
  EXPECT_EQ(factory->getAliases().at("z")->timer, nullptr);
  runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(listed("z"));
  EXPECT_NE(factory->takeAlias("z"), nullptr);
  EXPECT_FALSE(listed("z"));
  EXPECT_FALSE(factory->removeAlias("z"));
}

// A held alias removed from the factory must not erase a newer alias of the
// same name when its old time-out comes due.
TEST_F(AliasFactoryTest, OldTimeoutNeverErasesANewerAliasOfTheSameName) {
  // Persistent, so the take below leaves it listed and removeAlias still has an entry to remove.
  ASSERT_TRUE(factory->addLiveAlias("a", 1, true, "old", false, true));
  auto held = factory->takeAlias("a");  // an output connection keeps it
  EXPECT_TRUE(factory->removeAlias("a"));
  // With time-out 0 the newer alias cannot expire by itself; if it vanished during the wait, the
  // old timer would be the cause.
  ASSERT_TRUE(factory->addLiveAlias("a", 0, false, "new", false, true));
  runUntil([] { return false; }, std::chrono::milliseconds(1500));
  ASSERT_TRUE(listed("a"));
  EXPECT_EQ(factory->getAliases().at("a")->streamName, "new");

  // Even a late firing of the old payload leaves the newer entry alone.
  held->factory = factory.get();
  // `held` is alive and its factory pointer is set again, so neither a dead alias nor a missing
  // factory can be the reason why the newer entry survives.
  AliasFactory::onAliasTimeout(std::make_shared<UserDataAliasWeak>(held));
  EXPECT_TRUE(listed("a"));
  // A payload of another type and a null one must both be ignored.
  AliasFactory::onAliasTimeout(std::make_shared<UserDataString>("not an alias"));
  AliasFactory::onAliasTimeout(nullptr);
  held->factory = nullptr;
}

TEST_F(AliasFactoryTest, RemovingAndClearingCancelTimersAndFreeNames) {
  ASSERT_TRUE(factory->addLiveAlias("a", 1, false, "s", false, true));
  // The weak pointer expires as soon as the alias is removed, which shows that no pending timer
  // keeps a strong reference to it.
  std::weak_ptr<Alias> weak = factory->getAliases().at("a");
  EXPECT_TRUE(factory->removeAlias("a"));
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(factory->addLiveAlias("a", 1, false, "s", false, true));
  ASSERT_TRUE(factory->addSwitcherAudioPushAlias("b", 1, true, "sw"));
  // Taken from a persistent alias, so "b" is still listed when clear runs and its timer has to be
  // cancelled there.
  auto held = factory->takeAlias("b");
  factory->clear();
  EXPECT_TRUE(factory->getAliases().empty());
  factory.reset();  // a held alias outlives its factory without a pending timer
  EXPECT_EQ(held->timer, nullptr);
  // Turns the loop after the factory is gone, giving a timer that was left behind the time to
  // fire.
  runUntil([] { return false; }, std::chrono::milliseconds(1300));
}

// "b" is added before "a", so insertion order would fail the comparison below.
TEST_F(AliasFactoryTest, ListingIsInNameOrderWithEachTypesJson) {
  ASSERT_TRUE(factory->addLiveAlias("b", 30, false, "s", false, true));
  ASSERT_TRUE(factory->addLiveAlias("a", 30, false, "s", false, true));
  // The password itself contains a ':'. It must be masked from the first colon up to the '@',
  // giving "root:***@cam".
  ASSERT_TRUE(factory->addLiveRtspAlias("c", 60, true, "live_12", "rtsp://root:s3cr:et@cam:554/x",
                                        "tcp", "", 80, "av", "u1"));
  ASSERT_TRUE(factory->addRecordingAlias("d", 5, false, "", "", RecordingList(2), true, 1.0, 1.0,
                                         0, false, "q\"x"));
  ASSERT_TRUE(factory->addRecordingPushAlias("e", 5, false, "st", "rec", -1, MipLevels(1), "u"));
  ASSERT_TRUE(factory->addSwitcherAlias("f", 5, false, "sw\"1", true));
  ASSERT_TRUE(factory->addSwitcherAudioPushAlias("g", 5, false, "sw"));
  std::string list = "[";
  for (const auto& [name, alias] : factory->getAliases()) {
    // A size above 1 means that something follows the "[", so a comma is due.
    if (list.size() > 1) list += ",";
    list += alias->toJson();
  }
  list += "]";
  // Also pins the escaping: '/' becomes "\/" and the quote in sw"1 becomes \". The user data q"x
  // given to the recording alias does not appear in the listing.
  EXPECT_EQ(list,
            "[{\"type\":\"live\",\"alias_name\":\"a\",\"timeout\":30,\"persistent\":false,"
            "\"stream_name\":\"s\"},"
            "{\"type\":\"live\",\"alias_name\":\"b\",\"timeout\":30,\"persistent\":false,"
            "\"stream_name\":\"s\"},"
            "{\"type\":\"live_rtsp\",\"alias_name\":\"c\",\"timeout\":60,\"persistent\":true,"
            "\"rtsp_url\":\"rtsp:\\/\\/root:***@cam:554\\/x\"},"
            "{\"type\":\"recording\",\"alias_name\":\"d\",\"timeout\":5,\"persistent\":false},"
            "{\"type\":\"recording_push\",\"alias_name\":\"e\",\"timeout\":5,\"persistent\":false,"
            "\"stream_name\":\"st\"},"
            "{\"type\":\"switcher\",\"alias_name\":\"f\",\"timeout\":5,\"persistent\":false,"
            "\"switcher_name\":\"sw\\\"1\"},"
            "{\"type\":\"switcher_audio_push\",\"alias_name\":\"g\",\"timeout\":5,"
            "\"persistent\":false,\"switcher_name\":\"sw\"}]");
  EXPECT_EQ(list.find("s3cr"), std::string::npos);
}

TEST_F(AliasFactoryTest, FieldsAndLogTextByType) {
  ASSERT_TRUE(factory->addLiveRtspAlias("r", 60, false, "live_3", "rtsp://cam/x", "http",
                                        "proxy", 8080, "video", "u9"));
  // The reference points into an alias owned by the factory; it stays valid because nothing here
  // removes "r" or runs the loop.
  const Alias& rtsp = *factory->getAliases().at("r");
  EXPECT_EQ(rtsp.type, Alias::LiveRtsp);
  EXPECT_TRUE(rtsp.closeStreamOnDisconnect);
  EXPECT_TRUE(rtsp.isOnDemand());
  EXPECT_FALSE(rtsp.buffer);
  EXPECT_EQ(rtsp.proxyPort, 8080u);
  EXPECT_EQ(rtsp.userId, "u9");
  // Flags print as 0 or 1, and fields this type does not use still appear with their defaults.
  EXPECT_EQ(rtsp.toString(),
            "type: live_rtsp, name: r, timeout: 60, persistent: 0, streamName: live_3, "
            "recordingName: , recordingsCount: 0, realtime: 0, spf: 0, sendNotification: 0, "
            "userData: \"\"");

  ASSERT_TRUE(factory->addRecordingPushAlias("p", 5, true, "st", "rec", 1234, MipLevels(2), "u"));
  const Alias& push = *factory->getAliases().at("p");
  EXPECT_EQ(push.startTime, 1234);
  EXPECT_EQ(push.mipLevels.size(), 2u);
  EXPECT_TRUE(push.buffer);
  EXPECT_FALSE(push.closeStreamOnDisconnect);

  // A type number without a name falls back to "unknown" and shows the defaults of a bare alias:
  // time-out 30, start time -1, speed 1.0.
  Alias unknown(9);
  EXPECT_EQ(unknown.typeName(), "unknown");
  EXPECT_EQ(unknown.toJson(), "{\"type\":\"unknown\",\"alias_name\":\"\",\"timeout\":30,"
                              "\"persistent\":false}");
  EXPECT_EQ(unknown.startTime, -1);
  EXPECT_EQ(unknown.realtimeSpeed, 1.0);
}

}  // namespace
