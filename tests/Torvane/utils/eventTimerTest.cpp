#include "utils/eventTimer.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "serverContext.h"

using namespace std::chrono_literals;

namespace {

// A payload whose release the test can see; UserData itself stays opaque here.
std::shared_ptr<UserData> trackedPayload(bool* released) {
  return std::shared_ptr<UserData>(static_cast<UserData*>(nullptr),
                                   [released](UserData*) { *released = true; });
}

class EventTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    getServerContext().eventBase = base_;
    // A safety net: no test may hang the loop.
    guard_ = std::make_unique<EventTimer>(
        [this](const std::shared_ptr<UserData>&) {
          timedOut_ = true;
          event_base_loopbreak(base_);
        },
        nullptr, 20s, false);
  }
  void TearDown() override {
    guard_.reset();
    getServerContext().eventBase = nullptr;
    event_base_free(base_);
  }
  void run() { event_base_dispatch(base_); }
  void stop() { event_base_loopbreak(base_); }

  event_base* base_ = nullptr;
  std::unique_ptr<EventTimer> guard_;
  bool timedOut_ = false;
};

TEST_F(EventTimerTest, OneShotFiresOnceWithItsPayloadAfterTheDelay) {
  bool released = false;
  auto payload = trackedPayload(&released);
  std::weak_ptr<UserData> given = payload;
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firedAfter{};
  EventTimer timer(
      [&](const std::shared_ptr<UserData>& p) {
        ++calls;
        firedAfter = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(p.owner_before(given) || given.owner_before(p));
      },
      payload, 200ms, false);
  // A later timer ends the loop, so a second firing would be seen.
  EventTimer end([&](const std::shared_ptr<UserData>&) { stop(); }, nullptr, 600ms, false);
  payload.reset();
  run();
  EXPECT_FALSE(timedOut_);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(firedAfter, 190ms);
  EXPECT_FALSE(released);  // the timer still holds it while idle
}

TEST_F(EventTimerTest, PersistentTimerDestroyedInsideItsOwnCallback) {
  bool released = false;
  int calls = 0;
  std::unique_ptr<EventTimer> timer;
  std::unique_ptr<EventTimer> end;
  auto captured = std::make_shared<std::string>("state captured by the callback");
  timer = std::make_unique<EventTimer>(
      [&, captured](const std::shared_ptr<UserData>& p) {
        ++calls;
        if (calls < 3) return;
        timer.reset();  // the owner drops its own timer mid-call
        // The payload and the callback's captured state outlive the reset.
        EXPECT_FALSE(released);
        EXPECT_EQ(p.use_count(), 1);  // only this call's reference is left
        EXPECT_EQ(*captured, "state captured by the callback");
        // Wait a while longer: a fourth firing would show.
        end = std::make_unique<EventTimer>([&](const std::shared_ptr<UserData>&) { stop(); },
                                           nullptr, 300ms, false);
      },
      trackedPayload(&released), 50ms, true);
  captured.reset();
  run();
  EXPECT_FALSE(timedOut_);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(released);
}

TEST_F(EventTimerTest, ZeroDelayRunsAfterTheCurrentCallbackReturns) {
  std::vector<std::string> order;
  std::unique_ptr<EventTimer> deferred;
  EventTimer first(
      [&](const std::shared_ptr<UserData>&) {
        deferred = std::make_unique<EventTimer>(
            [&](const std::shared_ptr<UserData>&) {
              order.push_back("deferred");
              stop();
            },
            nullptr, 0us, false);
        order.push_back("first returns");
      },
      nullptr, 10ms, false);
  run();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "first returns");
  EXPECT_EQ(order[1], "deferred");
}

TEST_F(EventTimerTest, ReplacedTimerIsNeverCalledAndEmptyPayloadArrivesEmpty) {
  bool oldCalled = false;
  bool payloadEmpty = false;
  std::unique_ptr<EventTimer> member = std::make_unique<EventTimer>(
      [&](const std::shared_ptr<UserData>&) { oldCalled = true; }, nullptr, 50ms, false);
  member = std::make_unique<EventTimer>(
      [&](const std::shared_ptr<UserData>& p) {
        payloadEmpty = (p == nullptr);
        stop();
      },
      nullptr, 150ms, false);
  run();
  EXPECT_FALSE(timedOut_);
  EXPECT_FALSE(oldCalled);
  EXPECT_TRUE(payloadEmpty);
}

}  // namespace

namespace {

// restart() pushes a pending time-out back and arms a fired one again: the
// re-armed timer fires once per restart, never before its delay from the restart.
TEST_F(EventTimerTest, RestartCountsTheDelayAgainFromNow) {
  std::vector<std::chrono::steady_clock::time_point> fired;
  const auto start = std::chrono::steady_clock::now();
  EventTimer timer([&](const std::shared_ptr<UserData>&) {
    fired.push_back(std::chrono::steady_clock::now());
    stop();
  }, nullptr, 200ms, false);
  // Restarted by another timer at 100 ms or later: it fires 200 ms after
  // that, never at its first 200 ms. (Inside the loop libevent counts from the
  // pass's cached time, which is no earlier than the restarter's due time.)
  EventTimer restarter([&](const std::shared_ptr<UserData>&) { timer.restart(); }, nullptr,
                       100ms, false);
  run();
  ASSERT_FALSE(timedOut_);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_GE(fired[0] - start, 290ms);  // slack: libevent may read a coarse clock
  // Fired already: a restart arms it once more.
  const auto again = std::chrono::steady_clock::now();
  timer.restart();
  run();
  ASSERT_FALSE(timedOut_);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_GE(fired[1] - again, 190ms);
}

}  // namespace
