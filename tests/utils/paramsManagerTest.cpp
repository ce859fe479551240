/*
 * Runs ParamsManager against a parameter store that TestRoot sets up for each test. Values enter
 * the store through direct edits, the parhandclient tool or SetParam, and are read back through
 * GetParam, the watched cache or the callbacks. Reports of store changes arrive only while the
 * main loop runs, so those tests run it until Record has filled g_reported. A report does not
 * change the cache; that takes a call to UpdateParam with the reported name and value.
 */
#include "utils/paramsManager.h"

#include <axparameterStore.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mainLoop.h"
#include "testRoot.h"
#include "utils/fileUtils.h"
#include "utils/logger.h"

namespace {

// One callback call, with its strings copied so that they can be checked after the callback has
// returned.
struct Reported {
  std::string name, value;
  bool onLoopThread;
};
std::vector<Reported> g_reported;
// The test's own thread, because that is where the tests run the main loop. Record compares
// against it to show that no callback comes from another thread.
std::thread::id g_loopThread;

void Record(const gchar* name, const gchar* value, gpointer) {
  g_reported.push_back({name, value, std::this_thread::get_id() == g_loopThread});
}

class ParamsManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would otherwise carry reports over from the previous test.
    g_reported.clear();
    g_loopThread = std::this_thread::get_id();
  }
  // Built before SetUp and destroyed after the test body, so it outlives each ParamsManager that a
  // test creates locally.
  TestRoot root;
};

TEST_F(ParamsManagerTest, UpdateParamMapsReportedNames) {
  ParamsManager params("quillvista");
  ASSERT_TRUE(params.WatchParam("LogLevel"));
  EXPECT_EQ(params.GetWatchedParams().at("LogLevel"), "info");
  // The reported name differs from the watched one in prefix and case, and the value has white
  // space around it; both are normalised before the cache is compared.
  EXPECT_TRUE(params.UpdateParam("root.Quillvista.LogLevel", " debug\n"));
  EXPECT_EQ(params.GetWatchedParams().at("LogLevel"), "debug");
  // False because the cache already holds "debug": the result tells whether something changed. An
  // unwatched name also gives false and is not added.
  EXPECT_FALSE(params.UpdateParam("root.Quillvista.LogLevel", "debug"));
  EXPECT_FALSE(params.UpdateParam("Other", "x"));
  EXPECT_EQ(params.GetWatchedParams().size(), 1u);

  // "root." and the application's own group are removed in whatever case they are written. A name
  // from another group is kept whole, including its "root.".
  struct Case {
    std::string reported, key;
  } cases[] = {{"root.quillvista.Enabled", "Enabled"}, {"Quillvista.Enabled", "Enabled"},
               {"QUILLVISTA.Enabled", "Enabled"},      {"Enabled", "Enabled"},
               {"root.Other.Enabled", "root.Other.Enabled"}};
  for (const auto& c : cases)
    EXPECT_EQ(ParamsManager::WatchedKey(c.reported, "quillvista"), c.key) << c.reported;
}

TEST_F(ParamsManagerTest, ReadsTrimmedValuesAndReportsFailures) {
  // The literal holds a backslash and an n, not a line break. Reading has to drop this pair along
  // with the blanks.
  root.EditParam("quillvista", "Version", "  2.0.1 \\n");
  ParamsManager params("quillvista");
  bool ok = false;
  EXPECT_EQ(params.GetParam("Version", false, &ok), "2.0.1");
  EXPECT_TRUE(ok);
  EXPECT_EQ(params.GetParam("Image.I0.Appearance.Rotation"), "0");
  // Names that carry their own group are read from there, although the manager was made for
  // quillvista.
  EXPECT_EQ(params.GetParam("Properties.System.SerialNumber"), "QV0000000001");

  testing::internal::CaptureStdout();
  EXPECT_EQ(params.GetParam("Missing", true, &ok), "");
  // A missing parameter and an empty one both return "", so only ok tells them apart.
  EXPECT_FALSE(ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "quiet reads log nothing";

  testing::internal::CaptureStdout();
  EXPECT_FALSE(params.WatchParam("Missing"));
  EXPECT_FALSE(params.RegisterCallback("Missing", Record));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[ Error   ] Unable to get parameter \"Missing\":"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to register callback for unknown parameter: \"Missing\""),
            std::string::npos);
}

TEST_F(ParamsManagerTest, MissingGroupFailsEveryCallAndRunsNoTool) {
  ParamsManager params("nosuchgroup");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(params.WatchParam("Enabled"));
  EXPECT_FALSE(params.SetParam("Enabled", "1"));
  const std::string log = testing::internal::GetCapturedStdout();
  size_t count = 0;
  // Counts the message by searching on from one past the last hit. One hit each for WatchParam and
  // SetParam makes 2; a remembered failure would log only once.
  for (size_t p = log.find("Unable to get camera parameter group: "); p != std::string::npos;
       p = log.find("Unable to get camera parameter group: ", p + 1))
    ++count;
  EXPECT_EQ(count, 2u) << "each call tries again and logs again\n" << log;
}

TEST_F(ParamsManagerTest, ChangesInTheStoreReachCallbacksOnTheMainLoop) {
  ParamsManager params("quillvista");
  ASSERT_TRUE(params.WatchParam("LogLevel"));
  ASSERT_TRUE(params.WatchParam("Enabled"));
  ASSERT_TRUE(params.RegisterCallback("LogLevel", Record));

  // An edit by hand and a write by the parameter tool are both reported.
  root.EditParam("quillvista", "LogLevel", "debug");
  ASSERT_TRUE(RunLoopUntil([] { return g_reported.size() >= 1; }));
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0].name, "root.quillvista.LogLevel");
  EXPECT_EQ(g_reported[0].value, "debug");
  EXPECT_TRUE(g_reported[0].onLoopThread);
  // True shows that the cache still held "info" when the report came. The full reported name can
  // be passed on unchanged.
  EXPECT_TRUE(params.UpdateParam(g_reported[0].name, g_reported[0].value));

  ASSERT_EQ(FileUtils::RunProgram({"parhandclient", "set", "quillvista.LogLevel", "trace"}), 0);
  ASSERT_TRUE(RunLoopUntil([] { return g_reported.size() >= 2; }));
  EXPECT_EQ(g_reported[1].value, "trace");

  // An unregistered parameter changes silently.
  ASSERT_EQ(FileUtils::RunProgram({"parhandclient", "set", "quillvista.Enabled", "0"}), 0);
  // The condition is never met, so the loop runs for its whole limit and a late report would still
  // be seen.
  RunLoopUntil([] { return false; }, 300);
  EXPECT_EQ(g_reported.size(), 2u);
}

TEST_F(ParamsManagerTest, PollReportsOnlyWatchedParametersWithCallbacks) {
  ParamsManager params("quillvista");
  ASSERT_TRUE(params.WatchParam("LogLevel"));
  ASSERT_TRUE(params.WatchParam("Enabled"));
  ASSERT_TRUE(params.RegisterCallback("LogLevel", Record));
  root.EditParam("quillvista", "LogLevel", "error");
  root.EditParam("quillvista", "Enabled", "0");
  params.PollParams();  // before the loop runs: the poll itself reports
  ASSERT_EQ(g_reported.size(), 1u);
  // The poll reports the name as it was registered, while a store change reports
  // "root.quillvista.LogLevel". Enabled changed as well but has no callback, hence the single
  // entry.
  EXPECT_EQ(g_reported[0].name, "LogLevel");
  EXPECT_EQ(g_reported[0].value, "error");
  EXPECT_EQ(params.GetWatchedParams().at("LogLevel"), "info") << "the poll leaves the cache";
  EXPECT_EQ(params.GetWatchedParams().at("Enabled"), "1");
}

TEST_F(ParamsManagerTest, SetParamPassesAnyValueThroughTheTool) {
  ParamsManager params("quillvista");
  // The value is an argument of its own, so quotes and other shell characters need no escaping. A
  // plain name gets the group in front; a dotted one is used as it is, and here its value is
  // trimmed.
  EXPECT_EQ(params.SetCommand("Services", "it's"),
            (std::vector<std::string>{"parhandclient", "set", "quillvista.Services", "it's"}));
  EXPECT_EQ(params.SetCommand("StatusLED.Usage", " x "),
            (std::vector<std::string>{"parhandclient", "set", "StatusLED.Usage", "x"}));

  struct Case {
    std::string name, value, stored;
  } cases[] = {{"Services", "it's", "it's"},
               {"Services", "{\"services\":[{\"text\":\"$(id) `x` ; a\\nb\"}]}",
                "{\"services\":[{\"text\":\"$(id) `x` ; a\\nb\"}]}"},
               {"Services", "line1\nline2", "line1\nline2"},
               {"StatusLED.Usage", " on ", "on"},
               {"ServerURL", "", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(params.SetParam(c.name, c.value)) << c.name;
    // Reads the value back through the store, which shows that quotes, line breaks and an empty
    // value survive the tool unchanged.
    EXPECT_EQ(params.GetParam(c.name), c.stored) << c.value;
  }
  EXPECT_FALSE(params.SetParam("NoSuchParameter", "1")) << "the tool refuses unknown names";
}

TEST_F(ParamsManagerTest, SaveAndLoadFiles) {
  ParamsManager params("quillvista");
  ASSERT_TRUE(params.WatchParam("LogLevel"));
  ASSERT_TRUE(params.WatchParam("Enabled"));
  const std::string saved = root.path + "/saved.txt";
  params.SaveToFile(saved);
  // Sorted by name, not by the order of watching: LogLevel was watched first but comes second. No
  // line break follows the last entry.
  EXPECT_EQ(FileUtils::ReadFile(saved), "Enabled=1\nLogLevel=info");

  // Each line is split at its first equals sign, so Version becomes "1=2". An empty value is
  // stored as such, and the line without a sign is passed over without stopping the load.
  FileUtils::WriteFile(saved, "Version=1=2\nServerURL=\nno equals sign\nLogLevel=debug\n", false);
  params.LoadFromFile(saved);
  EXPECT_EQ(params.GetParam("Version"), "1=2");
  EXPECT_EQ(params.GetParam("ServerURL"), "");
  EXPECT_EQ(params.GetParam("LogLevel"), "debug");
}

TEST_F(ParamsManagerTest, ParameterToolChecksItsInputAndLosesNoConcurrentWrite) {
  // Status 1 means a malformed command, including a name without a group or with a path in it.
  // Status 2 means a well-formed name that does not exist, and 0 means the value was written.
  struct Case {
    std::vector<std::string> argv;
    int status;
  } cases[] = {{{"parhandclient"}, 1},
               {{"parhandclient", "set", "quillvista.Enabled"}, 1},
               {{"parhandclient", "frob", "quillvista.Enabled", "1"}, 1},
               {{"parhandclient", "set", "Enabled", "1"}, 1},
               {{"parhandclient", "set", "../etc.passwd", "1"}, 1},
               {{"parhandclient", "set", "quillvista.Nope", "1"}, 2},
               {{"parhandclient", "set", "Nogroup.x", "1"}, 2},
               {{"parhandclient", "set", "root.quillvista.Enabled", "0"}, 0}};
  for (const auto& c : cases) EXPECT_EQ(FileUtils::RunProgram(c.argv), c.status) << c.argv[1];
  std::string out;
  EXPECT_EQ(FileUtils::RunProgram({"parhandclient", "get", "quillvista.Enabled"}, &out), 0);
  EXPECT_EQ(out, "0\n");

  // Writers of different keys of one group at once: the lock keeps every write.
  std::vector<std::thread> writers;
  // Each thread has a key to itself and writes 0 to 4 in order, so every key must end in "-4"
  // however the threads interleave. A lost write would leave an older value.
  const std::vector<std::string> keys = {"Version", "ServerURL", "Services", "LogLevel", "Enabled"};
  for (const auto& key : keys)
    writers.emplace_back([key] {
      for (int i = 0; i < 5; ++i)
        FileUtils::RunProgram({"parhandclient", "set", "quillvista." + key, key + "-" + std::to_string(i)});
    });
  for (auto& w : writers) w.join();
  // Created after the joins, so it reads the store only once all the writers are done.
  ParamsManager params("quillvista");
  for (const auto& key : keys) EXPECT_EQ(params.GetParam(key), key + "-4");
}

}  // namespace
