// The picture-in-picture service: configuration, dewarp and turns checked on
// pixels, the WebSocket source with its commands, and the MJPEG source against
// the camera stand-in (restarts, stalls, the one-frame fetch).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "../api/httpTestClient.h"
#include "../customGraphics/testHelpers.h"
#include "api/httpServer.h"
#include "mjpegPeer.h"
#include "pipTestSupport.h"
#include "services/httpStreamReceiver.h"
#include "services/pipOverlay.h"
#include "utils/httpManager.h"
#include "utils/overlay/skiaUtils.h"

namespace {

using namespace std::chrono_literals;
using piptest::Json;
using piptest::Near;
using piptest::SurfaceOf;

const std::string kPlacement = R"("pos_x":10,"pos_y":10,"width":1920,"height":1080,"coordSystem":"bottom_right")";

class PipOverlayTest : public cgtest::ServiceFixture {
protected:
    void TearDown() override {
        if (pip) pip->Stop(false);
        pip.reset();
        ServiceFixture::TearDown();
    }
    bool Configure(const std::string& members) {
        if (!pip) pip = std::make_shared<PipOverlay>(4, "pip", std::vector<int>{1}, 0);
        const auto doc = Json("{" + members + "}");
        EXPECT_FALSE(doc.HasParseError()) << members;
        pip->SetConfiguration(doc);
        return pip->IsConfigured();
    }
    std::shared_ptr<Image> Draw(const std::string& jpeg) {
        PipOverlay::QueueData item;
        item.data = jpeg;
        return pip->DrawFrame(item);
    }
    // The last picture shown (null when the last call removed it).
    cgtest::Shown Last() {
        const auto all = output->Get();
        return all.empty() ? cgtest::Shown{} : all.back();
    }
    std::shared_ptr<PipOverlay> pip;
};

TEST_F(PipOverlayTest, ConfigurationReadsKeysWithTheirFallbacks) {
    ASSERT_TRUE(Configure(kPlacement));
    EXPECT_EQ(pip->GetSourceType(), "ws");
    EXPECT_EQ(pip->GetScale(), 1.0f);
    EXPECT_FALSE(pip->GetDewarp().IsEnabled());
    EXPECT_EQ(pip->GetBorderColor(), 0xff000000u);

    struct Case {
        std::string members;
        bool ok;
        std::string logged;
    };
    const std::string axis = kPlacement +
                             R"(,"source_type":"axis_camera","fps":15,"compression":30,"camera_ip":"10.0.0.2",
        "camera_port":80,"camera_user":"root","camera_pass":"pass","camera_width":640,"camera_height":480)";
    const std::vector<Case> cases = {
        {kPlacement + R"(,"source_type":"ftp")", false,
         "Invalid Picture In Picture service configuration: Invalid source type specified"},
        {axis + R"(,"camera_view_area":"1")", true, ""},
        {axis, false, "Invalid Picture In Picture service configuration: Member 'camera_view_area' is not of type string"},
        {kPlacement + R"(,"source_type":"axis_camera","fps":1,"compression":1,"camera_ip":"x","camera_port":"80")", false,
         "Invalid Picture In Picture service configuration: Member 'camera_port' is not of type int"},
        {R"("pos_x":1,"pos_y":1,"width":1,"height":1)", false,
         "Invalid Picture In Picture service configuration: Member 'coordSystem' is not of type string"},
        {kPlacement + R"(,"source_type":"mjpeg_url")", false,
         "Invalid Picture In Picture service configuration: Member 'mjpeg_url' is not of type string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        pip.reset();
        ClearLog();
        EXPECT_EQ(Configure(c.members), c.ok);
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged)) << Log();
        }
    }

    pip.reset();
    ASSERT_TRUE(Configure(kPlacement + R"(,"rotate":450,"scale":2,"borderWidth":2.5,"borderColor":"255,0,0")"));
    EXPECT_EQ(pip->GetRotate(), 90);
    EXPECT_EQ(pip->GetScale(), 2.0f);
    EXPECT_EQ(pip->GetBorderWidth(), 0);
    EXPECT_EQ(pip->GetBorderColor(), 0xffff0000u);
    EXPECT_TRUE(pip->GetDewarp().IsEnabled());
    // A negative turn turns nothing: the unit square in its own order.
    ASSERT_TRUE(Configure(kPlacement + R"(,"rotate":-90,"scale":"2")"));
    EXPECT_EQ(pip->GetRotate(), -90);
    EXPECT_EQ(pip->GetScale(), 1.0f);
    ASSERT_EQ(pip->GetDewarp().GetPoints().size(), 4u);
    EXPECT_EQ(pip->GetDewarp().GetPoints().front(), (SkPoint{0, 0}));
    ASSERT_TRUE(Configure(kPlacement + R"(,"dewarping":{"enabled":1,"rectangle":[[0,0],[1,0],[1,1],[0,1]]})"));
    EXPECT_FALSE(pip->GetDewarp().IsEnabled());
    ASSERT_TRUE(Configure(kPlacement + R"(,"dewarping":{"enabled":true,"rectangle":[[0,0],[1,0],"x",[1,1],[0,1]]})"));
    EXPECT_TRUE(pip->GetDewarp().IsEnabled());
    EXPECT_EQ(pip->GetDewarp().GetPoints().size(), 4u);

    // A changed source makes the next run remove the old picture.
    EXPECT_FALSE(pip->IsSourceChanged());
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":"http://127.0.0.1:1/")"));
    EXPECT_TRUE(pip->IsSourceChanged());
}

TEST_F(PipOverlayTest, CameraAddressEncodesEveryPartAndPairsOverlayParameters) {
    struct Case {
        std::string text;
        std::string added;
    };
    for (const Case& c : std::vector<Case>{{"a=1&b", "&a=1"},
                                           {"a", ""},
                                           {"a=", "&a="},
                                           {"", ""},
                                           {"text=Hello World&color=red", "&text=Hello%20World&color=red"}}) {
        EXPECT_EQ(PipOverlay::BuildOverlayParams(c.text), c.added) << c.text;
    }
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"axis_camera","fps":15,"compression":30,
        "camera_ip":"10.0.0.2","camera_port":8080,"camera_user":"ro ot","camera_pass":"p@ss:w/rd","camera_width":640,
        "camera_height":480,"camera_view_area":"quad","camera_overlay_params":"text=a b")"));
    EXPECT_EQ(pip->StreamUrl(),
              "http://ro%20ot:p%40ss%3Aw%2Frd@10.0.0.2:8080/axis-cgi/mjpg/video.cgi?resolution=640x480&camera=quad"
              "&compression=30&fps=15&text=a%20b");
}

TEST_F(PipOverlayTest, DewarpAndTurnsAreCheckedOnPixels) {
    using namespace piptest;
    const std::string frame = QuadrantJpeg(64, 48, kRed, kGreen, kBlue, kWhite);

    // The unit square without a turn: identity, same size.
    DewarpTransform square = DewarpTransform::FromConfiguration({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0, 0);
    ASSERT_TRUE(square.IsEnabled());
    square.Update(640, 480);
    EXPECT_EQ(square.GetOutputSize(), std::make_pair(640.0f, 480.0f));
    ASSERT_TRUE(square.GetMatrix());
    EXPECT_TRUE(square.GetMatrix()->isIdentity());
    // The same size keeps the matrix; another recomputes it.
    const auto first = square.GetMatrix();
    square.Update(640, 480);
    EXPECT_EQ(square.GetMatrix(), first);
    square.Update(320, 240);
    EXPECT_NE(square.GetMatrix(), first);

    // Quarter turns: once per started quarter; 300 returns to the start order with the other stretch axis.
    EXPECT_EQ(DewarpTransform::FromConfiguration({}, 0, 45).GetPoints().front(), (SkPoint{1, 0}));
    const DewarpTransform t300 = DewarpTransform::FromConfiguration({}, 0, 300);
    EXPECT_EQ(t300.GetPoints().front(), (SkPoint{0, 0}));
    EXPECT_EQ(t300.GetStretchAxis(), DewarpTransform::kStretchHeight);
    EXPECT_FALSE(DewarpTransform::FromConfiguration({{0, 0}, {1, 0}, {1, 1}}, 0, 0).IsEnabled());
    DewarpTransform corrected = DewarpTransform::FromConfiguration({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.5f, 0);
    corrected.Update(400, 300);
    EXPECT_EQ(corrected.GetOutputSize().first, 500.0f);

    // rotate 90: the frame's top-right (green) lands at the output's top-left;
    // the picture turns a quarter counter-clockwise.
    ASSERT_TRUE(Configure(kPlacement + R"(,"rotate":90)"));
    auto turned = Draw(frame);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->GetWidth(), 48u);
    EXPECT_EQ(turned->GetHeight(), 64u);
    cairo_surface_t* s = SurfaceOf(turned);
    EXPECT_TRUE(Near(s, 4, 4, kGreen));
    EXPECT_TRUE(Near(s, 43, 4, kBlue));
    EXPECT_TRUE(Near(s, 43, 59, kWhite));
    EXPECT_TRUE(Near(s, 4, 59, kRed));

    // A dewarp of the right half: only green and blue remain, stretched to the output.
    ASSERT_TRUE(Configure(kPlacement +
                          R"(,"dewarping":{"enabled":true,"rectangle":[[0.5,0],[1,0],[1,1],[0.5,1]]})"));
    auto half = Draw(frame);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->GetWidth(), 32u);
    EXPECT_EQ(half->GetHeight(), 48u);
    s = SurfaceOf(half);
    EXPECT_TRUE(Near(s, 2, 2, kGreen));
    EXPECT_TRUE(Near(s, 29, 2, kGreen));
    EXPECT_TRUE(Near(s, 2, 45, kBlue));

    // Corners on one line span nothing: an error line and no picture.
    ASSERT_TRUE(Configure(kPlacement + R"(,"dewarping":{"enabled":true,"rectangle":[[0,0],[0.5,0],[1,0],[0.2,0]]})"));
    EXPECT_FALSE(Draw(frame));
    EXPECT_TRUE(Logged("PipOverlay - cannot compute dewarping transformation from the given points"));
}

TEST_F(PipOverlayTest, ScaleAndBorderFrameThePicture) {
    using namespace piptest;
    ASSERT_TRUE(Configure(kPlacement + R"(,"scale":0.5,"borderWidth":4,"borderColor":"0,0,255")"));
    auto image = Draw(SolidJpeg(640, 480, kRed));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 328u);
    EXPECT_EQ(image->GetHeight(), 248u);
    cairo_surface_t* s = SurfaceOf(image);
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {3, 100}, {327, 247}, {200, 244}, {324, 5}}) {
        EXPECT_TRUE(Near(s, x, y, kBlue)) << x << "," << y;
    }
    for (auto [x, y] : std::vector<std::pair<int, int>>{{4, 4}, {164, 124}, {323, 243}}) {
        EXPECT_TRUE(Near(s, x, y, kRed)) << x << "," << y;
    }
    // Nothing to change: the decoded picture itself.
    ASSERT_TRUE(Configure(kPlacement));
    image = Draw(SolidJpeg(32, 16, kGreen));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 32u);
    EXPECT_FALSE(image->GetPremultiplied());
    // Sizes no surface can take: refused with the error line, never an overflow.
    for (const char* members : {R"(,"borderWidth":2000000000)", R"(,"scale":1e30)", R"(,"scale":-1)"}) {
        ClearLog();
        ASSERT_TRUE(Configure(kPlacement + members));
        EXPECT_FALSE(Draw(SolidJpeg(32, 16, kGreen))) << members;
        EXPECT_TRUE(Logged("PipOverlay - cannot allocate memory for the output image")) << members;
    }
    // Not a JPEG.
    EXPECT_FALSE(Draw("not a jpeg"));
    EXPECT_TRUE(Logged("PipOverlay - jpeg decompress error: "));
}

// A frame is refused by the size its header declares, before the decoder
// allocates for it: a few hundred bytes must not cost a gigabyte. WebSocket
// frames and stream parts are drawn by the same call.
TEST_F(PipOverlayTest, PicturesLargerThanAnOverlayAreRefusedBeforeDecoding) {
    using namespace piptest;
    ASSERT_TRUE(Configure(kPlacement));
    const auto widest = Draw(SolidJpeg(8192, 8, kGreen));
    ASSERT_TRUE(widest);
    EXPECT_EQ(widest->GetWidth(), 8192u);
    EXPECT_FALSE(Logged("picture too large"));

    EXPECT_FALSE(Draw(SolidJpeg(8, 8193, kGreen)));
    EXPECT_TRUE(Logged("PipOverlay - jpeg decompress error: picture too large (8x8193)"));
    const std::string huge = DeclaringSize(SolidJpeg(16, 16, kRed), 16000, 16000);
    ASSERT_FALSE(huge.empty());
    ASSERT_LT(huge.size(), 1000u);
    const auto growth = qvtest::PeakGrowthMiB([&] { EXPECT_FALSE(Draw(huge)); });
    EXPECT_TRUE(Logged("PipOverlay - jpeg decompress error: picture too large (16000x16000)"));
    EXPECT_LT(growth, 64);

    // Through the WebSocket: refused, and the last good picture stays.
    pip->Start();
    pip->OnBinaryMessage(SolidJpeg(32, 32, kRed));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 1; }));
    ClearLog();
    pip->OnBinaryMessage(DeclaringSize(SolidJpeg(16, 16, kRed), 9000, 16));
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("PipOverlay - decode image error"); }));
    EXPECT_TRUE(Logged("picture too large (9000x16)"));
    EXPECT_EQ(output->Displays(), 1u);
}

// A client that keeps sending a picture too large to draw is reported once,
// not at every frame, until a picture is shown again or the client leaves.
TEST_F(PipOverlayTest, AKeptTooLargePictureIsReportedOncePerStream) {
    using namespace piptest;
    ASSERT_TRUE(Configure(kPlacement));
    pip->Start();
    const std::string tooLarge = DeclaringSize(SolidJpeg(16, 16, kRed), 9000, 16);
    ASSERT_FALSE(tooLarge.empty());
    // Each frame is done before the next is sent: the worker logs the unknown
    // command queued behind it.
    int marks = 0;
    auto send = [&](const std::string& jpeg) {
        pip->OnBinaryMessage(jpeg);
        const std::string mark = "M" + std::to_string(++marks) + ".";
        pip->OnTextMessage(Json(R"({"command":")" + mark + R"("})"));
        return cgtest::waitUntil([&] { return Logged("unknown command received: " + mark); });
    };
    auto count = [&](const std::string& text) {
        const std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(tooLarge));
    EXPECT_EQ(count("PipOverlay - jpeg decompress error: picture too large (9000x16)"), 1);
    EXPECT_EQ(count("PipOverlay - decode image error"), 1);

    ASSERT_TRUE(send(SolidJpeg(32, 32, kRed)));
    EXPECT_EQ(output->Displays(), 1u);
    ASSERT_TRUE(send(tooLarge));
    ASSERT_TRUE(send(tooLarge));
    EXPECT_EQ(count("picture too large (9000x16)"), 2);

    pip->OnConnectionClosed();
    ASSERT_TRUE(send(tooLarge));
    EXPECT_EQ(count("picture too large (9000x16)"), 3);
    EXPECT_EQ(count("PipOverlay - decode image error"), 3);
}

// The camera takes straight colour: a half-transparent border must reach it
// in its own colour, not darkened by its alpha.
TEST_F(PipOverlayTest, AHalfTransparentBorderReachesTheCameraInItsColour) {
    using namespace piptest;
    ASSERT_TRUE(Configure(kPlacement + R"(,"borderWidth":4,"borderColor":"0,0,255,0.5")"));
    auto image = Draw(SolidJpeg(32, 32, kRed));
    ASSERT_TRUE(image);
    // What the overlay manager does to the frame before the camera gets it.
    sk_sp<SkImage> frame = image->GetSkiaFrame(0).first;
    ASSERT_TRUE(frame);
    SkiaUtils::Unpremultiply(frame, false, image->GetPremultiplied());
    SkPixmap pixmap;
    ASSERT_TRUE(frame->peekPixels(&pixmap));
    for (auto [x, y] : std::vector<std::pair<int, int>>{{1, 1}, {39, 20}}) {
        const unsigned char* p = static_cast<const unsigned char*>(pixmap.addr()) + y * pixmap.rowBytes() + x * 4;
        EXPECT_NEAR(p[0], 255, 3) << x << "," << y;  // blue
        EXPECT_NEAR(p[2], 0, 3) << x << "," << y;    // red
        EXPECT_NEAR(p[3], 127, 3) << x << "," << y;  // alpha
    }
    // The picture inside stays opaque red.
    const unsigned char* p = static_cast<const unsigned char*>(pixmap.addr()) + 20 * pixmap.rowBytes() + 20 * 4;
    EXPECT_NEAR(p[2], 255, 40);
    EXPECT_EQ(p[3], 255);
}

TEST_F(PipOverlayTest, WebSocketFramesAndCommands) {
    using namespace piptest;
    ASSERT_TRUE(Configure(kPlacement));
    pip->Start();
    // Anchored at the bottom right of 1920 x 1080.
    pip->OnBinaryMessage(SolidJpeg(320, 240, kRed));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 1; }));
    EXPECT_NEAR(Last().x, 2.0 * 1590 / 1919 - 1, 1e-9);
    EXPECT_NEAR(Last().y, 2.0 * 830 / 1079 - 1, 1e-9);

    // Fullscreen: the top-left corner; a frame right behind the command no longer drops it.
    pip->OnTextMessage(Json(R"({"command":"ENABLE_FULLSCREEN"})"));
    pip->OnBinaryMessage(SolidJpeg(320, 240, kGreen));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 2; }));
    EXPECT_EQ(Last().x, -1.0);
    EXPECT_EQ(Last().y, -1.0);
    EXPECT_EQ(Last().frameWidth, 1920);
    EXPECT_TRUE(Near(SurfaceOf(Last().image), 5, 5, kGreen));
    pip->OnTextMessage(Json(R"({"command":"DISABLE_FULLSCREEN"})"));
    pip->OnBinaryMessage(SolidJpeg(320, 240, kBlue));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 3; }));
    EXPECT_NEAR(Last().x, 2.0 * 1590 / 1919 - 1, 1e-9);

    // Unknown commands and messages are logged; a corrupt frame keeps the last picture.
    pip->OnTextMessage(Json(R"({"command":5})"));
    pip->OnTextMessage(Json(R"({"command":"DANCE"})"));
    pip->OnBinaryMessage("\xff\xd8 broken");
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("PipOverlay - decode image error"); }));
    EXPECT_TRUE(Logged("unknown message received: Member 'command' is not of type string"));
    EXPECT_TRUE(Logged("PipOverlay - unknown command received: DANCE"));
    EXPECT_TRUE(Logged("PipOverlay - jpeg decompress error: "));
    // A client's line break cannot forge a log line.
    pip->OnTextMessage(Json(R"({"command":"JIG\nPipOverlay - forged"})"));
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("PipOverlay - unknown command received: JIG\\nPipOverlay - forged"); }));
    EXPECT_FALSE(Logged("JIG\nPipOverlay - forged"));
    EXPECT_EQ(output->Displays(), 3u);

    // The client leaves: picture removed and fullscreen ended.
    pip->OnTextMessage(Json(R"({"command":"ENABLE_FULLSCREEN"})"));
    pip->OnConnectionClosed();
    ASSERT_TRUE(cgtest::waitUntil([&] { return !output->Get().back().image; }));
    pip->OnBinaryMessage(SolidJpeg(320, 240, kRed));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 4; }));
    EXPECT_NEAR(Last().x, 2.0 * 1590 / 1919 - 1, 1e-9);
}

TEST_F(PipOverlayTest, ABurstOfFramesShowsTheNewestAndKeepsCommands) {
    using namespace piptest;
    ASSERT_TRUE(Configure(kPlacement));
    // Not started: everything waits in the queue as it would behind a busy worker.
    pip->OnBinaryMessage(SolidJpeg(32, 32, kRed));
    pip->OnTextMessage(Json(R"({"command":"ENABLE_FULLSCREEN"})"));
    for (int i = 0; i < 20; ++i) pip->OnBinaryMessage(SolidJpeg(32, 32, i == 19 ? kWhite : kGreen));
    // The command and the newest frame.
    EXPECT_EQ(pip->QueueSize(), 2u);
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 1; }));
    EXPECT_TRUE(Near(SurfaceOf(Last().image), 5, 5, kWhite));
    EXPECT_EQ(Last().x, -1.0);

    // The closing notice survives a frame behind it as well.
    pip->Stop(true);
    pip->OnConnectionClosed();
    pip->OnBinaryMessage(SolidJpeg(32, 32, kRed));
    pip->OnBinaryMessage(SolidJpeg(32, 32, kBlue));
    EXPECT_EQ(pip->QueueSize(), 2u);
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 2; }));
    const auto shown = output->Get();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_FALSE(shown[1].image);
    EXPECT_TRUE(Near(SurfaceOf(shown[2].image), 5, 5, kBlue));
    EXPECT_NE(shown[2].x, -1.0);
}

class PipStreamTest : public PipOverlayTest {
protected:
    void SetUp() override {
        PipOverlayTest::SetUp();
        peer = std::make_unique<piptest::MjpegPeer>(dir, "root", "secret-pass");
        ASSERT_NE(peer->port, 0);
    }
    void TearDown() override {
        // A worker held at the gate would never see its stop.
        if (gated) gated->Release();
        PipOverlayTest::TearDown();
        peer.reset();
        PipOverlay::times() = savedPip;
        HttpStreamReceiver::times() = savedReceiver;
    }
    const PipOverlay::Times savedPip = PipOverlay::times();
    const HttpStreamReceiver::Times savedReceiver = HttpStreamReceiver::times();
    std::string Url(const std::string& query) { return peer->Url("/video.cgi" + query, "root:secret-pass"); }
    // Start times of the stand-in's streams, in its monotonic milliseconds.
    std::vector<long long> Starts() {
        std::vector<long long> out;
        long long lastGet = 0;
        for (const auto& line : peer->Lines()) {
            if (line.rfind("GET ", 0) == 0) lastGet = std::stoll(line.substr(line.rfind(' ') + 1));
            if (line.rfind("AUTH ok", 0) == 0) out.push_back(lastGet);
        }
        return out;
    }
    // Shows of the services made from now on hold at the gate until released.
    std::shared_ptr<piptest::GatedOutput> Gate() {
        gated = std::make_shared<piptest::GatedOutput>();
        output = gated;
        ServiceOverlay::SetOutput(gated);
        return gated;
    }
    std::unique_ptr<piptest::MjpegPeer> peer;
    std::shared_ptr<piptest::GatedOutput> gated;
};

TEST_F(PipStreamTest, ShowsTheCameraStreamAndIgnoresWebSocketClients) {
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?fps=10&chunk=1") + "\""));
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 3; }, 30000));
    bool red = false, green = false;
    for (const auto& s : output->Get()) {
        if (!s.image) continue;
        red = red || Near(SurfaceOf(s.image), 5, 5, piptest::kRed);
        green = green || Near(SurfaceOf(s.image), 5, 5, piptest::kGreen);
    }
    EXPECT_TRUE(red);
    EXPECT_TRUE(green);
    // A "pip" client sending to a stream-mode service changes nothing.
    pip->OnTextMessage(Json(R"({"command":"ENABLE_FULLSCREEN"})"));
    pip->OnBinaryMessage("junk");
    pip->OnConnectionClosed();
    const size_t before = output->Displays();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= before + 3; }, 30000));
    EXPECT_FALSE(Logged("PipOverlay - jpeg decompress error"));
    EXPECT_FALSE(Logged("mjpeg stream restarted"));
    EXPECT_EQ(Log().find("secret-pass"), std::string::npos);
    // A stop returns at once although the stream goes on.
    const auto start = std::chrono::steady_clock::now();
    pip->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(Last().image);
}

// A worker slower than its stream: frames beyond 5 waiting are dropped
// oldest first, one warning each, as they arrive, so the queue never holds
// more than 5 however long the worker is held up.
TEST_F(PipStreamTest, FramesBeyondFiveWaitingAreDroppedOldestFirst) {
    // Every drop logged, to count them here.
    PipOverlay::times().repeatedLogInterval = 0ms;
    Gate();
    auto drops = [&] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t p = 0; (p = log.find("PipOverlay - frame dropped. If the problem persists", p)) != std::string::npos;
             ++p)
            ++n;
        return n;
    };
    // Twelve frames, then the stream goes quiet but stays open.
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?fps=50&stall=12") + "\""));
    pip->Start();
    // The worker shows the first frame it took and is held there.
    ASSERT_TRUE(cgtest::waitUntil([&] { return gated->Held(); }, 30000));
    ASSERT_TRUE(peer->WaitLine("STALL"));
    // Every frame is accounted for: one held, the rest waiting or dropped.
    ASSERT_TRUE(cgtest::waitUntil([&] { return 1 + pip->QueueSize() + drops() == 12; })) << pip->QueueSize();
    EXPECT_EQ(pip->QueueSize(), PipOverlay::kMaxWaitingFrames);
    EXPECT_EQ(drops(), 6u);

    // Released, the worker shows the five newest frames in order: frames 8 to
    // 12 of the stand-in's colour cycle (red, green, blue, white).
    gated->Release();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 6; }));
    std::vector<cgtest::Shown> shown;
    for (const auto& s : output->Get())
        if (s.image) shown.push_back(s);
    ASSERT_EQ(shown.size(), 6u);
    const piptest::Rgb expected[] = {piptest::kWhite, piptest::kRed, piptest::kGreen, piptest::kBlue, piptest::kWhite};
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(Near(SurfaceOf(shown[i + 1].image), 5, 5, expected[i])) << i;
    EXPECT_EQ(drops(), 6u);
    pip->Stop(false);
}

// A camera faster than the worker drops a frame with every frame: the
// warning is logged once, then at most once a minute, per stream.
TEST_F(PipStreamTest, AFloodOfDroppedFramesIsLoggedOnce) {
    Gate();
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?fps=0") + "\""));
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return gated->Held(); }, 30000));
    // Ten thousand frames sent while the worker is held: all but the few in
    // flight and five waiting are dropped.
    ASSERT_TRUE(cgtest::waitUntil([&] { return peer->Count("SENT") >= 100; }, 60000));
    gated->Release();
    pip->Stop(false);
    EXPECT_EQ(LogLines("PipOverlay - frame dropped."), 1u);
}

// A camera that never names a delimiter is not an MJPEG camera: its stream
// is dropped and asked for anew the restart spacing apart, the warning logged
// once for all of them.
TEST_F(PipStreamTest, ACameraWithoutBoundaryIsDroppedAndLoggedOnce) {
    PipOverlay::times().restartSpacing = 1s;
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?noboundary=1") + "\""));
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return Starts().size() >= 3; }, 30000));
    pip->Stop(false);
    EXPECT_EQ(LogLines("PipOverlay - boundary header not found"), 1u);
}

TEST_F(PipStreamTest, EndedAndStalledStreamsRestartTheSpacingApart) {
    // Shortened here; AnUndecodableFrameRestartsTheStream waits out the real
    // spacing and the receiver's tests the real stall.
    const auto spacing = PipOverlay::times().restartSpacing = 1s;
    const auto stall = HttpStreamReceiver::times().stall = 2s;
    // Each stream sends one frame and ends; the next waits for the spacing.
    // Three starts take two spacings at least: measured here from before the
    // first to after the peer saw the third, so load only lengthens it; a
    // restart without the spacing would come within a few hundred ms.
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?frames=2") + "\""));
    auto start = std::chrono::steady_clock::now();
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return Starts().size() >= 3; }, 40000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * spacing);
    pip->Stop(false);
    EXPECT_TRUE(Logged("PipOverlay - mjpeg stream restarted"));
    EXPECT_GE(output->Displays(), 2u);

    // A stream that stalls ends after more than the stall time and starts again.
    ClearLog();
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?stall=2") + "\""));
    const size_t before = Starts().size();
    start = std::chrono::steady_clock::now();
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return Starts().size() >= before + 2; }, 40000));
    EXPECT_GT(std::chrono::steady_clock::now() - start, stall);
    EXPECT_TRUE(Logged("HttpStreamReceiver error: 42"));
    // Stopping while the peer is silent does not wait for the stall: the
    // real one here, set while no transfer runs.
    pip->Stop(false);
    HttpStreamReceiver::times().stall = savedReceiver.stall;
    const size_t stalls = peer->Count("STALL");
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return peer->Count("STALL") > stalls; }, 30000));
    start = std::chrono::steady_clock::now();
    pip->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PipStreamTest, AnUndecodableFrameRestartsTheStream) {
    // The real spacing: the one test that waits it out.
    ASSERT_EQ(PipOverlay::times().restartSpacing, 5s);
    // The stand-in's frames are fine, but corners on one line cannot be drawn.
    ASSERT_TRUE(Configure(kPlacement + R"(,"source_type":"mjpeg_url","mjpeg_url":")" + Url("?fps=5") +
                          R"(","dewarping":{"enabled":true,"rectangle":[[0,0],[0.5,0],[1,0],[0.2,0]]})"));
    const auto start = std::chrono::steady_clock::now();
    pip->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return Starts().size() >= 2; }, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    pip->Stop(false);
    EXPECT_TRUE(Logged("PipOverlay - cannot compute dewarping transformation from the given points"));
}

TEST_F(PipStreamTest, FetchesOneFrameWithinItsTimeLimit) {
    // Shortened from 10 s: the silent stream waits it out.
    const auto limit = PipOverlay::times().fetchTimeLimit = 2s;
    PipOverlay fetcher(0, "", {}, 0);
    auto frame = fetcher.FetchMjpegFrame(Url("?boundary=quoted&lowercase=1"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, peer->Frame(0));

    // Refused, silent and wrong-password streams give nothing, each within the limit.
    for (const std::string& url : {std::string("http://127.0.0.1:1/"), Url("?stall=0"),
                                   peer->Url("/video.cgi", "root:wrong"), std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(url);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetcher.FetchMjpegFrame(url));
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 6s);
    }
}

TEST_F(PipStreamTest, TheHttpApiAnswersOneFrame) {
    // The peer stands for another host; the route refuses this camera's ports.
    HttpServer server(0, {static_cast<uint16_t>(peer->port)});
    ASSERT_TRUE(server.Start(0));
    const std::string url = HttpManager::UrlEncode(Url("?fps=5"));
    auto reply = apitest::Get(server.GetPort(), "/fetch_mjpeg_image.cgi?mjpeg_url=" + url);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "image/jpeg");
    EXPECT_EQ(reply.body, peer->Frame(0));

    reply = apitest::Get(server.GetPort(), "/fetch_mjpeg_image.cgi?mjpeg_url=" +
                                               HttpManager::UrlEncode(peer->Url("/x", "root:wrong")));
    EXPECT_EQ(reply.status, 502);
    reply = apitest::Get(server.GetPort(), "/fetch_mjpeg_image.cgi");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"status": 400, "message": "HttpServer: Parameter mjpeg_url has to be specified"})");
}

}  // namespace
