// Image::Load of http URLs against a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "overlayTestUtil.h"
#include "utils/httpManager.h"
#include "utils/overlay/image.h"

using namespace overlaytest;

namespace {

class ImageDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { HttpManager::Init(); }

    void SetUp() override {
        cairo_surface_t* s = SolidSurface(8, 6, {0, 0, 255, 255});
        WritePngSurface(dir / "pic.png", s);
        cairo_surface_destroy(s);
        WriteGif(dir / "anim.gif", 2, 2, {{255, 0, 0}, {0, 0, 255}}, 0,
                 {{0, 0, 2, 2, {0, 0, 0, 0}, 5}, {0, 0, 2, 2, {1, 1, 1, 1}, 5}});

        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string script = std::string(QV_SOURCE_DIR) + "/tests/utils/overlay/imagePeer.py";
            execl("/usr/bin/python3", "python3", script.c_str(), dir.path.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fscanf(f, "%d", &port), 1);  // blocks until the server listens
        fclose(f);
        base = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    TempDir dir;
    pid_t pid = -1;
    int port = 0;
    std::string base;
};

TEST_F(ImageDownloadTest, PngThroughDevil) {
    Image image;
    ASSERT_TRUE(image.Load(base + "pic.png?type=image/png", false, true, 2.0));
    EXPECT_EQ(image.GetType(), Image::TypeCairo);  // downloads are never cached
    EXPECT_EQ(image.GetWidth(), 16u);
    EXPECT_EQ(image.GetPath(), "");
}

TEST_F(ImageDownloadTest, GifContentTypeSelectsGiflib) {
    Image anim;
    ASSERT_TRUE(anim.Load(base + "anim.gif?type=image/gif", false, false, 1.0));
    EXPECT_EQ(anim.GetFrameCount(), 2u);
    EXPECT_EQ(anim.GetFrameDelay(0), 50u);  // giflib gives the delays

    // Only the exact type "image/gif" goes to giflib, which alone logs
    // "Gif read error"; with a parameter after the type DevIL decodes it.
    WriteGif(dir / "wide.gif", 9000, 1, {{255, 0, 0}, {0, 0, 255}}, 0, {{0, 0, 1, 1, {1}}});
    Image image;
    std::string log = CaptureLog([&] { EXPECT_FALSE(image.Load(base + "wide.gif?type=image/gif", false, false, 1.0)); });
    EXPECT_NE(log.find("Gif read error: image too large"), std::string::npos);
    log = CaptureLog([&] { image.Load(base + "wide.gif?type=image/gif;%20charset=binary", false, false, 1.0); });
    EXPECT_EQ(log.find("Gif read error"), std::string::npos);
}

TEST_F(ImageDownloadTest, ErrorStatusLogsBody) {
    Image image;
    std::string log = CaptureLog([&] { EXPECT_FALSE(image.Load(base + "missing.png", false, false, 1.0)); });
    EXPECT_NE(log.find("Download image error: no such picture"), std::string::npos);
    EXPECT_EQ(image.GetType(), Image::TypeNone);
}

// A body past the picture cap ends the transfer (not the 10-second time-out,
// nor the memory); an error body is logged as a bounded preview.
TEST_F(ImageDownloadTest, BodiesAreBounded) {
    Image image;
    const auto start = std::chrono::steady_clock::now();
    std::string log = CaptureLog([&] { EXPECT_FALSE(image.Load(base + "endless", false, false, 1.0)); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_NE(log.find("Http body larger than " + std::to_string(HttpManager::kMaxPictureBody) + " bytes"),
              std::string::npos)
        << log;

    log = CaptureLog([&] { EXPECT_FALSE(image.Load(base + "long-error", false, false, 1.0)); });
    EXPECT_NE(log.find("Download image error: " + std::string(HttpManager::kMaxLoggedBody, 'e') + "..."),
              std::string::npos);
    EXPECT_EQ(log.find(std::string(HttpManager::kMaxLoggedBody + 1, 'e')), std::string::npos);
}

}  // namespace
