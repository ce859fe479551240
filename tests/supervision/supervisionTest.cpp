// The overlay program's media-server supervision against the real media
// server: start, restart after SIGKILL and SIGSTOP, stale pid files, the
// configuration file, and an API that answers with an error status.
//
// The watchdog ends only the media server it started (through its pid file),
// so a run never touches media servers of other runs on the same machine.

#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "mediaServer.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/loopbackAddress.h"
#include "../support/testFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tvtest::readFile;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

bool apiAnswers() {
  auto response = HttpManager::Get(MediaServer::kLivenessUrl, "", 2);
  return response && response->curlCode == 0 && response->status == 200 &&
         response->body.find("\"OK\"") != std::string::npos;
}

bool processAlive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // A zombie is gone for our purposes.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}


class Supervision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { HttpManager::Init(); }

  void SetUp() override {
    char dir[] = "/tmp/qvsupXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    const std::string tools = root_ + "/usr/local/packages/quillvista/tools";
    fs::create_directories(tools);
    fs::create_directories(root_ + "/tmp");
    fs::create_symlink(std::string(QV_BINARY_DIR) + "/bin/quillvista_tn", tools + "/quillvista_tn");
    setenv("QUILLVISTA_ROOT", root_.c_str(), 1);
    logFile_ = root_ + "/overlay.log";
    Logger::SetLogFile(logFile_);
    Logger::SetLevel(Logger::Debug);
    ASSERT_FALSE(apiAnswers()) << "something already answers on port 8080";
  }

  void TearDown() override {
    stopTorvane();
    if (fakeServer_ > 0) {
      kill(fakeServer_, SIGKILL);
      waitpid(fakeServer_, nullptr, 0);
    }
    Logger::SetLogFile("");
    unsetenv("QUILLVISTA_ROOT");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string pidText() { return readFile(MediaServer::PidFilePath()); }
  pid_t pid() { return static_cast<pid_t>(std::atoi(pidText().c_str())); }
  std::string log() { return readFile(logFile_); }

  // The media server runs, wrote its pid file and answers.
  ::testing::AssertionResult serving() {
    if (!waitFor([&] { return processAlive(pid()) && apiAnswers(); }, 20s)) {
      return ::testing::AssertionFailure() << "no answering media server; pid file \"" << pidText()
                                           << "\"; log:\n" << log();
    }
    return ::testing::AssertionSuccess();
  }

  pid_t startedServer() {
    checkTorvane(nullptr);
    EXPECT_TRUE(serving());
    return pid();
  }

  std::string root_;
  std::string logFile_;
  pid_t fakeServer_ = -1;
};

TEST(SupervisionConfig, TheConfigurationIsOneLineWithTheLogLevel) {
  EXPECT_EQ(MediaServer::ConfigText("info", {}),
            "{\"RTSP_address\": \"127.0.0.1\",\"RTSP_port\": 4554,\"API_address\": \"127.0.0.1\","
            "\"API_port\": 8080,\"API_username\": \"\",\"API_pass\": \"\",\"proxy_address\": \"\","
            "\"proxy_port\": 554,\"notification_url\": \"\",\"recordings_prefix\": \"\","
            "\"stream_switching\": false,\"mDNS_resolve\": false,\"io_read_async\": false,"
            "\"log_file_path\": \"syslog\",\"log_level\":\"info\"}");
  EXPECT_NE(MediaServer::ConfigText("trace", {}).find("\"log_level\":\"trace\"}"),
            std::string::npos);
}

TEST(SupervisionConfig, AnApiBeyondLoopbackNeverRunsWithoutCredentials) {
  struct Case {
    std::string address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},
               {"0.0.0.0", false},  {"192.168.0.10", false}, {"::", false},
               // The media server's own reading: a host name is not loopback.
               {"::ffff:127.0.0.1", true}, {"localhost", false}};
  for (const Case& c : cases) {
    MediaServer::ApiSettings api;
    api.address = c.address;
    MediaServer::EnsureApiCredentials(api);
    EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
    EXPECT_EQ(api.user.empty(), c.loopback) << c.address;
    EXPECT_EQ(api.password.empty(), c.loopback) << c.address;
  }
  MediaServer::ApiSettings given;
  given.address = "0.0.0.0";
  given.user = "operator";
  given.password = "s3cret";
  MediaServer::EnsureApiCredentials(given);
  EXPECT_EQ(given.user, "operator");
  EXPECT_EQ(given.password, "s3cret");
  // The credentials land in the file as JSON strings.
  given.password = "a\"b\\c";
  EXPECT_NE(MediaServer::ConfigText("info", given).find("\"API_pass\": \"a\\\"b\\\\c\""),
            std::string::npos);
}

TEST_F(Supervision, APlantedLinkIsReplacedNotFollowed) {
  const std::string victim = root_ + "/victim.txt";
  writeFile(victim, "keep me");
  ASSERT_TRUE(MediaServer::EnsureRunFolder());
  const std::string config = MediaServer::ConfigFilePath();
  fs::create_symlink(victim, config);
  ASSERT_TRUE(MediaServer::WriteFileReplacing(config, "{}"));
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(config));
  EXPECT_EQ(readFile(config), "{}");
  struct stat st {};
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(MediaServer::RunFolder())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// The configuration and pid file live in a folder only this user can enter;
// a folder planted there by someone else, or a link, or a configuration that
// cannot be written, means no start at all.
TEST_F(Supervision, TheMediaServersFilesLiveInAPrivateFolder) {
  checkTorvane(nullptr);
  ASSERT_TRUE(serving());
  struct stat st {};
  ASSERT_EQ(lstat(MediaServer::RunFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  stopTorvane();
  ASSERT_TRUE(waitFor([] { return !apiAnswers(); }, 10s));

  // Opened up by someone: made private again.
  chmod(MediaServer::RunFolder().c_str(), 0777);
  ASSERT_TRUE(MediaServer::EnsureRunFolder());
  ASSERT_EQ(lstat(MediaServer::RunFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place: nothing is written or started.
  fs::remove_all(MediaServer::RunFolder());
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, MediaServer::RunFolder());
  size_t mark = log().size();
  startTorvane();
  EXPECT_FALSE(fs::exists(elsewhere + "/quillvista_tn_config.json"));
  EXPECT_NE(log().find("is not a folder of this user; media server not started", mark), std::string::npos) << log();
  // The start spawns the server inside the call, only after that line: none
  // was spawned, and no time needs to pass for one to show.
  EXPECT_EQ(log().find("Start media server:", mark), std::string::npos) << log();
  EXPECT_FALSE(apiAnswers());

  // The configuration cannot be written (a folder occupies its name): no start
  // with whatever the server would otherwise read.
  fs::remove(MediaServer::RunFolder());
  ASSERT_TRUE(MediaServer::EnsureRunFolder());
  fs::create_directories(MediaServer::ConfigFilePath() + "/x");
  mark = log().size();
  startTorvane();
  EXPECT_NE(log().find("Cannot write media server configuration", mark), std::string::npos) << log();
  EXPECT_EQ(log().find("Start media server:", mark), std::string::npos) << log();
  EXPECT_FALSE(apiAnswers());
}

TEST_F(Supervision, StartsTheMediaServerWhenThePidFileIsMissing) {
  Logger::SetLevel(Logger::Trace);
  checkTorvane(nullptr);
  EXPECT_NE(log().find("Check media server: pid file not found!"), std::string::npos);
  EXPECT_NE(log().find("Start media server: LD_LIBRARY_PATH=" + root_ +
                       "/usr/local/packages/quillvista/tools " + root_ +
                       "/usr/local/packages/quillvista/tools/quillvista_tn " + root_ +
                       "/tmp/quillvista_tn/quillvista_tn.pid " + root_ +
                       "/tmp/quillvista_tn/quillvista_tn_config.json > /dev/null 2>&1 &"),
            std::string::npos);
  ASSERT_TRUE(serving());
  // The configuration carries the level at the time of the start.
  EXPECT_EQ(readFile(MediaServer::ConfigFilePath()), MediaServer::ConfigText("trace", {}));
  // Its own session: a terminal's Ctrl-C to the overlay program does not reach it.
  EXPECT_EQ(getsid(pid()), pid());

  // A running, answering server is left alone.
  const pid_t first = pid();
  checkTorvane(nullptr);
  EXPECT_EQ(pid(), first);
  EXPECT_TRUE(processAlive(first));
}

TEST_F(Supervision, AKilledMediaServerIsRestartedWithinTheWatchdogPeriod) {
  const pid_t first = startedServer();
  ASSERT_GT(first, 0);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint watchdog =
      g_timeout_add_seconds(MediaServer::kWatchdogPeriodSeconds, checkTorvane, nullptr);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  const auto killedAt = std::chrono::steady_clock::now();
  struct Poll {
    GMainLoop* loop;
    pid_t first;
    bool done = false;
  } poll{loop, first};
  const guint poller = g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        const std::string text = readFile(MediaServer::PidFilePath());
        const pid_t now = static_cast<pid_t>(std::atoi(text.c_str()));
        if (now > 0 && now != p->first && processAlive(now) && apiAnswers()) {
          p->done = true;
          g_main_loop_quit(p->loop);
        }
        return G_SOURCE_CONTINUE;
      },
      &poll);
  const guint deadline = g_timeout_add_seconds(
      40,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  const auto took = std::chrono::steady_clock::now() - killedAt;
  g_source_remove(poller);
  g_source_remove(watchdog);
  if (!poll.done) g_source_remove(deadline);
  g_main_loop_unref(loop);

  ASSERT_TRUE(poll.done) << log();
  // One period plus the start-up, with room for a loaded machine.
  EXPECT_LT(took, 25s);
  EXPECT_NE(log().find("Check media server: process not found, pid \"" + std::to_string(first) +
                       "\""),
            std::string::npos);
}

TEST_F(Supervision, AMediaServerThatStopsAnsweringIsRestarted) {
  const pid_t first = startedServer();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  checkTorvane(nullptr);
  // The liveness request waited its full 5 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 4500ms);
  EXPECT_NE(log().find("Check media server: process is not responsive!"), std::string::npos);
  ASSERT_TRUE(serving());
  EXPECT_NE(pid(), first);
  // The stopped process was killed (SIGKILL reaches a stopped process).
  EXPECT_TRUE(waitFor([&] { return !processAlive(first); }, 5s));
}

TEST_F(Supervision, StalePidFilesLeadToARestart) {
  // The id of a process that has ended.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // The id of a live process that is not the media server (this test).
  const std::string cases[] = {std::to_string(child), std::to_string(getpid()), "12ab", "-1"};
  for (const std::string& stale : cases) {
    stopTorvane();
    ASSERT_TRUE(waitFor([] { return !apiAnswers(); }, 10s));
    ASSERT_TRUE(MediaServer::EnsureRunFolder());
    writeFile(MediaServer::PidFilePath(), stale);
    checkTorvane(nullptr);
    EXPECT_NE(log().find("Check media server: process not found, pid \"" + stale + "\""),
              std::string::npos)
        << stale;
    EXPECT_TRUE(serving()) << stale;
    EXPECT_NE(pidText(), stale);
  }
  // This process was named in a pid file, but never killed by the watchdog.
  EXPECT_TRUE(processAlive(getpid()));
}

// Other media servers on the host (another instance of the package, another
// user's) carry the same process name: a stop or restart ends only the one
// this program's pid file names, and a pid file naming a process of another
// binary ends nothing.
TEST_F(Supervision, StoppingEndsOnlyItsOwnMediaServer) {
  // Another installation's media server: the same name, its own folder.
  const std::string other = root_ + "/other/usr/local/packages/quillvista/tools";
  fs::create_directories(other);
  fs::copy_file("/usr/bin/sleep", other + "/quillvista_tn");
  pid_t bystander = fork();
  if (bystander == 0) {
    const std::string exe = other + "/quillvista_tn";
    execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(bystander, 0);
  ASSERT_TRUE(waitFor([&] { return readFile("/proc/" + std::to_string(bystander) + "/comm").rfind("quillvista_tn", 0) == 0; },
                      10s));

  const pid_t first = startedServer();
  ASSERT_GT(first, 0);
  startTorvane();  // a restart
  ASSERT_TRUE(serving());
  EXPECT_NE(pid(), first);
  EXPECT_TRUE(waitFor([&] { return !processAlive(first); }, 5s));
  stopTorvane();
  EXPECT_FALSE(fs::exists(MediaServer::PidFilePath()));
  EXPECT_TRUE(waitFor([] { return !apiAnswers(); }, 10s));
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "another media server was killed";

  // A pid file naming the other binary: nothing is killed, the file goes.
  ASSERT_TRUE(MediaServer::EnsureRunFolder());
  writeFile(MediaServer::PidFilePath(), std::to_string(bystander));
  stopTorvane();
  EXPECT_FALSE(fs::exists(MediaServer::PidFilePath()));
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "a process of another binary was killed";

  // The watchdog judges the pid file by the same rule: the other binary is
  // not ours, so ours is started beside it at once.
  ASSERT_TRUE(MediaServer::EnsureRunFolder());
  writeFile(MediaServer::PidFilePath(), std::to_string(bystander));
  checkTorvane(nullptr);
  EXPECT_NE(log().find("Check media server: process not found, pid \"" + std::to_string(bystander) + "\""),
            std::string::npos)
      << log();
  EXPECT_TRUE(serving());
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "a process of another binary was killed";
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
}

TEST_F(Supervision, AnErrorStatusFromTheApiCountsAsAnAnswer) {
  // A process of the package's media server binary (here an interpreter put
  // in its place) whose API answers every request with 500.
  const std::string fake = root_ + "/usr/local/packages/quillvista/tools";
  fs::remove(fake + "/quillvista_tn");
  fs::create_symlink("/usr/bin/python3", fake + "/quillvista_tn");
  writeFile(root_ + "/server500.py",
            "import http.server\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        self.send_response(500)\n"
            "        self.end_headers()\n"
            "    def log_message(self, *a):\n"
            "        pass\n"
            "http.server.HTTPServer(('127.0.0.1', 8080), H).serve_forever()\n");
  fakeServer_ = fork();
  if (fakeServer_ == 0) {
    const std::string exe = fake + "/quillvista_tn";
    const std::string script = root_ + "/server500.py";
    execl(exe.c_str(), exe.c_str(), script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(waitFor(
      [] {
        auto r = HttpManager::Get(MediaServer::kLivenessUrl, "", 2);
        return r && r->curlCode == 0 && r->status == 500;
      },
      10s));
  ASSERT_TRUE(MediaServer::EnsureRunFolder());
  writeFile(MediaServer::PidFilePath(), std::to_string(fakeServer_));
  checkTorvane(nullptr);
  EXPECT_EQ(log().find("Start media server"), std::string::npos) << log();
  EXPECT_EQ(waitpid(fakeServer_, nullptr, WNOHANG), 0);  // still running
}

}  // namespace
