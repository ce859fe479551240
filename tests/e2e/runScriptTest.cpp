// `make run` (scripts/run) killed as a process group, as `kill -- -PGID`
// does: nothing it started may outlive it, the private system bus included;
// and stopped by a terminal's Ctrl-C (SIGINT to the whole group): the program
// ends first, with the camera's overlay service still there to remove its
// overlays.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/childProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose command line names `text`.
std::vector<pid_t> ProcessesNaming(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Alive and not a zombie (an orphan's end may wait for its reaper).
bool Running(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

std::vector<pid_t> WaitUntilGone(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> left = ProcessesNaming(text);
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        left = ProcessesNaming(text);
    }
    return left;
}

// A build folder of its own whose bin/ is the real one, named to the run
// by BUILD_DIR: the run stages its root there, not in the shared build folder.
std::string StageBuildFolder() {
    char tmpl[] = "/tmp/qv_run_test_XXXXXX";
    const std::string build = mkdtemp(tmpl);
    fs::create_directory_symlink(std::string(QV_BINARY_DIR) + "/bin", build + "/bin");
    setenv("BUILD_DIR", build.c_str(), 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return build;
}

// Whatever a failing run left behind is ended (all of it names this test's
// own folders), so no later test meets it; then the folders go.
void EndLeftovers(ChildProcess& run, const std::vector<std::string>& folders) {
    for (const std::string& text : folders) {
        for (pid_t pid : ProcessesNaming(text)) {
            if (pid != getpid()) kill(pid, SIGKILL);
        }
        WaitUntilGone(text, 3s);
    }
    run.stop(SIGKILL, 0s);
    std::error_code ec;
    for (const std::string& folder : folders) fs::remove_all(folder, ec);
}

// The run as a terminal starts it: setsid makes it lead a process group.
std::vector<std::string> RunCommand() { return {"bash", std::string(QV_SOURCE_DIR) + "/scripts/run"}; }

TEST(RunScript, KilledAsAGroupLeavesNoBusBehind) {
    const std::string build = StageBuildFolder();
    ChildProcess run("/usr/bin/setsid", RunCommand(), SIGKILL);
    ASSERT_GT(run.pid, 0);
    const std::string marker = "simulated camera on DBUS_SYSTEM_BUS_ADDRESS=unix:path=";
    ASSERT_TRUE(run.waitForText(marker, 0, 60s)) << run.output();
    const std::string out = run.output();
    const size_t at = out.find(marker) + marker.size();
    const std::string busDir = out.substr(at, out.find("/dbus-", at) - at);
    ASSERT_EQ(busDir.rfind("/tmp/qv-bus.", 0), 0u) << out;
    ASSERT_FALSE(ProcessesNaming("unix:dir=" + busDir).empty()) << "the bus runs during the run";

    ASSERT_EQ(kill(-run.pid, SIGKILL), 0);
    run.waitExit(10s);
    const std::vector<pid_t> left = WaitUntilGone("unix:dir=" + busDir, 3s);
    EXPECT_TRUE(left.empty()) << "the bus outlived the run";

    EndLeftovers(run, {busDir, build});
}

// The run stopped by `signal` to its whole process group: the program ends
// through its shutdown while the camera's bus and overlay service still run.
void StopsTheProgramBeforeTheCamerasOverlayService(int signal) {
    const std::string build = StageBuildFolder();
    ChildProcess run("/usr/bin/setsid", RunCommand(), SIGKILL);
    ASSERT_GT(run.pid, 0);
    // The default services show their overlays: the stand-in's call log has
    // their pictures.
    const std::string marker = "calls in ";
    ASSERT_TRUE(run.waitForText(marker, 0, 60s)) << run.output();
    std::string out = run.output();
    const size_t at = out.find(marker) + marker.size();
    const std::string calls = out.substr(at, out.find(')', at) - at);
    auto shown = [&] {
        std::ifstream in(calls);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("submitBuffer") != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!shown() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(shown()) << calls << "\n" << run.output();

    ASSERT_EQ(kill(-run.pid, signal), 0);
    EXPECT_NE(run.waitExit(60s), ChildProcess::kNotEnded);
    out = run.output();
    EXPECT_NE(out.find("quillvista ended with code"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to remove overlay"), std::string::npos) << out;

    EndLeftovers(run, {build});
}

TEST(RunScript, CtrlCStopsTheProgramBeforeTheCamerasOverlayService) {
    StopsTheProgramBeforeTheCamerasOverlayService(SIGINT);
}

// What a service manager sends: README promises it works as Ctrl-C does.
TEST(RunScript, SigtermToTheGroupStopsTheProgramBeforeTheCamerasBus) {
    StopsTheProgramBeforeTheCamerasOverlayService(SIGTERM);
}

// A run ends the media server the program started (found through its pid
// file) and nothing it did not start: a process of another run of the same
// build, or another user's, may well run from the same folder.
TEST(RunScript, EndsItsMediaServerAndNothingItDidNotStart) {
    char tmpl[] = "/tmp/qv_run_test_XXXXXX";
    const std::string build = mkdtemp(tmpl);
    fs::create_directory_symlink(std::string(QV_BINARY_DIR) + "/bin", build + "/bin");
    const std::string tools = build + "/run/usr/local/packages/quillvista/tools";
    fs::create_directories(tools);
    fs::copy_file("/usr/bin/sleep", tools + "/bystander");
    const pid_t bystander = fork();
    if (bystander == 0) {
        const std::string exe = tools + "/bystander";
        execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(bystander, 0);
    setenv("BUILD_DIR", build.c_str(), 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ChildProcess run("/usr/bin/setsid", {"bash", std::string(QV_SOURCE_DIR) + "/scripts/run"}, SIGKILL);
    ASSERT_GT(run.pid, 0);

    // The program has started its media server.
    const std::string pidFile = build + "/run/tmp/quillvista_tn/quillvista_tn.pid";
    pid_t server = 0;
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (server <= 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        std::ifstream in(pidFile);
        long value = 0;
        if (in >> value && value > 0 && kill(static_cast<pid_t>(value), 0) == 0) server = static_cast<pid_t>(value);
    }
    ASSERT_GT(server, 0) << run.output();

    // Ended as by "kill <pid>": the program's own shutdown, then the clean-up.
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_NE(run.waitExit(60s), ChildProcess::kNotEnded) << run.output();
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (Running(server) && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Running(server)) << "the media server outlived the run";
    EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the run ended a process it did not start";

    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
    for (pid_t pid : ProcessesNaming(build)) {
        if (pid != getpid()) kill(pid, SIGKILL);
    }
    WaitUntilGone(build, 3s);
    run.stop(SIGKILL, 0s);
    std::error_code ec;
    fs::remove_all(build, ec);
}

}  // namespace
