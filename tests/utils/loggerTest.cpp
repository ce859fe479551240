#include "utils/logger.h"

#include <gtest/gtest.h>

#include <ctime>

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
