// Runs build/bin/quillvista_tn with its two arguments, as the overlay program
// does, and checks exit codes, the pid file, the log lines and the shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mediaServerProcess.h"

namespace {

using namespace std::chrono_literals;

using tvtest::freePort;
using tvtest::readFile;

// The tests start the media server binary as a child process with chosen arguments and compare its
// exit code, printed messages and pid file with exact expectations. The fixture gives each test a
// fresh directory, the pid and configuration paths in it, and a configuration with a free port.
// Tests that need a running server first wait for output showing how far it has come, then send a
// signal and collect the exit code with wait(). Messages are compared as whole lists, so an extra,
// missing or reordered line fails a test.
bool exists(const std::string& path) { return tvtest::pathExists(path); }

// The media server under its own name, as the overlay program runs it.
class Server : public tvtest::ServerProcess {
 public:
  explicit Server(const std::vector<std::string>& args)
      : ServerProcess(tvtest::mediaServerBinary(), args) {}
};

// Compared in full, version included, so a new version number in the server has to be entered here
// too.
const char kBanner[] = "Kestrova Media Server - version 2.24.0";
const char kUsage[] = "Usage: torvane pid_file_path configuration_file_path";

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so the template must be a
    // writable array.
    char dir[] = "/tmp/tvserverXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pidPath_ = dir_ + "/quillvista_tn.pid";
    configPath_ = dir_ + "/config.json";
  }
  // Server objects are locals of the test body, so they are destroyed before their directory is
  // deleted.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // server starts. An earlier configuration is replaced.
  void writeConfig(const std::string& json) { std::ofstream(configPath_) << json; }
  // The extra text goes between the last member and the closing brace, so it must begin with a
  // comma: ,"log_level":"none" gives "proxy_port":0,"log_level":"none"}. Each call asks for a new
  // free port.
  std::string validConfig(const std::string& extra = "") {
    return R"({"RTSP_address":"127.0.0.1","RTSP_port":)" + std::to_string(freePort()) +
           R"(,"API_address":"","API_username":"","API_pass":"","proxy_address":"",)"
           R"("proxy_port":0)" + extra + "}";
  }
  std::string dir_, pidPath_, configPath_;
};

TEST_F(MediaServerTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> messages;
  } cases[] = {
      {{"-h"}, 0, {kBanner, kUsage}},
      {{"--help"}, 0, {kBanner, kUsage}},
      {{}, 1, {kBanner, "Invalid input arguments", kUsage}},
      {{"help"}, 1, {kBanner, "Invalid input arguments", kUsage}},
      {{pidPath_}, 1, {kBanner, "Invalid input arguments", kUsage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Server server(c.args);
    EXPECT_EQ(server.wait(), c.code);
    EXPECT_EQ(server.messages(), c.messages) << server.text();
    // Matters most for the last case, where a pid path alone must not create the file.
    EXPECT_FALSE(exists(pidPath_));
  }
}

TEST_F(MediaServerTest, FailedStartsKeepThePidFile) {
  struct Case {
    std::string name, config;
    std::vector<std::string> messages;
  } cases[] = {
      {"missing RTSP_address", R"({"RTSP_port":4554})",
       {kBanner, "Config file error: missing mandatory parameter \"RTSP_address\".",
        "Parse config file error"}},
      {"bad JSON", R"({"RTSP_address":"127.0.0.1",)", {kBanner, "Parse config file error"}},
      {"port as text", R"({"RTSP_address":"127.0.0.1","RTSP_port":"4554"})",
       {kBanner,
        "Config file error: invalid type of \"RTSP_port\" parameter. It should be integer.",
        "Parse config file error"}},
      {"open API on every address",
       R"({"RTSP_address":"127.0.0.1","RTSP_port":4554,"API_address":"0.0.0.0",)"
       R"("API_username":"","API_pass":""})",
       {kBanner,
        "Config file error: the HTTP API on \"0.0.0.0\" needs \"API_username\" and "
        "\"API_pass\"; without them it may listen on a loopback address only.",
        "Parse config file error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its pid file behind. Without the removal the server would also report
    // that the file already exists, and the message list would differ.
    unlink(pidPath_.c_str());
    writeConfig(c.config);
    Server server({pidPath_, configPath_});
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.messages(), c.messages) << server.text();
    // The pid is written before the configuration is parsed, so the file names a process that has
    // already ended.
    EXPECT_EQ(readFile(pidPath_), std::to_string(server.pid));
  }
  // A configuration file that is not there.
  unlink(pidPath_.c_str());
  Server missing({pidPath_, dir_ + "/none.json"});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.messages(), (std::vector<std::string>{kBanner, "Parse config file error"}));
}

// A second server started by mistake on the same pid file and port fails, and
// the pid file still names the server that runs; so does one whose
// configuration does not parse.
TEST_F(MediaServerTest, AFailedSecondStartKeepsTheRunningServersPid) {
  writeConfig(validConfig());
  Server running({pidPath_, configPath_});
  // The first server must be up before the second starts, or the second could win the port.
  ASSERT_TRUE(running.waitForOutput("Server successfully started")) << running.text();
  ASSERT_EQ(readFile(pidPath_), std::to_string(running.pid));
  Server second({pidPath_, configPath_});
  EXPECT_EQ(second.wait(), 1) << second.text();
  // Unlike a failed start with no server running, this one must not leave its own pid in the file.
  EXPECT_EQ(readFile(pidPath_), std::to_string(running.pid));
  const std::string badConfig = dir_ + "/bad.json";
  std::ofstream(badConfig) << "{";
  Server third({pidPath_, badConfig});
  EXPECT_EQ(third.wait(), 1) << third.text();
  EXPECT_EQ(readFile(pidPath_), std::to_string(running.pid));
  kill(running.pid, SIGTERM);
  EXPECT_EQ(running.wait(), 0) << running.text();
}

TEST_F(MediaServerTest, UnwritablePidFile) {
  writeConfig(validConfig());
  // The parent directories do not exist, so the file cannot be created, and the server ends
  // although its configuration is valid.
  const std::string path = dir_ + "/no/such/dir.pid";
  Server server({path, configPath_});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.messages(), (std::vector<std::string>{
                                   kBanner, "Cannot write pid file to \"" + path + "\"."}));
}

TEST_F(MediaServerTest, RunsUntilSigtermAndRemovesItsPidFile) {
  const std::string logPath = dir_ + "/server.log";
  writeConfig(validConfig(R"(,"log_file_path":")" + logPath + R"(","io_read_thread_count":2)"));
  std::ofstream(pidPath_) << "12345\n";  // left behind by an earlier run
  // Arguments after the first two are accepted and have no effect on the expected messages.
  Server server({pidPath_, configPath_, "ignored", "also ignored"});
  ASSERT_TRUE(server.waitForOutput("Server successfully started")) << server.text();
  EXPECT_EQ(readFile(pidPath_), std::to_string(server.pid));  // digits, no line end
  // A broken pipe must not end the server.
  kill(server.pid, SIGPIPE);
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.text();
  EXPECT_EQ(server.messages(),
            (std::vector<std::string>{kBanner, "Pid file already exists",
                                      "Server successfully started", "Caught termination signal",
                                      "Server exit"}));
  EXPECT_FALSE(exists(pidPath_));
  // The log file gets the lines after the configuration was read, with time
  // stamps and without colours.
  const std::string log = readFile(logPath);
  // The whole line must match, so a colour code at either end fails. Group 1 is the message
  // without time stamp and tag.
  const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ INFO  \\] (.*)");
  std::vector<std::string> logged;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    logged.push_back(m[1]);
  }
  // The banner and the pid file notice come before the log file is in use, so three of the five
  // console messages remain.
  EXPECT_EQ(logged, (std::vector<std::string>{"Server successfully started",
                                              "Caught termination signal", "Server exit"}));
}

TEST_F(MediaServerTest, SigintWithoutPidFileAndTraceLocations) {
  writeConfig(validConfig(R"(,"log_level":"trace","log_timestamps":false,)"
                          R"("io_read_thread_count":0)"));
  Server server({"", configPath_});
  ASSERT_TRUE(server.waitForOutput("Server successfully started")) << server.text();
  kill(server.pid, SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.text();
  // The raw output is needed here because the patterns check the colour codes themselves.
  const std::string text = server.text();
  // Without time stamps the colour is followed by the tag; at trace every
  // line after set-up carries its location.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\n\x1b\\[39m\\[ INFO  \\] Server successfully started \\(main:\\d+\\)"
                       "\x1b\\[39m\n")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("Server exit \\(main:\\d+\\)"))) << text;
  EXPECT_EQ(text.find("Pid file"), std::string::npos);
}

TEST_F(MediaServerTest, LevelNoneIsSilentAfterSetUp) {
  writeConfig(validConfig(R"(,"log_level":"none")"));
  Server server({pidPath_, configPath_});
  // The banner is printed even when the configuration fails to parse, so it proves only that the
  // process has started.
  ASSERT_TRUE(server.waitForOutput(kBanner));
  // Nothing but the banner is written: wait until the process catches
  // SIGTERM (the loop's signal events exist) instead of a log line.
  auto catchesSigterm = [&] {
    std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
    // SigCgt is a hexadecimal mask in which signal n is bit n - 1. SIGTERM is 15, so a mask of
    // 4000 shifted right by 14 gives 1. substr(7) skips the tag.
    for (std::string l; std::getline(status, l);)
      if (l.rfind("SigCgt:", 0) == 0) return (std::stoull(l.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    // Reached when the status file cannot be read or lacks the line. The suffix keeps the lambda's
    // deduced return type the same as above.
    return 0ull;
  };
  // Up to 2000 waits of 5 ms, about 10 seconds. A SIGTERM sent before the handler exists would
  // kill the process by default, and the exit code 0 and the pid file's removal would be lost.
  for (int i = 0; i < 2000 && !catchesSigterm(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(catchesSigterm());
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(exists(pidPath_));
  EXPECT_EQ(server.messages(), (std::vector<std::string>{kBanner}));
}

}  // namespace
