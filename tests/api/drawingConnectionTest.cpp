#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "api/cairoFunctions.h"
#include "api/drawingConnection.h"
#include "drawingCases.h"
#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "wsTestSupport.h"

namespace {

using namespace wstest;

// Keeps every shown picture, so its pixels can be read after the show.
class KeepingOutput : public testsupport::RecordingOutput {
public:
    bool Display(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera, double x, double y, int a,
                 int b, int overlayId, unsigned zIndex) override {
        kept.push_back(image);
        return RecordingOutput::Display(image, frameIndex, camera, x, y, a, b, overlayId, zIndex);
    }
    std::vector<std::shared_ptr<Image>> kept;
};

class DrawingTest : public ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        Logger::SetLevel(Logger::Info);
        connection = std::make_unique<DrawingConnection>(fakeHandle(), transport);
    }
    void TearDown() override {
        connection.reset();
        ServicesFixture::TearDown();
    }
    // The reply to one request.
    std::string Ask(const std::string& request, bool binary = false) {
        const size_t before = transport.Written().size();
        if (binary) {
            connection->OnBinaryMessage(request);
        } else {
            connection->OnTextMessage(request);
        }
        drain(*connection);
        auto written = transport.Written();
        if (written.size() != before + 1) return "<" + std::to_string(written.size() - before) + " replies>";
        return written.back();
    }
    std::string Request(int id, const std::string& command, const std::string& params) {
        return R"({"call_id": )" + std::to_string(id) + R"(, "command": ")" + command + R"(", "params": )" + params +
               "}";
    }

    RecordingTransport transport;
    std::unique_ptr<DrawingConnection> connection;
};

TEST_F(DrawingTest, EveryRequestOfTheTableGetsItsExactReply) {
    drain(*connection);
    ASSERT_EQ(transport.Written().size(), 1u);
    EXPECT_EQ(transport.Written()[0], std::string("{\"message\": \"Connected to Quillvista drawing API (Cairo ") +
                                          cairo_version_string() + ")\", \"call_id\":-1}");
    for (const auto& c : drawingCases()) {
        SCOPED_TRACE(c.request.substr(0, 120));
        EXPECT_EQ(Ask(c.request, c.binary), c.reply);
    }
    // Only a base name, in the program's own folder.
    EXPECT_TRUE(std::filesystem::exists(CairoFunctions::PngFolder() + "out.png"));
}

// 20 files of 430 MB filled the file system that holds services.txt.
TEST_F(DrawingTest, WrittenPngFilesStayWithinTheFolderBounds) {
    namespace fs = std::filesystem;
    const std::string folder = CairoFunctions::PngFolder();
    fs::remove_all(folder);
    drain(*connection);  // the greeting
    ASSERT_EQ(Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 40, 30])")),
              R"({"var": "surface1", "call_id":1})");
    const auto write = [&](int id, const std::string& name) {
        return Ask(Request(id, "cairo_surface_write_to_png", R"(["surface1", ")" + name + R"("])"));
    };
    const std::string full = "Drawings folder full: at most 64 files of 32 MiB in all";
    for (size_t i = 0; i < CairoFunctions::kMaxPngFiles; ++i)
        ASSERT_EQ(write(2, "f" + std::to_string(i) + ".png"), okReply(2)) << i;
    EXPECT_EQ(write(3, "one-more.png"), errorReply(3, full));
    EXPECT_FALSE(fs::exists(folder + "one-more.png"));
    // A file of the same name is replaced: no more room needed.
    EXPECT_EQ(write(4, "f0.png"), okReply(4));

    // Bytes: a file that leaves less room than a PNG takes.
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream big(folder + "big.png");
    }
    fs::resize_file(folder + "big.png", CairoFunctions::kMaxPngFolderBytes - 10);  // sparse
    EXPECT_EQ(write(5, "small.png"), errorReply(5, full));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"big.png"}) << "a refused write leaves nothing behind";
    fs::remove(folder + "big.png");
    EXPECT_EQ(write(6, "small.png"), okReply(6));
    EXPECT_GT(fs::file_size(folder + "small.png"), 10u);
}

// A write the file system refuses says why, without the folder's path.
TEST_F(DrawingTest, AFailedPngWriteRepliesItsReason) {
    namespace fs = std::filesystem;
    const std::string folder = CairoFunctions::PngFolder();
    fs::remove_all(folder);
    fs::create_directories(folder + ".writing.png");  // where the PNG is written first
    drain(*connection);  // the greeting
    ASSERT_EQ(Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 40, 30])")),
              R"({"var": "surface1", "call_id":1})");
    const auto write = [&](int id) {
        return Ask(Request(id, "cairo_surface_write_to_png", R"(["surface1", "a.png"])"));
    };
    EXPECT_EQ(write(2), errorReply(2, "error while writing to output stream: Is a directory"));
    fs::remove(folder + ".writing.png");
    EXPECT_EQ(write(3), okReply(3));
}

TEST_F(DrawingTest, ShownPicturesAreCopiesOfTheDrawnPixelsAndLeaveWithTheConnection) {
    auto keeping = std::make_shared<KeepingOutput>();
    output = keeping;
    ServiceOverlay::SetOutput(output);
    Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 40, 30])"));
    Ask(Request(2, "cairo_create", R"(["surface1"])"));
    Ask(Request(3, "cairo_set_source_rgb", R"(["cairo2", 1, 0, 0])"));
    Ask(Request(4, "cairo_paint", R"(["cairo2"])"));
    ASSERT_EQ(Ask(Request(5, "show_cairo_image_v2", R"(["surface1", -1, -1, [1, 2], 3])")), okReply(5));
    auto calls = output->Calls();
    ASSERT_EQ(calls.size(), 2u);  // cameras 1 and 2
    EXPECT_EQ(calls[0].camera, 1);
    EXPECT_EQ(calls[1].camera, 2);
    EXPECT_EQ(calls[0].zIndex, 3u);
    ASSERT_FALSE(keeping->kept.empty());
    cairo_surface_t* frame = keeping->kept[0]->GetCairoFrame(0);
    ASSERT_TRUE(frame);
    // The camera's picture is apart from the surface the client goes on drawing on.
    EXPECT_NE(frame, connection->FindImage("surface1")->frames[0]);
    const auto* pixels = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(frame));
    EXPECT_EQ(pixels[0], 0xffff0000u);

    // Same cameras and z-index: the same overlay; other cameras: a new one,
    // the old picture removed first.
    output->Clear();
    Ask(Request(6, "show_cairo_image_v2", R"(["surface1", 0, 0, [1, 2], 3])"));
    EXPECT_EQ(output->Calls().size(), 2u);
    EXPECT_EQ(output->Calls()[0].overlayId, calls[0].overlayId);
    output->Clear();
    Ask(Request(7, "show_cairo_image_v2", R"(["surface1", 0, 0, [2, 1], 3])"));
    calls = output->Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_FALSE(calls[0].display);
    EXPECT_NE(calls.back().overlayId, calls[0].overlayId);
    output->Clear();
    connection.reset();
    calls = output->Calls();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) EXPECT_FALSE(call.display);
}

TEST_F(DrawingTest, ScripterServicesOfTheDocumentShowAndRemove) {
    runServices(R"({"services":[{"enabled":1,"id":5,"name":"scripter","extra":{"any":1}},)"
                R"({"enabled":0,"id":6,"name":"scripter"},{"enabled":1,"id":7,"name":"images"}]})");
    Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 10, 10])"));
    struct Case {
        std::string request, reply;
    } cases[] = {
        {Request(2, "show_cairo_image", R"([9, "surface1", 0, 0])"), errorReply(2, "Service with id 9 not found")},
        {Request(3, "show_cairo_image", R"([7, "surface1", 0, 0])"),
         errorReply(3, "Invalid service type found: \\\"vantorel\\\" service expected")},
        {Request(4, "remove_image", "[7]"), errorReply(4, "Invalid service type found: vantorel service expected")},
        {Request(5, "show_cairo_image", R"([6, "surface1", 0, 0])"), errorReply(5, "Service with id 6 is disabled")},
        {Request(6, "show_cairo_image", R"([5, "surface9", 0, 0])"), errorReply(6, "Surface not found")},
        {Request(7, "show_cairo_image", R"([-1, "surface1", 0.5, 0.5])"), okReply(7)},
        {Request(8, "remove_image", "[5]"), okReply(8)},
        {Request(9, "show_cairo_image", R"([5, "surface1", 0, 0])"), okReply(9)},
    };
    for (const auto& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
    // A picture on a service of the document outlives the connection.
    output->Clear();
    connection.reset();
    EXPECT_TRUE(output->Calls().empty());
}

// A client showing in a loop while the main loop stops, starts and replaces
// the service: no crash, and no picture stays on a camera once it stopped.
TEST_F(DrawingTest, ShowsRacingServiceStopsLeaveNoPictureBehind) {
    const std::string document = R"({"services":[{"enabled":1,"id":5,"name":"scripter","zIndex":)";
    runServices(document + "1}]}");
    Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 16, 16])"));
    std::atomic<bool> done{false};
    int taken = 0;
    std::thread client([&] {
        // On a starved host the client can run all its shows while the main
        // loop sits between a replacement and its start: it goes on until the
        // service took a picture, so the check below has one to find removed.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 400 || (taken == 0 && std::chrono::steady_clock::now() < limit); ++i)
            taken += Ask(Request(2, "show_cairo_image", R"([5, "surface1", 0, 0])")) == okReply(2);
        done = true;
    });
    auto& manager = *getAppContext().serviceManager;
    for (int round = 0; !done; ++round) {
        manager.StopServices();
        manager.StartServices();
        manager.SetConfiguration(document + std::to_string(round % 3) + "}]}");
        manager.ApplyConfiguration();
    }
    client.join();
    ASSERT_GT(taken, 0) << "no show was taken by the running service within a minute";
    manager.StopServices();
    // Per overlay, the last call is its removal.
    std::map<int, bool> shownLast;
    for (const auto& call : output->Calls()) shownLast[call.overlayId] = call.display;
    ASSERT_FALSE(shownLast.empty());
    for (const auto& [overlay, shown] : shownLast) EXPECT_FALSE(shown) << "overlay " << overlay;
}

TEST_F(DrawingTest, LeakWatchWarnsFromTheFifthGrowthInARow) {
    Logger::SetLevel(Logger::Warning);
    Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 4, 4])"));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) {
        Ask(Request(10 + i, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 4, 4])"));
        Ask(Request(20 + i, "remove_image_v2", "[]"));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cairo API: possible memory leak detected. Objects: cairo - 0, surface - 7, matrix - 0, "
                       "font - 0"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("surface - 6,"), std::string::npos) << out;
}

// A client's line break in a request cannot forge a log line.
TEST_F(DrawingTest, ReceivedRequestsAreLoggedWithTheirControlBytesEscaped) {
    Logger::SetLevel(Logger::Debug);
    testing::internal::CaptureStdout();
    Ask("x\n[ Error   ] forged");
    Ask(std::string("\x01\x00\x00\x00\x02y\r", 8), true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("received message: x\\n[ Error   ] forged"), std::string::npos) << out;
    EXPECT_NE(out.find("received binary message: y\\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n[ Error   ] forged"), std::string::npos) << out;
}

TEST_F(DrawingTest, ObjectsAndPixelsPerConnectionAreBounded) {
    Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 8192, 8192])"));
    EXPECT_EQ(Ask(Request(2, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 1, 1])")),
              errorReply(2, "Too many surface pixels on this connection"));
    Ask(Request(3, "cairo_surface_destroy", R"(["surface1"])"));
    ASSERT_EQ(Ask(Request(4, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 1, 1])")),
              varReply(4, "surface2"));
    ASSERT_EQ(Ask(Request(5, "cairo_create", R"(["surface2"])")), varReply(5, "cairo3"));
    for (size_t i = 2; i < DrawingConnection::kMaxObjects; ++i)
        ASSERT_EQ(Ask(Request(6, "cairo_get_matrix", R"(["cairo3"])")).find("\"var\""), 1u);
    EXPECT_EQ(Ask(Request(7, "cairo_get_matrix", R"(["cairo3"])")),
              errorReply(7, "Too many objects: cairo - 1, surface - 1, matrix - 4094, font - 0"));
    EXPECT_EQ(Ask(Request(8, "matrix_destroy", R"(["matrix4"])")), okReply(8));
    EXPECT_EQ(Ask(Request(9, "cairo_get_matrix", R"(["cairo3"])")).find("\"var\""), 1u);
}

// Empty surfaces cost memory of their own: they count like any object.
TEST_F(DrawingTest, EmptySurfacesCountAgainstTheObjectLimit) {
    drain(*connection);  // the greeting
    for (size_t i = 0; i < DrawingConnection::kMaxObjects; ++i)
        ASSERT_EQ(Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 0, 0])")).find("\"var\""),
                  1u)
            << i;
    EXPECT_EQ(Ask(Request(2, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 0, 0])")),
              errorReply(2, "Too many objects: cairo - 0, surface - 4096, matrix - 0, font - 0"));
}

// The pixels of all connections together are bounded, and released when
// their surfaces go, with the connection or before it.
TEST_F(DrawingTest, SurfacePixelsOfAllConnectionsAreBounded) {
    drain(*connection);  // the greeting
    const uint64_t before = DrawingConnection::TotalHeldPixels();
    DrawingConnection other(fakeHandle(2), transport);
    const std::string big = Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 8192, 4096])");
    other.OnTextMessage(big);
    other.OnTextMessage(big);
    ASSERT_EQ(DrawingConnection::TotalHeldPixels(), before + DrawingConnection::kMaxTotalSurfacePixels);
    EXPECT_EQ(Ask(Request(2, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 1, 1])")),
              errorReply(2, "Too many surface pixels on all drawing connections"));
    // A picture is refused by what its header declares, before it is decoded.
    const std::string png = pngBytes(1, 1);
    EXPECT_EQ(Ask(binaryRequest(R"({"call_id": 3, "command": "upload_image_data", "params": []})", png), true),
              errorReply(3, "Too many surface pixels on all drawing connections"));
    other.OnTextMessage(Request(4, "cairo_surface_destroy", R"(["surface1"])"));
    EXPECT_EQ(Ask(Request(5, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 1, 1])")),
              varReply(5, "surface1"));
}

// A surface's pixels count until cairo frees it: a context drawing on a
// destroyed name still holds them.
TEST_F(DrawingTest, PixelsHeldByAContextStillCount) {
    drain(*connection);  // the greeting
    ASSERT_EQ(Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 8192, 8192])")),
              varReply(1, "surface1"));
    ASSERT_EQ(Ask(Request(2, "cairo_create", R"(["surface1"])")), varReply(2, "cairo2"));
    ASSERT_EQ(Ask(Request(3, "cairo_surface_destroy", R"(["surface1"])")), okReply(3));
    EXPECT_EQ(Ask(Request(4, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 8192, 8192])")),
              errorReply(4, "Too many surface pixels on this connection"));
    EXPECT_EQ(Ask(Request(5, "cairo_move_to", R"(["cairo2", 1, 1])")), okReply(5));
    ASSERT_EQ(Ask(Request(6, "cairo_destroy", R"(["cairo2"])")), okReply(6));
    EXPECT_EQ(Ask(Request(7, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 8192, 8192])")),
              varReply(7, "surface3"));
}

// An upload is refused by the size its header declares, before the decoder
// allocates for it: this PNG claims 8192 x 8192 pixels (and would not even
// decode, its header's checksum no longer matching).
TEST_F(DrawingTest, UploadsAreRefusedByTheirDeclaredSizeBeforeDecoding) {
    drain(*connection);  // the greeting
    ASSERT_EQ(Ask(Request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 1, 1])")),
              varReply(1, "surface1"));
    std::string png = pngBytes(7, 5);
    for (int offset : {16, 20}) png.replace(offset, 4, std::string("\x00\x00\x20\x00", 4));
    EXPECT_EQ(Ask(binaryRequest(R"({"call_id": 2, "command": "upload_image_data", "params": []})", png), true),
              errorReply(2, "Too many surface pixels on this connection"));
    EXPECT_EQ(Ask(Request(3, "upload_image_data", "[\"" + StringUtils::Base64Encode(png.data(), png.size()) + "\"]")),
              errorReply(3, "Too many surface pixels on this connection"));
    // Within the bound the same bytes reach the decoder, which refuses them.
    ASSERT_EQ(Ask(Request(4, "cairo_surface_destroy", R"(["surface1"])")), okReply(4));
    EXPECT_EQ(Ask(binaryRequest(R"({"call_id": 5, "command": "upload_image_data", "params": []})", png), true),
              errorReply(5, "Load image error"));
}

// FreeType cannot scale a font past its own limit, and cairo then marks the
// font itself as failed, for every context of every service using the same
// font bytes. Text at such a scale is refused before cairo sees it.
TEST_F(DrawingTest, TextAtAScaleNoFontTakesLeavesSharedFontsUsable) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) FAIL() << "no DejaVu font (fonts-dejavu-core): " << path;
    drain(*connection);  // the greeting
    const std::string bytes = FileUtils::ReadFile(path);
    ASSERT_EQ(Ask(binaryRequest(R"({"call_id": 1, "command": "upload_font_data", "params": []})", bytes), true),
              varReply(1, "font1"));
    ASSERT_EQ(Ask(Request(2, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 50, 50])")),
              varReply(2, "surface2"));
    ASSERT_EQ(Ask(Request(3, "cairo_create", R"(["surface2"])")), varReply(3, "cairo3"));
    ASSERT_EQ(Ask(Request(4, "cairo_set_font_face", R"(["cairo3", "font1"])")), okReply(4));
    const std::string refused = "Invalid input data: font scale larger than 16384";
    struct Case {
        std::string setup, text, reply;
    } cases[] = {
        {R"(["cairo3", 100000])", Request(5, "cairo_text_extents", R"(["cairo3", "W"])"), errorReply(5, refused)},
        {R"(["cairo3", 70000])", Request(6, "cairo_show_text", R"(["cairo3", "W"])"), errorReply(6, refused)},
        {R"(["cairo3", 8192])", Request(7, "write_text", R"(["cairo3", "W", 0, 0, 10, 8192, "A_LEFT"])"),
         okReply(7)},
        {R"(["cairo3", 20])", Request(8, "cairo_show_text", R"(["cairo3", "W"])"), okReply(8)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Ask(Request(9, "cairo_set_font_size", c.setup)), okReply(9));
        EXPECT_EQ(Ask(c.text), c.reply) << c.setup;
    }
    // Scaled by the context's matrix: a box of 8192 at 10 times.
    ASSERT_EQ(Ask(Request(10, "cairo_scale", R"(["cairo3", 10, 10])")), okReply(10));
    EXPECT_EQ(Ask(Request(11, "write_text", R"(["cairo3", "W", 0, 0, 10, 8192, "A_LEFT"])")),
              errorReply(11, refused));

    // The same bytes loaded by a service still measure.
    auto font = CairoUtils::LoadFont(path);
    ASSERT_TRUE(font);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
    cairo_t* cr = cairo_create(surface);
    cairo_set_font_face(cr, font->fontFace);
    cairo_set_font_size(cr, 20);
    cairo_text_extents_t extents{};
    cairo_text_extents(cr, "W", &extents);
    EXPECT_GT(extents.width, 10);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST(FontCache, HoldsABoundedNumberOfFontsAndFontsInUseStayValid) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) FAIL() << "no DejaVu font (fonts-dejavu-core): " << path;
    std::string bytes = FileUtils::ReadFile(path);
    auto held = CairoUtils::LoadFontMemory(bytes);
    ASSERT_TRUE(held);
    for (size_t i = 0; i < CairoUtils::kMaxCachedFonts + 10; ++i) {
        bytes += '\0';  // other bytes, another cache entry
        ASSERT_TRUE(CairoUtils::LoadFontMemory(bytes));
        EXPECT_LE(CairoUtils::CachedFontCount(), CairoUtils::kMaxCachedFonts);
    }
    EXPECT_EQ(cairo_font_face_status(held->fontFace), CAIRO_STATUS_SUCCESS);
}

// Loaded, drawn with and let go: 100 fonts of 12 MiB left 1 244 MiB, held
// by the scaled fonts cairo keeps. Loading the next lets them go.
TEST(FontCache, FontsDrawnWithAndLetGoLeaveMemory) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) FAIL() << "no DejaVu font (fonts-dejavu-core): " << path;
    std::string bytes = FileUtils::ReadFile(path);
    bytes.resize(4u << 20, '\0');
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
    for (int i = 0; i < 20; ++i) {
        bytes += '\0';  // other bytes, another font
        {
            auto font = CairoUtils::LoadFontMemory(bytes);
            ASSERT_TRUE(font);
            cairo_t* cr = cairo_create(surface);
            cairo_set_font_face(cr, font->fontFace);
            cairo_set_font_size(cr, 20);
            cairo_move_to(cr, 2, 24);
            cairo_show_text(cr, "Ag");
            cairo_destroy(cr);
            // Besides the one just loaded, only what the cache keeps unused.
            EXPECT_LE(CairoUtils::LoadedFontBytes(), CairoUtils::kMaxUnusedFontBytes + bytes.size()) << i;
        }
    }
    cairo_surface_destroy(surface);
    CairoUtils::TrimFontCache();
    EXPECT_LE(CairoUtils::LoadedFontBytes(), CairoUtils::kMaxUnusedFontBytes);
}

// A font let go while a context still draws with it stays loaded; trims that
// follow with nothing new let go keep the scaled fonts cairo holds for reuse
// (other fonts' and sizes'), which the trim after a font let go throws away.
TEST(FontCache, TrimsWithNothingNewLetGoKeepReusableScaledFonts) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) FAIL() << "no DejaVu font (fonts-dejavu-core): " << path;
    std::string bytes = FileUtils::ReadFile(path);
    bytes.resize(CairoUtils::kMaxUnusedFontBytes + 1, '\0');  // let go at the next trim
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
    cairo_t* drawing = cairo_create(surface);
    {
        auto font = CairoUtils::LoadFontMemory(bytes);
        ASSERT_TRUE(font);
        cairo_set_font_face(drawing, font->fontFace);
        cairo_set_font_size(drawing, 20);
        cairo_move_to(drawing, 2, 24);
        cairo_show_text(drawing, "Ag");
    }
    CairoUtils::TrimFontCache();
    EXPECT_GE(CairoUtils::LoadedFontBytes(), bytes.size());  // the context holds it

    // A scaled font made and let go: cairo keeps it until pushed out.
    static cairo_user_data_key_t key;
    bool finished = false;
    cairo_font_face_t* face = cairo_user_font_face_create();
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_matrix_t size, identity;
    cairo_matrix_init_scale(&size, 777, 777);
    cairo_matrix_init_identity(&identity);
    cairo_scaled_font_t* reusable = cairo_scaled_font_create(face, &size, &identity, options);
    ASSERT_EQ(cairo_scaled_font_set_user_data(reusable, &key, &finished,
                                              [](void* flag) { *static_cast<bool*>(flag) = true; }),
              CAIRO_STATUS_SUCCESS);
    cairo_scaled_font_destroy(reusable);
    for (int i = 0; i < 3; ++i) CairoUtils::TrimFontCache();
    EXPECT_FALSE(finished);

    // The next font let go pushes it out.
    cairo_destroy(drawing);
    bytes += '\0';
    ASSERT_TRUE(CairoUtils::LoadFontMemory(bytes));
    CairoUtils::TrimFontCache();
    EXPECT_TRUE(finished);
    EXPECT_LE(CairoUtils::LoadedFontBytes(), CairoUtils::kMaxUnusedFontBytes);
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(face);
    cairo_surface_destroy(surface);
}

}  // namespace
