// An image goes from a picture file through the image cache, the overlay
// manager, the private system bus and the overlay-service stand-in into the
// simulated camera's composited picture, camera1.png, where its pixels are
// found at the position asked for; removing it restores the plain video.

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "standInFixture.h"
#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/overlayManager2.h"

namespace {

using testbus::StandIn;

struct Rgba {
  int r, g, b, a;
};

// Pixel of a PNG as straight (not premultiplied) colour.
Rgba PngPixel(cairo_surface_t* png, int x, int y) {
  const unsigned char* data = cairo_image_surface_get_data(png);
  int stride = cairo_image_surface_get_stride(png);
  uint32_t word = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  return {static_cast<int>((word >> 16) & 0xff), static_cast<int>((word >> 8) & 0xff),
          static_cast<int>(word & 0xff), static_cast<int>(word >> 24)};
}

void ExpectNear(Rgba got, Rgba want, const char* where) {
  EXPECT_NEAR(got.r, want.r, 2) << where;
  EXPECT_NEAR(got.g, want.g, 2) << where;
  EXPECT_NEAR(got.b, want.b, 2) << where;
}

// A picture file of width x height in one straight colour.
void WritePicture(const std::string& path, int width, int height, double r, double g, double b,
                  double a) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

const Rgba kBackground{48, 64, 80, 255};

class OverlayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!testbus::EnsureBus(&reason)) FAIL() << "no private bus (dbus-daemon): " << reason;
    root = testbus::MakeTempDir("e2e-overlay");
    appDir = root + "/pkg/";
    FileUtils::MakeDirs(appDir + "localdata", 0755, true);
    Logger::SetConsoleOutput(false);
  }
  void TearDown() override { testbus::RemoveTree(root); }
  std::string root, appDir;
};

TEST_F(OverlayEndToEnd, PictureFileAppearsInCameraPngAndLeavesOnRemoval) {
  StandIn standIn({"--size", "1920x1080"});
  ASSERT_TRUE(standIn.Ready());
  OverlayManager2 manager(appDir, "11.11.73", "artpec-8", 0);

  // A cached picture file (red, opaque) and a drawn half-transparent blue
  // square above it (higher z-index) that overlaps its right part.
  const std::string picture = root + "/red.png";
  WritePicture(picture, 100, 50, 1, 0, 0, 1);
  auto red = std::make_shared<Image>();
  ASSERT_TRUE(red->Load("file://" + picture, manager.GetSwapARGB(), true, 1.0));
  cairo_surface_t* blueSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(blueSurface);
  cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  auto blue = std::make_shared<Image>();
  blue->SetCairoSurface(blueSurface);

  // (-0.5, -0.5) is pixel (480, 270) of a 1920 x 1080 frame; (-0.40625, -0.5) is (570, 270).
  manager.DisplayOverlayImg(red, 0, 0, -0.5, -0.5, 1920, 1080, 1, 1);
  manager.DisplayOverlayImg(blue, 0, 0, -0.40625, -0.5, 1920, 1080, 2, 5);
  ASSERT_EQ(standIn.Count("submitBuffer"), 2);

  // The picture is written on its own within about a second.
  const std::string png = standIn.Dir() + "/camera1.png";
  EXPECT_TRUE(standIn.WaitForCount("Render camera=1 overlays=2", 1));
  struct stat st {};
  ASSERT_EQ(stat(png.c_str(), &st), 0);

  ASSERT_EQ(standIn.Render(), std::vector<std::string>{png});
  cairo_surface_t* frame = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(frame), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(frame), 1920);
  EXPECT_EQ(cairo_image_surface_get_height(frame), 1080);
  ExpectNear(PngPixel(frame, 10, 10), kBackground, "far from the overlays");
  ExpectNear(PngPixel(frame, 480, 270), {255, 0, 0, 255}, "red top-left");
  ExpectNear(PngPixel(frame, 530, 300), {255, 0, 0, 255}, "red inside");
  ExpectNear(PngPixel(frame, 479, 270), kBackground, "left of red");
  ExpectNear(PngPixel(frame, 500, 320), kBackground, "below red: padding rows are transparent");
  // Blue at half alpha over red (z 5 above z 1), and over the plain video.
  ExpectNear(PngPixel(frame, 575, 290), {128, 0, 127, 255}, "blue over red");
  ExpectNear(PngPixel(frame, 600, 290), {24, 32, 168, 255}, "blue over video");
  ExpectNear(PngPixel(frame, 600, 315), kBackground, "below blue");
  cairo_surface_destroy(frame);

  manager.RemoveOverlayImg(1);
  manager.RemoveOverlayImg(2);
  standIn.Render();
  frame = cairo_image_surface_create_from_png(png.c_str());
  ExpectNear(PngPixel(frame, 530, 300), kBackground, "red removed");
  ExpectNear(PngPixel(frame, 600, 290), kBackground, "blue removed");
  cairo_surface_destroy(frame);
}

TEST_F(OverlayEndToEnd, SwappedCameraShowsTheSameColours) {
  // A camera whose h264 stream asks for A, R, G, B order: the manager follows
  // it, and the picture still comes out red.
  StandIn standIn({"--streams", "1:h264:1:0", "--cameras", "2"});
  ASSERT_TRUE(standIn.Ready());
  OverlayManager2 manager(appDir, "11.11.73", "artpec-8", 0);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 1, 0, 0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  auto image = std::make_shared<Image>();
  image->SetCairoSurface(s);
  manager.DisplayOverlayImg(image, 0, 1, 0.0, 0.0, 1920, 1080, 1, 0);
  EXPECT_TRUE(manager.GetSwapARGB());
  auto files = standIn.Render();
  ASSERT_EQ(files.size(), 2u);
  cairo_surface_t* frame = cairo_image_surface_create_from_png((standIn.Dir() + "/camera2.png").c_str());
  ExpectNear(PngPixel(frame, 980, 560), {255, 0, 0, 255}, "camera 2 overlay");
  cairo_surface_destroy(frame);
  frame = cairo_image_surface_create_from_png((standIn.Dir() + "/camera1.png").c_str());
  ExpectNear(PngPixel(frame, 980, 560), kBackground, "camera 1 untouched");
  cairo_surface_destroy(frame);
}

}  // namespace
