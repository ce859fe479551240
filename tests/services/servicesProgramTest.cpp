// Starts bin/quillvista with a services.txt of its own, switches "Enabled"
// through parhandclient and injects input-port changes with axevent_send.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "utils/fileUtils.h"

namespace {

int run(const std::vector<std::string>& argv) {
    return FileUtils::RunProgram(argv);
}

TEST(ServicesProgram, ReadsServicesFollowsEnabledAndTakesPortEvents) {
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[{"enabled":1,"id":1,"name":"noSuchType","automationType":"input1"},)"
                         R"({"enabled":true,"id":2,"name":"images"}]})",
                         false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    // The document is applied on the main loop, then the enable rule schedules.
    ASSERT_TRUE(program.WaitFor("[ Warning ] Unknown service name: noSuchType\n")) << program.Output();
    ASSERT_TRUE(program.WaitFor("[ Error   ] Invalid or missing parameter \"enabled\" of service: 1\n"))
        << program.Output();
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Start service(s)\n")) << program.Output();

    // The event library's channel is up while the program runs.
    const std::string send = std::string(QV_BINARY_DIR) + "/bin/axevent_send";
    EXPECT_EQ(run({send, "1", "1"}), 0);

    size_t mark = program.Mark();
    ASSERT_EQ(run({"parhandclient", "set", "quillvista.Enabled", "0"}), 0);
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Stop service(s)\n", mark)) << program.Output();
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Stop service(s) done\n", mark)) << program.Output();
    mark = program.Mark();
    ASSERT_EQ(run({"parhandclient", "set", "quillvista.Enabled", "1"}), 0);
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Start service(s)\n", mark)) << program.Output();

    // Marked before the signal: the program may log its stop before a mark
    // taken after it.
    mark = program.Mark();
    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    ASSERT_TRUE(program.WaitFor("Stop service(s) done\n", mark)) << program.Output();
}

TEST(ServicesProgram, AnUnusableDocumentIsReported) {
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt", "{\"services\":{}}", false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(program.WaitFor(
        "Invalid parameter \"Services\": Missing attribute, invalid type or JSON parse error\n{\"services\":{}}"))
        << program.Output();
}

// A save cut off by a kill leaves services_tmp.txt behind: the next start
// removes it and reads services.txt as it was.
TEST(ServicesProgram, AnUnfinishedSaveOfAnEarlierRunIsRemoved) {
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    const std::string services = root.PackageDir() + "localdata/services.txt";
    const std::string temp = root.PackageDir() + "localdata/services_tmp.txt";
    FileUtils::WriteFile(services, R"({"services":[{"enabled":true,"id":2,"name":"images"}]})", false);
    FileUtils::WriteFile(temp, R"({"services":[{"enab)", false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(program.WaitFor("[ Info    ] Removed an unfinished services_tmp.txt of an earlier run\n"))
        << program.Output();
    ASSERT_TRUE(program.WaitFor("[ Error   ] Invalid or missing parameter \"enabled\" of service: 0\n"))
        << program.Output();
    EXPECT_EQ(FileUtils::GetFileSize(temp), -1);
    EXPECT_EQ(FileUtils::ReadFile(services), R"({"services":[{"enabled":true,"id":2,"name":"images"}]})");
}

}  // namespace
