/*
 * Checks the logger's name lookup, console layout, level filter, file output and escaping of
 * control bytes. Level, timestamp switch and log file path are static settings shared by the whole
 * process, so each test that changes them first creates a LoggerReset, which puts them back when
 * the test ends. The formatting tests compare returned strings. The output tests send messages
 * through the logging macros into a temporary file and read it back while stdout is captured.
 */
#include "utils/serverLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

// Restores the settings in its destructor, so they are reset even when a failed ASSERT leaves the
// test early. An empty path stands for no log file, and the tests that follow rely on the info
// level and on timestamps being on.
struct LoggerReset {
  ~LoggerReset() {
    ServerLogger::setLevel("info");
    ServerLogger::setTimestamps(true);
    ServerLogger::setLogFilePath("");
  }
};

// A name outside the table falls back to info (3), and a number outside it, such as 9, reads as
// "none".
TEST(ServerLogger, LevelNames) {
  struct { std::string name; int level; } cases[] = {
      {"none", 0}, {"error", 1}, {"warning", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
      {"verbose", 3}, {"INFO", 3}, {"", 3}};
  for (const auto& c : cases) EXPECT_EQ(ServerLogger::levelFromName(c.name), c.level) << c.name;
  EXPECT_EQ(ServerLogger::levelName(9), "none");
  // The source name drops both directory and extension; a name with neither passes through
  // unchanged.
  EXPECT_EQ(ServerLogger::sourceName("/x/y/rtspClient.cpp"), "rtspClient");
  EXPECT_EQ(ServerLogger::sourceName("main"), "main");
}

TEST(ServerLogger, ConsoleLayoutAndLocationOnlyAtTrace) {
  LoggerReset reset;
  // The time is in nanoseconds: a whole number of seconds plus 7 ms, which must print as ".007"
  // with its leading zeros. The date and hour are not compared.
  const long long t = 1700000000LL * 1000000000LL + 7 * 1000000LL;
  std::string line = ServerLogger::formatConsoleLine("hello", ServerLogger::Info, "main", 12, t);
  EXPECT_EQ(line.substr(0, 5), "\x1b[39m");
  EXPECT_NE(line.find(".007 [ INFO  ] hello\x1b[39m\n"), std::string::npos) << line;
  // Trace adds the "(main:12)" location to every line, here to an error, and with timestamps off
  // the whole line is fixed and can be compared exactly.
  ServerLogger::setLevel("trace");
  ServerLogger::setTimestamps(false);
  line = ServerLogger::formatConsoleLine("hi", ServerLogger::Error, "main", 12, t);
  EXPECT_EQ(line, "\x1b[31m[ ERROR ] hi (main:12)\x1b[39m\n");
}

TEST(ServerLogger, FilterAndFileOutput) {
  LoggerReset reset;
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
  char path[] = "/tmp/tvlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ServerLogger::setLogFilePath(path);
  ServerLogger::setLevel("warning");
  ServerLogger::setTimestamps(false);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TV_LOG_WARN("careful"));
  // Info (3) lies above the warning setting (2) and is dropped. The empty error below passes the
  // level filter, yet still returns false.
  EXPECT_FALSE(TV_LOG_INFO("chatty"));
  EXPECT_FALSE(TV_LOG_ERROR(""));
  // Level 0 names a setting; a message at it is never written.
  EXPECT_FALSE(ServerLogger::log("no level", ServerLogger::None, "x", 1));
  // At setting 0 even an error, level 1, is too high to be written.
  ServerLogger::setLevel("none");
  EXPECT_FALSE(TV_LOG_ERROR("silenced"));
  testing::internal::GetCapturedStdout();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // The file always carries the time stamp, whatever the console setting says.
  ASSERT_EQ(content.size(), 24 + std::string("[ WARN  ] careful\n").size()) << content;
  EXPECT_EQ(content.substr(24), "[ WARN  ] careful\n");
  // "YYYY-MM-DD hh:mm:ss" fills indexes 0 to 18, so the dot sits at 19; three digits and a space
  // complete the 24 bytes skipped above.
  EXPECT_EQ(content[19], '.');
}

// Client text (a percent-decoded alias name, a request preview) cannot start
// a forged line or recolour the console: on the console and in the file the
// message stays on one line.
TEST(ServerLogger, ControlBytesInMessagesAreEscaped) {
  LoggerReset reset;
  // The NUL case passes its length, since a plain literal would end at the zero byte. The last
  // case shows that UTF-8 bytes above 0x7f are kept, while 0x7f itself is escaped.
  struct { std::string message, written; } cases[] = {
      {"alias a\r\n2026-01-01 00:00:00.000 [ ERROR ] forged", "alias a\\r\\n2026-01-01 00:00:00.000 [ ERROR ] forged"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[31mred\x7f", "esc\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"plain \xc3\xa9", "plain \xc3\xa9"}};
  ServerLogger::setTimestamps(false);
  for (const auto& c : cases) {
    EXPECT_EQ(ServerLogger::escapeControl(c.message), c.written);
    EXPECT_EQ(ServerLogger::formatConsoleLine(c.message, ServerLogger::Error, "main", 1, 0),
              "\x1b[31m[ ERROR ] " + c.written + "\x1b[39m\n");
  }
  char path[] = "/tmp/tvlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ServerLogger::setLogFilePath(path);
  testing::internal::CaptureStdout();
  TV_LOG_WARN(cases[0].message);
  testing::internal::GetCapturedStdout();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // The file line has the stamp but no colour codes, and the escaped CR and LF leave one real
  // newline at its end.
  EXPECT_EQ(content.substr(24), "[ WARN  ] " + cases[0].written + "\n");
}

}  // namespace
