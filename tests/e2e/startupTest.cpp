// Starts build/bin/quillvista against a private QUILLVISTA_ROOT with the
// simulated camera's parameters, changes parameters through parhandclient
// while it runs, and ends it with a termination signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../utils/testRoot.h"
#include "utils/fileUtils.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The program under test with its standard output collected by a reader thread.
class Program {
 public:
  Program() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string binary = std::string(QV_BINARY_DIR) + "/bin/quillvista";
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    reader = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        output.append(buffer, static_cast<size_t>(n));
        changed.notify_all();
      }
      close(fd);
    });
  }
  ~Program() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (reader.joinable()) reader.join();
  }
  // Waits for `text` to appear after position `from` of the output.
  bool WaitFor(const std::string& text, size_t from = 0, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return output.find(text, from) != std::string::npos; });
  }
  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex);
    return output;
  }
  // Exit code, or -1 when it did not end within the limit or ended by a signal.
  int Wait(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t pid = -1;

 private:
  bool exited = false;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
};

int SetParam(const std::string& name, const std::string& value) {
  return FileUtils::RunProgram({"parhandclient", "set", name, value});
}

TEST(Startup, RunsChangesLogLevelAndEndsOnSigterm) {
  TestRoot root;
  root.EditParam("quillvista", "LogLevel", "debug");
  // The install script is run first, with its one argument.
  const std::string marker = root.path + "/install-ran";
  std::ofstream(root.PackageDir() + "install.sh", std::ios::trunc)
      << "#!/bin/sh\necho \"$@\" > '" << marker << "'\n";
  chmod((root.PackageDir() + "install.sh").c_str(), 0755);

  Program program;
  ASSERT_GT(program.pid, 0);
  ASSERT_TRUE(program.WaitFor("[ Debug   ] Image rotation: 0\n")) << program.Output();
  EXPECT_EQ(FileUtils::ReadFile(marker), "fromacap");
  // Every line: date, time with milliseconds, tag, message.
  const std::string first = program.Output().substr(0, program.Output().find('\n'));
  EXPECT_EQ(first.size(), std::string("2026-01-02 03:04:05.006 [ Debug   ] Image rotation: 0").size())
      << first;
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[19], '.');

  // Down to info: the change is logged, and debug lines stop.
  size_t mark = program.Output().size();
  ASSERT_EQ(SetParam("quillvista.LogLevel", "info"), 0);
  ASSERT_TRUE(program.WaitFor("[ Info    ] Parameter \"root.quillvista.LogLevel\" changed\n", mark))
      << program.Output();
  ASSERT_TRUE(program.WaitFor("[ Debug   ] Process changed params\n", mark)) << program.Output();
  // Back to debug: the batch that raises the level already shows its last line.
  std::this_thread::sleep_for(500ms);
  mark = program.Output().size();
  ASSERT_EQ(SetParam("quillvista.LogLevel", "debug"), 0);
  ASSERT_TRUE(program.WaitFor("[ Debug   ] Process changed params done\n", mark)) << program.Output();
  EXPECT_EQ(program.Output().find("[ Debug   ] Process changed params\n", mark), std::string::npos)
      << "that batch began while the level was still info";

  mark = program.Output().size();
  ASSERT_EQ(kill(program.pid, SIGTERM), 0);
  EXPECT_EQ(program.Wait(), 0) << program.Output();
  EXPECT_TRUE(program.WaitFor("[ Debug   ] Caught termination signal!\n", mark, 5s))
      << program.Output();
}

TEST(Startup, SigintEndsWithCodeZero) {
  TestRoot root;
  root.EditParam("quillvista", "LogLevel", "debug");
  Program program;
  ASSERT_GT(program.pid, 0);
  ASSERT_TRUE(program.WaitFor("Image rotation: ")) << program.Output();
  ASSERT_EQ(kill(program.pid, SIGINT), 0);
  EXPECT_EQ(program.Wait(), 0) << program.Output();
  EXPECT_TRUE(program.WaitFor("Caught termination signal!", 0, 5s)) << program.Output();
}

TEST(Startup, MissingParametersEndTheProgramWithCodeOne) {
  struct Case {
    std::string removeFile, removeKey, expected;
  } cases[] = {
      {"", "ServerURL", "[ Error   ] Invalid parameter: ServerURL\n"},
      {"quillvista", "", "[ Error   ] Unable to get camera parameter group: "},
      // Without the group nothing can be read: the camera identity comes first.
      {"quillvista", "", "[ Error   ] Camera info reading failed.\n"},
      {"Properties", "", "[ Error   ] Camera info reading failed.\n"},
  };
  for (const auto& c : cases) {
    TestRoot root;
    if (!c.removeFile.empty()) std::filesystem::remove(root.GroupFile(c.removeFile));
    if (!c.removeKey.empty()) {
      std::string text = FileUtils::ReadFile(root.GroupFile("quillvista"));
      const size_t at = text.find(c.removeKey + "=");
      text.erase(at, text.find('\n', at) - at + 1);
      FileUtils::WriteFile(root.GroupFile("quillvista"), text, false);
    }
    Program program;
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(program.Wait(), 1) << program.Output();
    EXPECT_TRUE(program.WaitFor(c.expected, 0, 5s)) << program.Output();
  }
}

}  // namespace
