#include "utils/serverLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

struct LoggerReset {
  ~LoggerReset() {
    ServerLogger::setLevel("info");
    ServerLogger::setTimestamps(true);
    ServerLogger::setLogFilePath("");
  }
};

TEST(ServerLogger, LevelNames) {
  struct { std::string name; int level; } cases[] = {
      {"none", 0}, {"error", 1}, {"warning", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
      {"verbose", 3}, {"INFO", 3}, {"", 3}};
  for (const auto& c : cases) EXPECT_EQ(ServerLogger::levelFromName(c.name), c.level) << c.name;
  EXPECT_EQ(ServerLogger::levelName(9), "none");
  EXPECT_EQ(ServerLogger::sourceName("/x/y/rtspClient.cpp"), "rtspClient");
  EXPECT_EQ(ServerLogger::sourceName("main"), "main");
}

TEST(ServerLogger, ConsoleLayoutAndLocationOnlyAtTrace) {
  LoggerReset reset;
  const long long t = 1700000000LL * 1000000000LL + 7 * 1000000LL;
  std::string line = ServerLogger::formatConsoleLine("hello", ServerLogger::Info, "main", 12, t);
  EXPECT_EQ(line.substr(0, 5), "\x1b[39m");
  EXPECT_NE(line.find(".007 [ INFO  ] hello\x1b[39m\n"), std::string::npos) << line;
  ServerLogger::setLevel("trace");
  ServerLogger::setTimestamps(false);
  line = ServerLogger::formatConsoleLine("hi", ServerLogger::Error, "main", 12, t);
  EXPECT_EQ(line, "\x1b[31m[ ERROR ] hi (main:12)\x1b[39m\n");
}

TEST(ServerLogger, FilterAndFileOutput) {
  LoggerReset reset;
  char path[] = "/tmp/tvlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ServerLogger::setLogFilePath(path);
  ServerLogger::setLevel("warning");
  ServerLogger::setTimestamps(false);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TV_LOG_WARN("careful"));
  EXPECT_FALSE(TV_LOG_INFO("chatty"));
  EXPECT_FALSE(TV_LOG_ERROR(""));
  // Level 0 names a setting; a message at it is never written.
  EXPECT_FALSE(ServerLogger::log("no level", ServerLogger::None, "x", 1));
  ServerLogger::setLevel("none");
  EXPECT_FALSE(TV_LOG_ERROR("silenced"));
  testing::internal::GetCapturedStdout();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // The file always carries the time stamp, whatever the console setting says.
  ASSERT_EQ(content.size(), 24 + std::string("[ WARN  ] careful\n").size()) << content;
  EXPECT_EQ(content.substr(24), "[ WARN  ] careful\n");
  EXPECT_EQ(content[19], '.');
}

}  // namespace
