// The PTZ compass: loading the PTZ library, bearings, and the map wedge
// pointing where the simulated camera looks.

#include <axsdk/axevent_standin.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../customGraphics/testHelpers.h"
#include "../services/testSupport.h"
#include "services/ptzCompass.h"

namespace {

class PtzCompassTest : public cgtest::ServiceFixture {};

#if defined(QV_PTZ_LIBRARY_full)
TEST_F(PtzCompassTest, FollowsThePanOfTheSimulatedCamera) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream(dir + "/tmp/axptz.state") << "90 0 1 60\n";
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
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream(dir + "/tmp/axptz.state") << "10 0 1 40\n";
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
    ASSERT_TRUE(testsupport::pumpUntil([&] { return Logged("PTZ Compass - is moving: 1"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several redraw passes, same position
    EXPECT_EQ(output->Displays(), 1u);
    std::ofstream(dir + "/tmp/axptz.state") << "10.01 0 1 40\n";
    ASSERT_TRUE(testsupport::pumpUntil([&] { return output->Displays() == 2; }));
    ASSERT_TRUE(axevent_standin_send_move(1, FALSE, &error));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return Logged("PTZ Compass - is moving: 0"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
