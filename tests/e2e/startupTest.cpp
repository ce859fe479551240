// Starts build/bin/quillvista against a private QUILLVISTA_ROOT with the
// simulated camera's parameters, changes parameters through parhandclient
// while it runs, and ends it with a termination signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "utils/fileUtils.h"

namespace {

using namespace std::chrono_literals;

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

  ProgramUnderTest program;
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
  // The batch seen starting above runs to its end on the main loop, which is
  // also where the next change is noticed: that one can only start after it.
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
  ProgramUnderTest program;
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
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    EXPECT_EQ(program.Wait(), 1) << program.Output();
    EXPECT_TRUE(program.WaitFor(c.expected, 0, 5s)) << program.Output();
  }
}

}  // namespace
