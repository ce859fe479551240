#include "utils/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

TEST(Logger, LevelNamesAndTags) {
  struct Case {
    std::string name;
    int level;
  } cases[] = {{"none", 0}, {"error", 1}, {"warning", 2}, {"info", 3}, {"debug", 4},
               {"trace", 5}, {"Debug", 3}, {"verbose", 3}, {"", 3}};
  for (const auto& c : cases) EXPECT_EQ(Logger::LevelFromName(c.name), c.level) << c.name;
  EXPECT_EQ(Logger::GetLevelName(7), "none");
  EXPECT_EQ(Logger::GetLevelName(2), "warning");
  EXPECT_EQ(Logger::GetLevelTag(0), "[ Info    ]");
  EXPECT_EQ(Logger::GetLevelTag(1), "[ Error   ]");
  EXPECT_EQ(Logger::GetLevelTag(2), "[ Warning ]");
  EXPECT_EQ(Logger::GetLevelTag(9), "[ Info    ]");
}

TEST(Logger, ConsoleLineHasMillisecondsAndFileLineDoesNot) {
  struct tm tmv {};
  tmv.tm_year = 2026 - 1900; tmv.tm_mon = 0; tmv.tm_mday = 2;
  tmv.tm_hour = 3; tmv.tm_min = 4; tmv.tm_sec = 5; tmv.tm_isdst = -1;
  const long long secs = mktime(&tmv);
  EXPECT_EQ(Logger::FormatConsoleLine(secs * 1000 + 5, Logger::Error, "boom"),
            "2026-01-02 03:04:05.005 [ Error   ] boom\n");
  EXPECT_EQ(Logger::FormatFileLine(secs, Logger::Warning, "careful"),
            "2026-01-02 03:04:05 [ Warning ] careful\n");
}

TEST(Logger, LevelFiltersOutput) {
  Logger::SetLevelByName("info");
  testing::internal::CaptureStdout();
  Logger::Log("shown", Logger::Info);
  Logger::Log("hidden", Logger::Debug);
  Logger::SetLevelByName("none");
  Logger::Log("silenced error", Logger::Error);
  std::string out = testing::internal::GetCapturedStdout();
  Logger::SetLevelByName("info");
  EXPECT_NE(out.find("[ Info    ] shown\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("silenced"), std::string::npos);
}

}  // namespace

namespace {

TEST(Logger, ThreadsNeverInterleaveLines) {
  Logger::SetLevelByName("info");
  testing::internal::CaptureStdout();
  auto writer = [](char c) {
    const std::string message(300, c);
    for (int i = 0; i < 200; ++i) Logger::Log(message, Logger::Info);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const std::string out = testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string tail = line.substr(line.size() - 300);
    EXPECT_TRUE(tail == std::string(300, 'a') || tail == std::string(300, 'b')) << line;
  }
  EXPECT_EQ(count, 400);
}

TEST(Logger, FileLinesAppendAndTrimKeepsTheLast100) {
  char tmpl[] = "/tmp/qv-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/it's $(x).log";  // no shell ever sees the path
  Logger::TrimLogFile();  // no file set: nothing happens
  Logger::SetLevelByName("debug");
  Logger::SetConsoleOutput(false);
  Logger::SetLogFile(file);
  for (int i = 0; i < 150; ++i) Logger::Log("line " + std::to_string(i), Logger::Debug);
  Logger::Log("not written", Logger::Trace);
  Logger::TrimLogFile();
  Logger::Log("after trim", Logger::Warning);
  Logger::SetLogFile("");
  Logger::SetConsoleOutput(true);
  Logger::SetLevelByName("info");

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 101u);
  // "YYYY-mm-dd HH:MM:SS [ Debug   ] line 50": no milliseconds in the file.
  EXPECT_EQ(lines.front().substr(19), " [ Debug   ] line 50");
  EXPECT_EQ(lines[99].substr(19), " [ Debug   ] line 149");
  EXPECT_EQ(lines.back().substr(19), " [ Warning ] after trim");
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Client text inside a message cannot break or forge a line.
TEST(LoggerEscape, ControlBytesAreWrittenAsEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain text", "plain text"},
               {"cmd\n2026-01-01 00:00:00.000 [ Error   ] forged", "cmd\\n2026-01-01 00:00:00.000 [ Error   ] forged"},
               {"a\rb\tc", "a\\rb\\tc"},
               {std::string("x\x1b[31my\x7f", 8), "x\\x1b[31my\\x7f"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(Logger::EscapeControl(c.in), c.out) << c.in;
}

}  // namespace

#include "utils/logThrottle.h"

namespace {

// A flood is written as its first line, then one line per interval with the
// count of occurrences since the last line written; quiet spells do not
// change the count's meaning.
TEST(LogThrottle, FirstLineThenOnePerIntervalWithItsCount) {
    using std::chrono::milliseconds;
    LogThrottle throttle(std::chrono::seconds(60));
    const LogThrottle::Clock::time_point t0{};
    struct Step {
        long long atMs;
        std::optional<uint64_t> reported;  // nothing: left out
    } steps[] = {
        {0, 1},              // the first is written at once
        {1, std::nullopt},   // the flood within the minute is counted
        {59999, std::nullopt},
        {60000, 3},          // a minute after the last line: it and the two before
        {60001, std::nullopt},
        {500000, 2},         // long after: the one left out and this one
        {560000, 1},         // nothing left out since
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        EXPECT_EQ(throttle.Take(t0 + milliseconds(step.atMs)), step.reported);
    }
    EXPECT_EQ(throttle.Text("X - it failed", 1), "X - it failed");
    EXPECT_EQ(throttle.Text("X - it failed", 3), "X - it failed (3 times since the last such line)");
}

// A throttle without an interval of its own follows the process-wide one as it
// is at each line (what tests of the servers shorten); one of its own does not.
TEST(LogThrottle, WithoutAnIntervalOfItsOwnTheProcessWideOneHolds) {
    using std::chrono::milliseconds;
    const LogThrottle::Clock::time_point t0{};
    LogThrottle follows;
    LogThrottle own(std::chrono::seconds(60));
    EXPECT_EQ(follows.Take(t0), 1u);
    EXPECT_EQ(own.Take(t0), 1u);
    EXPECT_EQ(follows.Take(t0 + milliseconds(1000)), std::nullopt);
    LogThrottle::DefaultIntervalMilliseconds().store(500);
    EXPECT_EQ(follows.Take(t0 + milliseconds(1001)), 2u);
    EXPECT_EQ(own.Take(t0 + milliseconds(1001)), std::nullopt);
    LogThrottle::DefaultIntervalMilliseconds().store(60000);
    EXPECT_EQ(follows.Take(t0 + milliseconds(1600)), std::nullopt);
}

TEST(LogThrottle, AFloodOfLinesWritesOne) {
    const std::string path = ::testing::TempDir() + "/logThrottle.log";
    std::filesystem::remove(path);
    Logger::SetConsoleOutput(false);
    Logger::SetLogFile(path);
    LogThrottle throttle;
    LogThrottle other;
    for (int i = 0; i < 10000; ++i) throttle.Log("Flood - dropped", Logger::Warning);
    other.Log("Other - dropped", Logger::Warning);
    Logger::SetLogFile("");
    Logger::SetConsoleOutput(true);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ Warning ] Flood - dropped"), std::string::npos);
    EXPECT_NE(lines[1].find("Other - dropped"), std::string::npos);
}

}  // namespace
