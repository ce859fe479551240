/*
 * Tests the start-up code's handling of changed parameters, rotation parsing, shutdown and
 * termination signals. A parameter test writes to the store or directly to the manager's cache,
 * then turns the GLib main loop until the change timer has run its batch. Results are read from
 * the pending queue, the cached values, the captured log and the decisions passed to the
 * enabled-rule listener. The application context, logger level and listener are shared by the
 * whole process, so each test has to leave them as the next one expects.
 */
#include "appContext.h"

#include <axparameterStore.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../utils/mainLoop.h"
#include "../utils/testRoot.h"
#include "utils/logger.h"

namespace {

// A failed ASSERT here leaves only this helper; the calling test carries on.
void SetParam(const std::string& key, const std::string& value) {
  ASSERT_TRUE(axp_store_set("quillvista", key.c_str(), value.c_str(), nullptr)) << key;
}

// The parameter handling of start-up, driven through the parameter store's files.
class AppParamsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The batch's start and done lines are logged at Debug, so the Info level that TearDown
    // restores would hide them.
    Logger::SetLevel(Logger::Debug);
    decisions.clear();
    // The listener captures this fixture, so it must be removed before the fixture is destroyed.
    setEnabledRuleListener([this](bool enabled) { decisions.push_back(enabled); });
    AppContext& ctx = getAppContext();
    ctx.paramsManager = std::make_shared<ParamsManager>(AppConfig::kParameterGroup);
    for (const std::string& name : AppConfig::watchedParameterNames()) {
      ASSERT_TRUE(ctx.paramsManager->WatchParam(name)) << name;
      ASSERT_TRUE(ctx.paramsManager->RegisterCallback(name, onParameterChanged)) << name;
    }
  }
  void TearDown() override {
    // A timer still armed would fire in a later test, so its batch is run out while the listener
    // and the manager still exist.
    RunLoopUntil([] { return !paramChangeTimerArmed(); });
    setEnabledRuleListener(nullptr);
    getAppContext().paramsManager.reset();
    Logger::SetLevel(Logger::Info);
  }
  std::string Cached(const std::string& name) {
    return getAppContext().paramsManager->GetWatchedParams()[name];
  }

  TestRoot root;
  std::vector<bool> decisions;
};

TEST_F(AppParamsTest, EnableRuleNeedsExactlyOne) {
  // The rule compares text, not numbers: "01" counts as disabled although its numeric value is 1.
  struct Case {
    std::string value;
    bool enabled;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}, {"01", false},
               {"yes", false}};
  for (const auto& c : cases) {
    getAppContext().paramsManager->UpdateParam("Enabled", c.value);
    EXPECT_EQ(applyEnabledParameter(), c.enabled) << "'" << c.value << "'";
  }
  // Values are trimmed by the store before the rule sees them.
  getAppContext().paramsManager->UpdateParam("Enabled", "1 ");
  EXPECT_EQ(Cached("Enabled"), "1");
}

TEST_F(AppParamsTest, BurstOfChangesIsOneBatch) {
  // "Enabled" goes 1 -> 0 -> 1 within the 200 ms window: both changes are
  // stored in order in one batch and the rule sees only the final "1".
  SetParam("Enabled", "0");
  // The condition runs on every turn of the loop, so the flag limits it to one write. Waiting
  // until "0" is queued keeps the two writes apart, so that each gets its own entry.
  bool wroteSecond = false;
  ASSERT_TRUE(RunLoopUntil([&] {
    if (!wroteSecond && pendingParamChangesForTest().size() == 1) {
      SetParam("Enabled", "1");
      wroteSecond = true;
    }
    return pendingParamChangesForTest().size() == 2;
  }));
  // Copied now, because the batch empties the queue.
  const auto queued = pendingParamChangesForTest();
  EXPECT_EQ(queued[0].first, "root.quillvista.Enabled");
  EXPECT_EQ(queued[0].second, "0");
  EXPECT_EQ(queued[1].second, "1");
  EXPECT_TRUE(paramChangeTimerArmed());
  EXPECT_TRUE(decisions.empty()) << "nothing happens before the 200 ms are over";

  ASSERT_TRUE(RunLoopUntil([] { return !paramChangeTimerArmed(); }));
  EXPECT_TRUE(pendingParamChangesForTest().empty());
  EXPECT_EQ(decisions, std::vector<bool>{true}) << "one decision, never a stop in between";
  EXPECT_EQ(Cached("Enabled"), "1");
}

TEST_F(AppParamsTest, DisablingStopsAndLogLevelActsInTheSameBatch) {
  testing::internal::CaptureStdout();
  SetParam("Enabled", "0");
  SetParam("LogLevel", "trace");
  SetParam("Services", "{\"services\":[]}");
  // No timer is armed until the first change is delivered, so the timer check alone would succeed
  // at once. Waiting for a decision as well proves that the batch ran.
  const bool processed = RunLoopUntil([&] { return !decisions.empty() && !paramChangeTimerArmed(); });
  // Ends the capture before any ASSERT can leave the test, and supplies the log for the failure
  // messages.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(processed) << log;
  EXPECT_EQ(decisions, std::vector<bool>{false});
  EXPECT_EQ(Logger::GetLevel(), Logger::Trace);
  EXPECT_EQ(Cached("Services"), "{\"services\":[]}");
  EXPECT_NE(log.find("[ Info    ] Parameter \"root.quillvista.Enabled\" changed\n"),
            std::string::npos)
      << log;
  const size_t start = log.find("[ Debug   ] Process changed params\n");
  const size_t done = log.find("[ Debug   ] Process changed params done\n");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(start, done);
}

TEST_F(AppParamsTest, ChangingOnlyOtherParametersLeavesTheRuleAlone) {
  SetParam("ServerURL", "https://example.invalid/weather");
  SetParam("Version", "9.9.9");
  ASSERT_TRUE(RunLoopUntil([&] { return Cached("Version") == "9.9.9" && !paramChangeTimerArmed(); }));
  EXPECT_TRUE(decisions.empty());
  EXPECT_EQ(Cached("ServerURL"), "https://example.invalid/weather");
}

TEST_F(AppParamsTest, OneSecondPollReportsWhatTheCacheMissed) {
  // A change the platform callback has not delivered yet: the poll finds it.
  getAppContext().paramsManager->UpdateParam("LogLevel", "error");
  // Only the cache was set to "error"; the store still holds "info". The poll queues the store's
  // value, under the short name instead of the full "root.quillvista." path. FALSE removes a GLib
  // timer source.
  EXPECT_FALSE(onParamPollTimer(nullptr)) << "the poll runs once";
  ASSERT_FALSE(pendingParamChangesForTest().empty());
  EXPECT_EQ(pendingParamChangesForTest()[0].first, "LogLevel");
  EXPECT_EQ(pendingParamChangesForTest()[0].second, "info");
}

TEST(AppContext, ParseRotationAndShutdownOrder) {
  struct Case {
    std::string text;
    int rotation;
  } cases[] = {{"180", 180}, {"  90", 90}, {"270deg", 270}, {"", 0}, {"abc", 0}, {"-90", -90}};
  // Leading blanks are skipped and parsing stops at the first non-digit, so "270deg" gives 270.
  // Text without a number gives 0, and a negative angle is kept, not turned into 270.
  for (const auto& c : cases) EXPECT_EQ(parseRotation(c.text), c.rotation) << c.text;

  AppContext& ctx = getAppContext();
  EXPECT_EQ(&ctx, &getAppContext());
  ctx.Shutdown();  // with nothing created it releases nothing and does not fail
  EXPECT_EQ(ctx.serviceManager, nullptr);
}

TEST(AppContext, TerminationSignalQuitsTheLoop) {
  AppContext& ctx = getAppContext();
  // The handler gets no argument and finds its loop through the context.
  ctx.mainLoop = g_main_loop_new(nullptr, FALSE);
  // A signal that arrives before the loop runs ends it at its first iteration.
  g_idle_add(
      [](gpointer) -> gboolean {
        onTerminationSignal(nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // A quit issued before this call would be lost, since running the loop marks it as running
  // again; the idle callback therefore calls the handler from inside it.
  g_main_loop_run(ctx.mainLoop);
  EXPECT_FALSE(g_main_loop_is_running(ctx.mainLoop));
  g_main_loop_unref(ctx.mainLoop);
  ctx.mainLoop = nullptr;
  // Called with no loop in the context, the handler must still return true, which keeps a GLib
  // source installed.
  EXPECT_TRUE(onTerminationSignal(nullptr)) << "the handler stays installed";
}

}  // namespace
