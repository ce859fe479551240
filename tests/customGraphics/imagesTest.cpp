// The images service: configuration, entry timing, manual mode, and a
// slideshow loading its pictures from a local HTTP server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <ctime>

#include "services/images.h"
#include "testHelpers.h"

extern char** environ;

namespace {

using cgtest::Parse;

void WritePng(const std::string& path, int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0, 1, 0, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

// The peer script on loopback; its request lines are collected. `slow`
// ("<name>=<ms>") holds the answer to the first request of that file.
class ImageServer {
public:
    explicit ImageServer(const std::string& folder, const std::string& slow = "") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = std::string(QV_SOURCE_DIR) + "/tests/customGraphics/imageServer.py";
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(folder.c_str()), slow.empty() ? nullptr : const_cast<char*>(slow.c_str()),
                        nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        reader = std::thread([this, fd = out[0]] {
            std::string pending;
            char buffer[1024];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                size_t eol;
                while ((eol = pending.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> lock(mutex);
                    lines.push_back(pending.substr(0, eol));
                    pending.erase(0, eol + 1);
                    changed.notify_all();
                }
            }
            close(fd);
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return !lines.empty(); });
        if (!lines.empty() && lines[0].rfind("PORT ", 0) == 0) port = std::stoi(lines[0].substr(5));
    }
    ~ImageServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
    }
    int Requests(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& line : lines) n += line.rfind("GET " + path + " ", 0) == 0;
        return n;
    }
    // Lines of the script that begin with `prefix`.
    int Lines(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    int port = 0;

private:
    pid_t pid = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

class ImagesTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        service = std::make_shared<Images>(4, "slides", std::vector<int>{1}, 0);
    }
    void TearDown() override {
        service->Stop(false);
        service.reset();
        ServiceFixture::TearDown();
    }
    bool Configure(const std::string& text) {
        auto document = Parse(text);
        service->SetConfiguration(document);
        return service->IsConfigured();
    }
    static std::string Entry(const std::string& path, int duration, const std::string& extra = "") {
        return R"({"imgPath":")" + path + R"(","coordSystem":"top_right","pos_x":10,"pos_y":20,"duration":)" +
               std::to_string(duration) + extra + "}";
    }
    static std::string Config(const std::string& entries, const std::string& extra = "") {
        return R"({"width":1920,"height":1080)" + extra + R"(,"overlayList":[)" + entries + "]}";
    }
    std::shared_ptr<Images> service;
};

TEST_F(ImagesTest, ConfigurationKeysAndDefaults) {
    ASSERT_TRUE(Configure(Config(Entry("file:///a.png", 5, R"(,"active":"yes","fps":2.5,"scale":2)") + "," +
                                 Entry("file:///b.png", 10, R"(,"active":true,"fps":3,"scale":0.5)"))));
    EXPECT_EQ(service->GetAutomationType(), "time");
    const auto& entries = service->GetEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].active);
    EXPECT_EQ(entries[0].fps, 0);
    EXPECT_DOUBLE_EQ(entries[0].scale, 2.0);
    EXPECT_EQ(entries[0].coordSystem, "top_right");
    EXPECT_EQ(entries[0].pos_y, 20);
    EXPECT_TRUE(entries[1].active);
    EXPECT_EQ(entries[1].fps, 3);

    EXPECT_FALSE(Configure(Config(Entry("file:///a.png", 5) + R"(,{"imgPath":"x","coordSystem":"","pos_x":1,"duration":1})")));
    EXPECT_TRUE(Logged("[ Error   ] Invalid images service configuration: Member 'pos_y' is not of type int"));
    EXPECT_FALSE(Configure(Config("7")));
    EXPECT_TRUE(Logged("Invalid images service configuration: Member 'imgPath' is not of type string"));
    EXPECT_FALSE(Configure(R"({"width":1920,"height":1080})"));
    EXPECT_TRUE(Logged("Invalid images service configuration: Member 'overlayList' is not of type array"));
}

TEST(ImagesNextWait, Table) {
    struct Case {
        int duration, fps;
        int64_t elapsed;
        int wait;
    } cases[] = {
        {5, 0, 0, 5000},      {5, 0, 4999, 1},       {5, 0, 5000, 0},      {5, 0, 7000, 0},
        {10, 2, 0, 500},      {10, 2, 499, 1},       {10, 2, 500, 500},    {10, 2, 9800, 200},
        {10, 2, 10000, 0},    {0, 0, 123, INT_MAX},  {0, 4, 100, 150},     {-1, 0, 0, 0},
        {3, -2, 0, -500},     {3, 1001, 0, 0},       {3, 1001, 5, -5},     {1, 3, 990, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Images::NextWait(c.duration, c.fps, c.elapsed), c.wait)
            << c.duration << " s, " << c.fps << " fps, " << c.elapsed << " ms";
    }
}

TEST_F(ImagesTest, SlideshowFromALocalHttpServer) {
    WritePng(dir + "/a.png", 20, 10);
    WritePng(dir + "/b.png", 30, 10);
    // b's first download takes 600 ms: the time b is shown and the refreshes
    // in it count from when it is up, not from when its download began.
    ImageServer server(dir, "b.png=600");
    ASSERT_GT(server.port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    // a for 1 s, b for 1 s with 4 refreshes a second, then a again.
    ASSERT_TRUE(Configure(Config(Entry(base + "/a.png", 1) + "," + Entry(base + "/b.png", 1, R"(,"fps":4)"),
                                 R"(,"automationType":"schedule")")));
    // a, then b (refreshed), then a again: the order of the list.
    std::vector<cgtest::Shown> shown;
    size_t firstB = 0, secondA = 0;
    const auto findSecondA = [&] {
        shown = output->Get();
        firstB = secondA = 0;
        for (size_t i = 0; i < shown.size(); i++) {
            if (!shown[i].image) continue;
            if (!firstB && shown[i].image->GetWidth() == 30) firstB = i;
            if (firstB && !secondA && shown[i].image->GetWidth() == 20) secondA = i;
        }
        return secondA > firstB;
    };
    service->Start();
    // Stopped once a is up again, not once its download begins: the stop cuts
    // a download under way, and a would never be shown a second time.
    ASSERT_TRUE(cgtest::waitUntil(findSecondA, 20000));
    service->Stop(false);
    EXPECT_GE(server.Requests("/a.png"), 2);
    EXPECT_GE(server.Requests("/b.png"), 3);
    EXPECT_LE(server.Requests("/b.png"), 5);

    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.front().image->GetWidth(), 20u);
    ASSERT_GT(firstB, 0u);
    ASSERT_GT(secondA, firstB);
    const auto aTime = shown[firstB].at - shown[0].at;
    const auto bTime = shown[secondA].at - shown[firstB].at;
    EXPECT_GE(aTime, std::chrono::milliseconds(900));
    EXPECT_LE(aTime, std::chrono::milliseconds(3000));
    EXPECT_GE(bTime, std::chrono::milliseconds(900));
    EXPECT_LE(bTime, std::chrono::milliseconds(3000));
    // top_right in 1920 x 1080, divided by the frame size minus one.
    EXPECT_DOUBLE_EQ(shown[0].x, 2.0 * (1920 - 20 - 10) / 1919 - 1);
    EXPECT_DOUBLE_EQ(shown[0].y, 2.0 * 20 / 1079 - 1);
    EXPECT_TRUE(Logged("Show image " + base + "/a.png"));
}

TEST_F(ImagesTest, CredentialsInAddressesStayOutOfTheLog) {
    WritePng(dir + "/a.png", 20, 10);
    ImageServer server(dir);
    ASSERT_GT(server.port, 0);
    const std::string url = "http://viewer:s3cretpw@127.0.0.1:" + std::to_string(server.port) + "/a.png";
    ASSERT_TRUE(Configure(Config(Entry(url, 0, R"(,"active":true)"), R"(,"automationType":"manual")")));
    service->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 1; }));
    service->Stop(false);
    EXPECT_TRUE(Logged("Show image http://127.0.0.1:"));
    const std::string log = Log();
    size_t at = 0;
    while ((at = log.find("Show image", at)) != std::string::npos) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_EQ(line.find("s3cretpw"), std::string::npos) << line;
        at++;
    }
}

TEST_F(ImagesTest, ManualModeShowsTheFirstActiveEntryUntilStopped) {
    WritePng(dir + "/a.png", 20, 10);
    WritePng(dir + "/b.png", 30, 10);
    WritePng(dir + "/c.png", 40, 10);
    const std::string f = "file://" + dir;
    ASSERT_TRUE(Configure(Config(Entry(f + "/a.png", 1) + "," + Entry(f + "/b.png", 1, R"(,"active":true,"fps":20)") +
                                     "," + Entry(f + "/c.png", 1, R"(,"active":true)"),
                                 R"(,"automationType":"manual")")));
    service->Start();
    // Held past its duration (manual mode has none), refreshed at its fps.
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 30; }, 20000));
    service->Stop(false);
    auto shown = output->Get();
    for (const auto& s : shown)
        if (s.image) {
            EXPECT_EQ(s.image->GetWidth(), 30u);
        }
    EXPECT_FALSE(shown.back().image);  // hidden when stopped

    // No active entry: nothing shown, the worker ends by itself.
    ASSERT_TRUE(Configure(Config(Entry(f + "/a.png", 1), R"(,"automationType":"manual")")));
    const size_t before = output->Displays();
    const size_t calls = output->Get().size();
    service->Start();
    // The worker's last act is the removal of its picture: once that is seen
    // nothing more can come.
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Get().size() > calls; }));
    EXPECT_EQ(output->Displays(), before);
}

TEST_F(ImagesTest, AListWhoseEntriesAllEndAtOnceDoesNotSpin) {
    ASSERT_TRUE(Configure(Config(Entry("file:///none.png", -1) + "," + Entry("file:///none.png", 3, R"(,"fps":2000)"))));
    timespec before {}, after {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    service->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    service->Stop(false);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 300.0);  // a spinning worker burns the whole 1500 ms
    EXPECT_EQ(output->Displays(), 0u);
}

// A picture download stuck on a peer that sends a byte a second ends when the
// service stops: the stop waits neither for the peer's last byte nor for the
// transfer's 10 s time-out.
TEST_F(ImagesTest, StopAbortsAStuckDownload) {
    ImageServer server(dir);
    ASSERT_GT(server.port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/slow.png";
    ASSERT_TRUE(Configure(Config(Entry(url, 0, R"(,"active":true)"), R"(,"automationType":"manual")")));
    service->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return server.Requests("/slow.png") >= 1; }, 20000));
    service->Stop(false);
    // Stopped before the peer got its 8 bytes out...
    EXPECT_EQ(server.Lines("SENT /slow.png"), 0);
    // ...and the peer sees the transfer cut rather than finished.
    ASSERT_TRUE(cgtest::waitUntil(
        [&] { return server.Lines("CUT /slow.png") + server.Lines("SENT /slow.png") >= 1; }, 20000));
    EXPECT_EQ(server.Lines("CUT /slow.png"), 1);
    EXPECT_EQ(output->Displays(), 0u);
}

}  // namespace
