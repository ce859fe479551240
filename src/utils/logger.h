#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// The overlay program's single log: syslog gets the bare message, standard
// output gets "YYYY-mm-dd HH:MM:SS.mmm [ Tag     ] message".
// Components put their own prefix ("Image - ", "HttpServer: ") into the text.
namespace Logger {

enum Level : int { None = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

void Log(const std::string& message, int level);

int GetLevel();
// Stored unchanged, without a range check.
void SetLevel(int level);
void SetLevelByName(const std::string& name);
// Exact, case-sensitive; anything else (empty included) is info.
int LevelFromName(const std::string& name);
std::string GetLevelName(int level);
std::string GetLevelTag(int level);

void SetConsoleOutput(bool on);
// Empty path: no file.
void SetLogFile(const std::string& path);
// Keeps the last 100 lines of the log file.
void TrimLogFile();

// Text from clients and peers goes into messages, so no message may break a
// line or forge one: control bytes are written as \n, \r, \t or \xNN.
std::string EscapeControl(const std::string& text);

// Formatting pieces, exposed so the line layout can be tested without a clock.
std::string FormatConsoleLine(long long epochMillis, int level, const std::string& message);
std::string FormatFileLine(long long epochSeconds, int level, const std::string& message);

}  // namespace Logger

