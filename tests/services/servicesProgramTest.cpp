// Starts bin/quillvista with a services.txt of its own, switches "Enabled"
// through parhandclient and injects input-port changes with axevent_send.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../utils/testRoot.h"
#include "utils/fileUtils.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Program {
public:
    Program() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const std::string binary = std::string(QV_BINARY_DIR) + "/bin/quillvista";
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
            pid = -1;
        }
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
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(20ms);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) {
            reader.join();
        }
    }
    bool WaitFor(const std::string& text, size_t from = 0, std::chrono::seconds limit = 30s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return output.find(text, from) != std::string::npos; });
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex);
        return output;
    }
    size_t Mark() { return Output().size(); }
    pid_t pid = -1;

private:
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
};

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
    Program program;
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

    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    ASSERT_TRUE(program.WaitFor("Stop service(s) done\n", program.Mark())) << program.Output();
}

TEST(ServicesProgram, AnUnusableDocumentIsReported) {
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt", "{\"services\":{}}", false);
    Program program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(program.WaitFor(
        "Invalid parameter \"Services\": Missing attribute, invalid type or JSON parse error\n{\"services\":{}}"))
        << program.Output();
}

}  // namespace
