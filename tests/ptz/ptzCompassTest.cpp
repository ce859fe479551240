// The PTZ compass: loading the PTZ library, bearings, and the map wedge
// pointing where the simulated camera looks.

#include <axsdk/axevent_standin.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "../customGraphics/testHelpers.h"
#include "../services/testSupport.h"
#include "services/ptzCompass.h"

namespace {

class PtzCompassTest : public cgtest::ServiceFixture {
protected:
    // Moves the simulated camera. The compass reads the state file on every
    // pass, so it is written beside and renamed into place: truncating and
    // writing it in place would let a pass read an empty file, a camera at rest.
    void MoveCamera(const std::string& state) {
        const std::string path = dir + "/tmp/axptz.state";
        std::filesystem::create_directories(dir + "/tmp");
        std::ofstream(path + ".new") << state;
        std::filesystem::rename(path + ".new", path);
    }
    // How often `text` was logged after the first `mark`.
    size_t LoggedAfter(const std::string& mark, const std::string& text) {
        const std::string log = Log();
        size_t at = log.find(mark), n = 0;
        while (at != std::string::npos && (at = log.find(text, at + 1)) != std::string::npos) ++n;
        return n;
    }
};

#if defined(QV_PTZ_LIBRARY_full)
TEST_F(PtzCompassTest, FollowsThePanOfTheSimulatedCamera) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    MoveCamera("90 0 1 60\n");
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 400);
    cairo_surface_write_to_png(s, (dir + "/map.png").c_str());
    cairo_surface_destroy(s);
    auto compass = std::make_shared<PTZCompass>(1, "c", std::vector<int>{1}, 0);
    ASSERT_TRUE(compass->HasPtzLibrary());
    rapidjson::Document config;
    config.Parse((R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left","scale":1,
        "type":"map","image":"file://)" + dir + R"(/map.png","cameraPosX":200,"cameraPosY":200,"northPan":0,
        "colorScheme":"../x"})").c_str());
    compass->SetConfiguration(config);
    ASSERT_TRUE(compass->IsConfigured());
    compass->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 1; }));
    compass->Stop(false);
    auto image = output->Get()[0].image;
    cairo_surface_t* frame = image->GetCairoFrame(0);
    // Pan 90 looks right: the wedge covers the right, not the top.
    EXPECT_GT(cgtest::PixelAt(frame, 300, 200).a, 100);
    EXPECT_EQ(cgtest::PixelAt(frame, 200, 100).a, 0);
    EXPECT_TRUE(Logged("PTZ Compass - pan: 90.000000, fov: 60.000000"));
}

TEST_F(PtzCompassTest, WhileMovingOnlyChangedPositionsAreShown) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    MoveCamera("10 0 1 40\n");
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
    cairo_surface_write_to_png(s, (dir + "/map.png").c_str());
    cairo_surface_destroy(s);
    auto compass = std::make_shared<PTZCompass>(1, "c", std::vector<int>{1}, 0);
    rapidjson::Document config;
    config.Parse((R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left","scale":1,
        "type":"image","image":"file://)" + dir + R"(/map.png","cameraPosX":50,"cameraPosY":50,"northPan":0,
        "colorScheme":"x"})").c_str());
    compass->SetConfiguration(config);
    ASSERT_TRUE(compass->IsConfigured());
    compass->Start();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return output->Displays() >= 1; }));
    GError* error = nullptr;
    ASSERT_TRUE(axevent_standin_send_move(1, TRUE, &error));
    // Several redraw passes read the same position while moving: no new picture.
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] { return LoggedAfter("PTZ Compass - is moving: 1", "PTZ Compass - pan: ") >= 3; }));
    EXPECT_EQ(output->Displays(), 1u);
    MoveCamera("10.01 0 1 40\n");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return output->Displays() == 2; }));
    ASSERT_TRUE(axevent_standin_send_move(1, FALSE, &error));
    // The pass the end of the movement asks for reads the same position again.
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] { return LoggedAfter("PTZ Compass - is moving: 0", "PTZ Compass - pan: ") >= 1; }));
    EXPECT_EQ(output->Displays(), 2u);
    compass->Stop(false);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST_F(PtzCompassTest, CompassPicturesComeFromTheSchemeAndScale) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    const std::string folder = dir + "/usr/local/packages/quillvista/tools/compassImages/";
    std::filesystem::create_directories(folder);
    for (const char* suffix : {"_bg.png", "_arrow.png"}) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 230, 230);
        cairo_surface_write_to_png(s, (folder + "blue" + suffix).c_str());
        cairo_surface_destroy(s);
    }
    PTZCompass compass(1, "c", {0}, 0);
    const std::string base = R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left",
        "scale":0.5,"type":"compass","image":"","cameraPosX":0,"cameraPosY":0,"northPan":0,"showDegrees":true,)";
    rapidjson::Document config;
    config.Parse((base + R"("colorScheme":"blue"})").c_str());
    compass.SetConfiguration(config);
    EXPECT_FALSE(compass.IsConfigured());  // the north symbol is missing
    EXPECT_TRUE(Logged("PTZ Compass - could not read compass images"));
    std::filesystem::copy_file(folder + "blue_arrow.png", folder + "blue_N.png");
    config.Parse((base + R"("colorScheme":"../compassImages/blue"})").c_str());
    compass.SetConfiguration(config);
    EXPECT_FALSE(compass.IsConfigured());  // a scheme name is never a path
    config.Parse((base + R"("colorScheme":"blue"})").c_str());
    compass.SetConfiguration(config);
    ASSERT_TRUE(compass.IsConfigured());
    cairo_surface_t* surface = compass.DrawCompass(10, 0);
    EXPECT_EQ(cairo_image_surface_get_width(surface), 115);
    EXPECT_EQ(cairo_image_surface_get_height(surface), 137);
    cairo_surface_destroy(surface);

    // The scale makes the surface: one no overlay can show is refused (scale
    // 30 would take 448 MB; larger ones do not even fit an int).
    const std::string scaled = R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left",
        "type":"compass","image":"","cameraPosX":0,"cameraPosY":0,"northPan":0,"showDegrees":true,
        "colorScheme":"blue","scale":)";
    for (const char* scale : {"30", "1e300", "-1", "0"}) {
        SCOPED_TRACE(scale);
        ClearLog();
        config.Parse((scaled + scale + "}").c_str());
        compass.SetConfiguration(config);
        ASSERT_TRUE(compass.IsConfigured());
        EXPECT_EQ(compass.DrawCompass(10, 0), nullptr);
        EXPECT_TRUE(Logged("PTZ Compass - cannot allocate memory for the output image"));
    }
    config.Parse((scaled + "2}").c_str());
    compass.SetConfiguration(config);
    surface = compass.DrawCompass(10, 0);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(cairo_image_surface_get_height(surface), 550);
    cairo_surface_destroy(surface);
}

// Compass pictures whose pixels tell what was drawn: a clear dial, an arrow
// clear but for a red mark 24 units ahead of its centre, a green north mark.
void WriteMarkedScheme(const std::string& folder, const std::string& scheme) {
    std::filesystem::create_directories(folder);
    auto write = [&](const char* suffix, int w, int h, auto draw) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(s);
        draw(cr);
        cairo_destroy(cr);
        cairo_surface_write_to_png(s, (folder + scheme + suffix).c_str());
        cairo_surface_destroy(s);
    };
    write("_bg.png", 230, 230, [](cairo_t*) {});
    write("_arrow.png", 60, 60, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, 27, 3, 6, 6);
        cairo_fill(cr);
    });
    write("_N.png", 44, 22, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_paint(cr);
    });
}

std::string CompassConfig(const std::string& scheme, double northPan, bool showDegrees = false) {
    return R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left","scale":1,
        "type":"compass","image":"","cameraPosX":0,"cameraPosY":0,"northPan":)" +
           std::to_string(northPan) + R"(,"showDegrees":)" + (showDegrees ? "true" : "false") +
           R"(,"colorScheme":")" + scheme + "\"}";
}

// The pixel at distance r from the compass centre (115, 118 at scale 1) in
// the direction of a bearing (0 up, 90 right).
cgtest::Pixel AtBearing(cairo_surface_t* s, double bearing, double r) {
    const double a = bearing * M_PI / 180;
    return cgtest::PixelAt(s, static_cast<int>(std::floor(115 + r * std::sin(a))),
                           static_cast<int>(std::floor(118 - r * std::cos(a))));
}

TEST_F(PtzCompassTest, ArcAndArrowTurnWithTheBearingAndTheNorthMarkStays) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    WriteMarkedScheme(dir + "/usr/local/packages/quillvista/tools/compassImages/", "blue");
    struct Case {
        float pan;
        double northPan;
        float fov;
        double bearing;
    } cases[] = {
        {0, 0, 60, 0}, {90, 0, 60, 90}, {230, -30, 60, 200}, {-45, 0, 100, 315}, {90, 0, 0, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pan " + std::to_string(c.pan) + " fov " + std::to_string(c.fov));
        PTZCompass compass(1, "c", {1}, 0);
        rapidjson::Document config;
        config.Parse(CompassConfig("blue", c.northPan).c_str());
        compass.SetConfiguration(config);
        ASSERT_TRUE(compass.IsConfigured());
        cairo_surface_t* s = compass.DrawCompass(c.pan, c.fov);
        ASSERT_NE(s, nullptr);
        if (c.fov > 0) {
            // The arc, in the colour of a scheme without colours of its own
            // (0.9, 0.56, 0.27, 0.8), spans the field of view about the bearing.
            const cgtest::Pixel mid = AtBearing(s, c.bearing, 90);
            EXPECT_NEAR(mid.a, 204, 2);
            EXPECT_NEAR(mid.r, 230, 3);
            EXPECT_NEAR(mid.g, 143, 3);
            EXPECT_NEAR(mid.b, 69, 3);
            for (double side : {-1.0, 1.0}) {
                EXPECT_GT(AtBearing(s, c.bearing + side * (c.fov / 2 - 8), 90).a, 150) << side;
                EXPECT_EQ(AtBearing(s, c.bearing + side * (c.fov / 2 + 10), 90).a, 0) << side;
            }
        } else {
            EXPECT_EQ(AtBearing(s, c.bearing, 90).a, 0);  // an arc of no length
        }
        // The arrow's mark lies ahead on the bearing, nothing behind.
        const cgtest::Pixel ahead = AtBearing(s, c.bearing, 24);
        EXPECT_EQ(ahead.a, 255);
        EXPECT_GT(ahead.r, 200);
        EXPECT_LT(ahead.g, 60);
        EXPECT_EQ(AtBearing(s, c.bearing + 180, 24).a, 0);
        // The north mark never turns.
        const cgtest::Pixel north = cgtest::PixelAt(s, 115, 10);
        EXPECT_EQ(north.a, 255);
        EXPECT_GT(north.g, 200);
        // The band below the dial stays clear without the degree box.
        EXPECT_EQ(cgtest::PixelAt(s, 115, 255).a, 0);
        cairo_surface_destroy(s);
    }
}

TEST_F(PtzCompassTest, MapAtFieldOfViewZeroShowsOnlyTheCameraDot) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    cairo_surface_t* blank = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300);
    cairo_surface_write_to_png(blank, (dir + "/map.png").c_str());
    cairo_surface_destroy(blank);
    PTZCompass compass(1, "c", {1}, 0);
    rapidjson::Document config;
    config.Parse((R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left","scale":1,
        "type":"map","image":"file://)" + dir + R"(/map.png","cameraPosX":200,"cameraPosY":150,"northPan":0,
        "colorScheme":"x"})").c_str());
    compass.SetConfiguration(config);
    ASSERT_TRUE(compass.IsConfigured());
    for (float fov : {0.0f, 40.0f}) {
        SCOPED_TRACE(fov);
        cairo_surface_t* s = compass.DrawMap(90, fov);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(cairo_image_surface_get_width(s), 400);
        EXPECT_EQ(cairo_image_surface_get_height(s), 300);
        // Pan 90: the wedge would run to the right.
        EXPECT_EQ(cgtest::PixelAt(s, 300, 150).a, fov > 0 ? 153 : 0);
        EXPECT_EQ(cgtest::PixelAt(s, 200, 50).a, 0);
        // The dot: blue inside a white rim, whatever the field of view.
        const cgtest::Pixel centre = cgtest::PixelAt(s, 200, 150);
        EXPECT_EQ(centre.a, 255);
        EXPECT_NEAR(centre.r, 102, 2);
        EXPECT_NEAR(centre.b, 255, 2);
        const cgtest::Pixel rim = cgtest::PixelAt(s, 200, 165);
        EXPECT_EQ(rim.a, 255);
        EXPECT_GT(rim.r, 240);
        EXPECT_GT(rim.g, 240);
        cairo_surface_destroy(s);
    }
}

// The pictures the build draws into the package: every scheme configures,
// and arc, arrow and degree box show on them.
TEST_F(PtzCompassTest, ShippedSchemePicturesDrawACompass) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    const std::string tools = dir + "/usr/local/packages/quillvista/tools";
    std::filesystem::create_directories(tools);
    std::filesystem::copy(std::string(QV_BUILD_PACKAGE_DIR) + "/tools/compassImages", tools + "/compassImages");
    for (const char* scheme : {"black", "white", "blue"}) {
        SCOPED_TRACE(scheme);
        PTZCompass compass(1, "c", {1}, 0);
        rapidjson::Document config;
        config.Parse(CompassConfig(scheme, 0, true).c_str());
        compass.SetConfiguration(config);
        ASSERT_TRUE(compass.IsConfigured());
        cairo_surface_t* at30 = compass.DrawCompass(30, 60);
        cairo_surface_t* at210 = compass.DrawCompass(210, 60);
        ASSERT_EQ(cairo_image_surface_get_width(at30), 230);
        ASSERT_EQ(cairo_image_surface_get_height(at30), 275);
        // The arc and the arrow's tip move with the bearing over the same dial.
        for (double r : {90.0, 24.0}) {
            const cgtest::Pixel a = AtBearing(at30, 30, r), b = AtBearing(at210, 30, r);
            EXPECT_TRUE(a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a) << r;
        }
        EXPECT_EQ(cgtest::PixelAt(at30, 50, 260).a, 255);  // the degree box
        EXPECT_GT(cgtest::PixelAt(at30, 115, 10).a, 0);    // the north mark
        cairo_surface_destroy(at30);
        cairo_surface_destroy(at210);
    }
}

TEST(PtzCompassBearing, TextAndLabel) {
    const std::pair<double, const char*> cases[] = {{10.4, "10\xC2\xB0 N"},  {-90, "270\xC2\xB0 W"},
                                                    {22.5, "23\xC2\xB0 NE"}, {337.6, "338\xC2\xB0 N"},
                                                    {359.6, "0\xC2\xB0 N"},  {-400, "320\xC2\xB0 NW"}};
    for (const auto& [bearing, text] : cases) EXPECT_EQ(PTZCompass::BearingText(bearing), text) << bearing;
    EXPECT_FALSE(PTZCompass::IsSchemeName("../etc"));
    EXPECT_FALSE(PTZCompass::IsSchemeName("a/b"));
    EXPECT_TRUE(PTZCompass::IsSchemeName("blue"));
}
#elif defined(QV_PTZ_LIBRARY_without_fov)
TEST_F(PtzCompassTest, AMissingEntryPointIsALibraryNotThere) {
    testing::internal::CaptureStdout();
    PTZCompass compass(1, "c", {0}, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "PTZ Compass - could not find symbol: ax_ptz_movement_handler_get_fov\n");
    EXPECT_FALSE(compass.HasPtzLibrary());
    EXPECT_TRUE(Logged("PTZ Compass - could not load some library function"));
}
#else
TEST_F(PtzCompassTest, WithoutTheLibraryARunOnlyWarns) {
    PTZCompass compass(1, "c", {0}, 0);
    EXPECT_FALSE(compass.HasPtzLibrary());
    EXPECT_TRUE(Logged("PTZ Compass - could not open the library libptz"));
    rapidjson::Document config;
    config.Parse(R"({"pos_x":0,"pos_y":0,"width":10,"height":10,"coordSystem":"x","scale":1,"type":"none",
        "image":"","cameraPosX":0,"cameraPosY":0,"northPan":0,"colorScheme":"blue"})");
    compass.SetConfiguration(config);
    ASSERT_TRUE(compass.IsConfigured());
    compass.Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("PTZ Compass - PTZ is not supported by this firmware"); }));
    compass.Stop(false);
}
#endif

}  // namespace
