#include "utils/overlay/overlayManager2.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "../support/cameraPicture.h"
#include "standInFixture.h"
#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"

using testbus::StandIn;

namespace {

// An image of one cairo frame, every pixel the same premultiplied B, G, R, A.
std::shared_ptr<Image> SolidImage(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = data + y * stride + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = a;
    }
  }
  cairo_surface_mark_dirty(surface);
  auto image = std::make_shared<Image>();
  image->SetCairoSurface(surface);
  return image;
}

std::string Pixel(const std::string& raw, int w16, int x, int y) {
  size_t at = (static_cast<size_t>(y) * w16 + x) * 4;
  return raw.size() >= at + 4 ? raw.substr(at, 4) : std::string();
}

std::string Bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

// ---------------------------------------------------------------------------
// Pure parts: version choice, requests, replies, padding

TEST(OverlayManagerApiVersion, ChosenByFirmwareAndSoc) {
  struct Case {
    const char* firmware;
    const char* soc;
    const char* api;
  } cases[] = {
      {"11.8.61", "ARTPEC-7", "1.2"}, {"11.9.2", "artpec-8", "1.2"}, {"12.0", "ARTPEC-6", "1.1"},
      {"11.8.60", "artpec-7", "1.1"}, {"11.8", "artpec-7", "1.2"},   {"11.8.61", "ARTPEC-6", "1.1"},
      {"", "artpec-7", "1.1"},        {"11.x", "artpec-7", "1.1"},   {"11.10.61-beta", "CV25", "1.2"},
      {"10.12.1", "artpec-8", "1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OverlayManager2::getApiVersion(c.firmware, c.soc), c.api) << c.firmware << " " << c.soc;
  }
}

TEST(OverlayManagerRequests, ExactTexts) {
  EXPECT_EQ(OverlayManager2::getBufferRequest("1.2", 7),
            R"({"apiVersion":"1.2","context":"Brindlecast","method":"getBuffer","params":{"overlayId":7}})");
  EXPECT_EQ(OverlayManager2::submitBufferRequest("1.1", 7, 4096),
            R"({"apiVersion":"1.1","context":"Brindlecast","method":"submitBuffer","params":{"overlayId":7,"buffer":4096}})");
  EXPECT_EQ(OverlayManager2::setPropertyRequest("1.2", 3, "Position", "0.500000x-0.250000"),
            R"({"apiVersion":"1.2","context":"Brindlecast","method":"setProperty","params":{"overlayId":3,"name":"Position","value":"0.500000x-0.250000"}})");
}

TEST(OverlayManagerRequests, PositionClamped) {
  EXPECT_EQ(OverlayManager2::positionValue(0.5, -0.25), "0.500000x-0.250000");
  EXPECT_EQ(OverlayManager2::positionValue(1.5, -3), "1.000000x-1.000000");
  EXPECT_EQ(OverlayManager2::positionValue(-1, 1), "-1.000000x1.000000");
}

TEST(OverlayManagerReplies, GetBufferJudged) {
  EXPECT_EQ(OverlayManager2::parseGetBufferReply(R"({"data":{"buffer":3}})"), 3);
  EXPECT_EQ(OverlayManager2::parseGetBufferReply(R"({"apiVersion":"1.2","data":{"buffer":0,"x":1}})"), 0);
  for (const char* bad : {R"({"data":{"buffer":"3"}})", R"({"data":{"buffer":1.5}})",
                          R"({"error":{"code":1}})", R"({"data":{"buffer":4294967296}})", "[1]",
                          "not json", "", R"({"data":3})"}) {
    try {
      OverlayManager2::parseGetBufferReply(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("OverlayManager - invalid getBuffer response: ") + bad);
    }
  }
}

TEST(OverlayManagerReplies, SubmitAndPropertyJudged) {
  EXPECT_NO_THROW(OverlayManager2::checkReply("{}", "submitBuffer"));
  EXPECT_NO_THROW(OverlayManager2::checkReply(R"({"data":{}})", "setProperty"));
  struct Case {
    const char* reply;
    const char* text;
  } cases[] = {
      {R"({"error":null})", "OverlayManager - submitBuffer response: {\"error\":null}"},
      {R"({"error":false})", "OverlayManager - submitBuffer response: {\"error\":false}"},
      {"[]", "OverlayManager - invalid submitBuffer response: []"},
      {"oops", "OverlayManager - invalid submitBuffer response: oops"},
  };
  for (const auto& c : cases) {
    try {
      OverlayManager2::checkReply(c.reply, "submitBuffer");
      ADD_FAILURE() << "accepted " << c.reply;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(OverlayManagerPixels, OverlayNumberAndPadding) {
  EXPECT_EQ(OverlayManager2::parseOverlayNumber("/com/axis/Overlay2/Overlay/12"), 12);
  EXPECT_THROW(OverlayManager2::parseOverlayNumber("/com/axis/Overlay2/Overlay/"), std::runtime_error);
  EXPECT_EQ(OverlayManager2::roundUp16(100), 112);
  EXPECT_EQ(OverlayManager2::roundUp16(50), 64);
  EXPECT_EQ(OverlayManager2::roundUp16(16), 16);
  EXPECT_EQ(OverlayManager2::roundUp16(1), 16);

  std::vector<uint8_t> image(100 * 50 * 4, 0xAB);
  std::vector<uint8_t> buffer(112 * 64 * 4, 0xEE);
  OverlayManager2::copyPadded(buffer.data(), 112, 64, image.data(), 100, 50, 400);
  ASSERT_EQ(buffer.size(), 28672u);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 112; ++x) {
      uint8_t want = (y < 50 && x < 100) ? 0xAB : 0;
      ASSERT_EQ(buffer[(y * 112 + x) * 4], want) << x << "," << y;
    }
  }
}

TEST(OverlayManagerPixels, GerrorMessage) {
  GError* error = nullptr;
  EXPECT_EQ(gerrorMessage(&error), "unknown error");
  error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "boom");
  EXPECT_EQ(gerrorMessage(&error), "boom");
  EXPECT_EQ(error, nullptr);
}

// ---------------------------------------------------------------------------
// Against the real bus and the stand-in

class OverlayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!testbus::EnsureBus(&reason)) FAIL() << "no private bus (dbus-daemon): " << reason;
    root = testbus::MakeTempDir("om2");
    appDir = root + "/pkg/";
    FileUtils::MakeDirs(appDir + "localdata", 0755, true);
    logPath = root + "/log.txt";
    Logger::SetLevel(Logger::Debug);
    Logger::SetConsoleOutput(false);
    Logger::SetLogFile(logPath);
  }
  void TearDown() override {
    Logger::SetLogFile("");
    testbus::RemoveTree(root);
  }
  std::unique_ptr<OverlayManager2> Manager(const std::string& firmware = "11.9.0",
                                           const std::string& soc = "artpec-8", int rotation = 0) {
    auto m = std::make_unique<OverlayManager2>(appDir, firmware, soc, rotation);
    // The stand-in answers every call these tests expect an answer to, but a
    // loaded host can hold it for seconds: a time-out here would be a false
    // failure. The tests of the time-out set their own, and kAnswered after it.
    m->SetCommandTimeout(kAnswered);
    return m;
  }
  bool Logged(const std::string& text) {
    return testbus::ReadFileBytes(logPath).find(text) != std::string::npos;
  }
  std::string SwapFile() { return testbus::ReadFileBytes(appDir + "localdata/swapARGB"); }

  static constexpr std::chrono::milliseconds kAnswered{30000};
  std::string root, appDir, logPath;
};

TEST_F(OverlayBus, SemiTransparentPixelsWithoutSwap) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  ASSERT_EQ(m->GetApiVersion(), "1.2");
  auto image = SolidImage(100, 50, 64, 32, 16, 128);
  m->DisplayOverlayImg(image, 0, 0, -1.0, -1.0, 1920, 1080, 1, 3);
  ASSERT_EQ(standIn.Count("submitBuffer"), 1);
  std::string raw = standIn.RawBuffer(1);
  ASSERT_EQ(raw.size(), 28672u);
  EXPECT_EQ(Pixel(raw, 112, 0, 0), Bytes(127, 63, 31, 128));
  EXPECT_EQ(Pixel(raw, 112, 99, 49), Bytes(127, 63, 31, 128));
  EXPECT_EQ(Pixel(raw, 112, 100, 0), Bytes(0, 0, 0, 0));
  EXPECT_EQ(Pixel(raw, 112, 111, 49), Bytes(0, 0, 0, 0));
  EXPECT_EQ(Pixel(raw, 112, 0, 50), Bytes(0, 0, 0, 0));
  EXPECT_EQ(Pixel(raw, 112, 111, 63), Bytes(0, 0, 0, 0));
  EXPECT_TRUE(image->IsFrameConverted(0));
  // A 1.2 camera never needs its device opened.
  EXPECT_EQ(standIn.Count("OpenCameraDevice"), 0);
  EXPECT_EQ(standIn.Count("CreateOverlay overlay=1 camera=1 size=112x64 zindex=3"), 1);
  // Shown at (-1, -1), the remembered start: no Position request.
  EXPECT_EQ(standIn.Count("setProperty"), 0);
  EXPECT_FALSE(m->GetSwapARGB());
}

TEST_F(OverlayBus, SwapFlagFromStreamsReordersPixelsAndIsStored) {
  StandIn standIn({"--streams", "1:h264:0:0,3:h264:1:0,4:h264:0:180,5:jpeg:0:0,6:ycbcr:0:0"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  auto image = SolidImage(16, 16, 64, 32, 16, 128);
  m->DisplayOverlayImg(image, 0, 0, 0.0, 0.0, 1920, 1080, 1, 0);
  EXPECT_TRUE(m->GetSwapARGB());
  EXPECT_EQ(SwapFile(), "1");
  std::string raw = standIn.RawBuffer(1);
  ASSERT_EQ(raw.size(), 16u * 16 * 4);
  EXPECT_EQ(Pixel(raw, 16, 0, 0), Bytes(128, 31, 63, 127));
  // The second camera gets the converted bytes unchanged.
  m->DisplayOverlayImg(image, 0, 0, 0.0, 0.0, 1920, 1080, 2, 0);
  EXPECT_EQ(standIn.RawBuffer(2), raw);
  // A match ends the checks for good.
  EXPECT_EQ(standIn.Count("GetManagedObjects"), 1);
  EXPECT_TRUE(Logged("Camera stream - id: 3, type: h264, A6ARGBSwap: 1, rotation: 0"));
}

TEST_F(OverlayBus, ZeroAlphaGivesZeroPixelAndSwapFileReading) {
  struct Case {
    const char* text;
    bool swap;
  } cases[] = {{"1\n", true}, {"1", true}, {" 1", false}, {"true", false}, {"0", false}};
  for (const auto& c : cases) {
    std::ofstream(appDir + "localdata/swapARGB") << c.text;
    EXPECT_EQ(Manager()->GetSwapARGB(), c.swap) << c.text;
  }
  std::remove((appDir + "localdata/swapARGB").c_str());
  EXPECT_FALSE(Manager()->GetSwapARGB());

  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 10, 20, 30, 0), 0, 0, 0.0, 0.0, 0, 0, 1, 0);
  EXPECT_EQ(Pixel(standIn.RawBuffer(1), 16, 5, 5), Bytes(0, 0, 0, 0));
  // A chosen swap equal to the flag leaves the file alone.
  EXPECT_EQ(SwapFile(), "");
}

TEST_F(OverlayBus, Api11UsesTheCameraDevice) {
  StandIn standIn({"--api", "1.1"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager("11.8.60", "artpec-7");
  ASSERT_EQ(m->GetApiVersion(), "1.1");
  auto image = SolidImage(100, 50, 64, 32, 16, 128);
  m->DisplayOverlayImg(image, 0, 0, 0.5, -0.25, 1920, 1080, 1, 0);
  EXPECT_EQ(standIn.Count("OpenCameraDevice"), 1);
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
  std::string raw = standIn.RawBuffer(1);
  ASSERT_EQ(raw.size(), 28672u);
  EXPECT_EQ(Pixel(raw, 112, 50, 25), Bytes(127, 63, 31, 128));
  EXPECT_EQ(Pixel(raw, 112, 105, 25), Bytes(0, 0, 0, 0));
  EXPECT_EQ(standIn.Count("setProperty overlay=1 camera=1 size=112x64 zindex=0 "
                          "position=0.500000x-0.250000"),
            1);
}

TEST_F(OverlayBus, ReshowSameSizeMakesNoDbusCallAndSizeChangeRecreates) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(100, 50, 1, 1, 1, 255), 0, 0, 0.1, 0.1, 0, 0, 7, 2);
  m->DisplayOverlayImg(SolidImage(110, 60, 1, 1, 1, 255), 0, 0, 0.1, 0.1, 0, 0, 7, 2);
  m->DisplayOverlayImg(SolidImage(100, 50, 1, 1, 1, 255), 0, 0, 0.2, 0.1, 0, 0, 7, 2);
  EXPECT_EQ(standIn.Count("CreateOverlay"), 1);
  EXPECT_EQ(standIn.Count("GetCommandChannel"), 1);
  EXPECT_EQ(standIn.Count("getBuffer"), 3);
  EXPECT_EQ(standIn.Count("submitBuffer"), 3);
  EXPECT_EQ(standIn.Count("setProperty"), 2);  // first show and the move only

  m->DisplayOverlayImg(SolidImage(120, 50, 1, 1, 1, 255), 0, 0, 0.2, 0.1, 0, 0, 7, 2);
  EXPECT_EQ(standIn.Count("RemoveOverlay overlay=1"), 1);
  EXPECT_EQ(standIn.Count("CreateOverlay overlay=2 camera=1 size=128x64 zindex=2"), 1);
  EXPECT_EQ(standIn.Count("setProperty overlay=2"), 1);  // a new overlay gets its position again
}

TEST_F(OverlayBus, StreamCheckCadence) {
  StandIn standIn({"--streams", "1:h264:1:90,2:jpeg:1:0"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  uint32_t now = 1000;
  m->SetClock([&now] { return now; });
  auto image = SolidImage(16, 16, 0, 0, 0, 255);
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetManagedObjects"), 1);
  now += 9;
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetManagedObjects"), 1);
  now += 1;
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetManagedObjects"), 2);
  EXPECT_FALSE(m->GetSwapARGB());  // rotation 90 and jpeg never match

  standIn.SetOption("streams", "1:h264:1:0");
  now += 10;
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetManagedObjects"), 3);
  EXPECT_TRUE(m->GetSwapARGB());
  EXPECT_EQ(SwapFile(), "1");
  now += 100;
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetManagedObjects"), 3);
}

TEST_F(OverlayBus, StreamWithMissingPropertiesIsNeverChosen) {
  StandIn standIn({"--streams", "-:h264:1:0,2:h264:-:-"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  // Stream 2 lacks swap and rotation: defaults false and 0, so it matches.
  EXPECT_FALSE(m->GetSwapARGB());
  EXPECT_TRUE(Logged("Camera stream - id: 0, type: h264, A6ARGBSwap: 1, rotation: 0"));
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
}

TEST_F(OverlayBus, RemoveOverlay) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->RemoveOverlayImg(99);  // never shown: nothing happens
  EXPECT_EQ(standIn.Count("RemoveOverlay"), 0);
  EXPECT_EQ(standIn.Count("error"), 0);

  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 5, 0);
  standIn.SetOption("error.RemoveOverlay", "1");
  m->RemoveOverlayImg(5);
  EXPECT_TRUE(m->HasOverlay(5));
  EXPECT_TRUE(Logged("OverlayManager - failed to remove overlay: "));
  // The kept entry is reused by a display of the same size.
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 5, 0);
  EXPECT_EQ(standIn.Count("CreateOverlay"), 1);

  standIn.SetOption("error.RemoveOverlay", "0");
  m->RemoveOverlayImg(5);
  EXPECT_FALSE(m->HasOverlay(5));
  EXPECT_EQ(standIn.Count("RemoveOverlay overlay=1"), 1);
}

// A removal whose reply comes after its time-out still happened: the next
// removal hears "no such overlay", which means removed. The entry goes, and
// the removals that follow (a closing client each, or the next tries) make
// no call and log nothing.
TEST_F(OverlayBus, AnOverlayTheServiceNoLongerHasCountsAsRemoved) {
  StandIn standIn({"--set", "delay.RemoveOverlay=2000"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 5, 0);
  ASSERT_EQ(standIn.Count("submitBuffer"), 1);
  m->SetRemoveTimeout(std::chrono::milliseconds(500));
  m->RemoveOverlayImg(5);
  EXPECT_TRUE(m->HasOverlay(5));
  // The service removes it when it gets to it.
  ASSERT_TRUE(standIn.WaitForCount("RemoveOverlay overlay=1", 1, std::chrono::seconds(30)));
  standIn.SetOption("delay.RemoveOverlay", "0");
  m->SetRemoveTimeout(kAnswered);
  for (int client = 0; client < 16; ++client) m->RemoveOverlayImg(5);
  EXPECT_FALSE(m->HasOverlay(5));
  EXPECT_EQ(standIn.Count("error RemoveOverlay: no such overlay"), 1);
  const std::string log = testbus::ReadFileBytes(logPath);
  size_t failures = 0;
  for (size_t at = log.find("failed to remove overlay"); at != std::string::npos;
       at = log.find("failed to remove overlay", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u);  // the time-out alone
}

// The same late removal followed by a picture of the same size: the kept
// entry names an overlay the service no longer has; the display that finds
// that out lets it go, and the next one makes the overlay anew.
TEST_F(OverlayBus, AnOverlayTheServiceLostIsMadeAnewOnTheNextDisplay) {
  StandIn standIn({"--set", "delay.RemoveOverlay=2000"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 5, 0);
  m->SetRemoveTimeout(std::chrono::milliseconds(500));
  m->RemoveOverlayImg(5);
  ASSERT_TRUE(standIn.WaitForCount("RemoveOverlay overlay=1", 1, std::chrono::seconds(30)));
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 5, 0);
  EXPECT_TRUE(Logged("no such overlay"));
  EXPECT_FALSE(m->HasOverlay(5));
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 5, 0);
  EXPECT_EQ(standIn.Count("CreateOverlay"), 2);
  EXPECT_EQ(standIn.Count("submitBuffer"), 2);
  EXPECT_TRUE(m->HasOverlay(5));
}

TEST_F(OverlayBus, NegativeCameraMakesNoCall) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, -1, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - display image size: 16x16, camera: -1"));
  EXPECT_TRUE(Logged("OverlayManager - video channel is not assigned"));
  EXPECT_EQ(standIn.Count("Get"), 0);
  EXPECT_EQ(standIn.Count("CreateOverlay"), 0);
}

TEST_F(OverlayBus, NoServiceMeansNothingShownAndRetried) {
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_FALSE(m->HasOverlay(1));
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
}

TEST_F(OverlayBus, SilentServiceDoesNotHangAndChannelIsRemade) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  // The channel and the overlay are made first, under the answered time-out:
  // the short one bounds the D-Bus calls that make them too, which a loaded
  // host can hold past it. Only the channel's silence is timed here.
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  ASSERT_EQ(standIn.Count("submitBuffer"), 1);
  standIn.SetOption("silent.getBuffer", "1");
  m->SetCommandTimeout(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("OverlayManager - failed to receive file descriptor: no answer within 1500 ms"));
  EXPECT_TRUE(Logged("OverlayManager - command channel dropped"));
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);

  standIn.SetOption("silent.getBuffer", "0");
  m->SetCommandTimeout(kAnswered);
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetCommandChannel"), 2);
  EXPECT_EQ(standIn.Count("submitBuffer"), 2);
}

TEST_F(OverlayBus, DelayedReplyAfterTimeoutDoesNotDesync) {
  // The late reply comes while the next displays wait for theirs.
  StandIn standIn({"--set", "delay.submitBuffer=2500"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->SetCommandTimeout(std::chrono::milliseconds(1500));
  auto image = SolidImage(16, 16, 0, 0, 0, 255);
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - submitBuffer response: no answer within 1500 ms"));
  standIn.SetOption("delay.submitBuffer", "0");
  m->SetCommandTimeout(kAnswered);
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.Count("GetCommandChannel"), 2);
  EXPECT_TRUE(standIn.WaitForCount("submitBuffer", 3));
  EXPECT_FALSE(Logged("invalid"));
}

TEST_F(OverlayBus, BrokenRepliesAreLoggedAndNothingIsSubmitted) {
  struct Case {
    std::string option, value, log;
    int channels;  // command channels made after the second display
  } cases[] = {
      {"malformed.getBuffer", R"({"data":{"buffer":"x"}})",
       R"(OverlayManager - invalid getBuffer response: {"data":{"buffer":"x"}})", 1},
      {"error.getBuffer", "1", "OverlayManager - invalid getBuffer response: {", 1},
      {"nofd.getBuffer", "1", "OverlayManager - failed to receive file descriptor: no descriptor", 1},
      {"close.getBuffer", "1", "OverlayManager - failed to receive file descriptor: channel closed", 2},
      {"close.submitBuffer", "1", "OverlayManager - failed to read submitBuffer response", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::ofstream(logPath, std::ios::trunc).close();
    StandIn standIn({"--set", c.option + "=" + c.value});
    ASSERT_TRUE(standIn.Ready());
    auto m = Manager();
    m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(standIn.Count("submitBuffer"), 0);
    standIn.SetOption(c.option, "");
    m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(standIn.Count("GetCommandChannel"), c.channels);
    EXPECT_EQ(standIn.Count("submitBuffer"), 1);
  }
}

TEST_F(OverlayBus, SubmitErrorReplyIsLogged) {
  StandIn standIn({"--set", "malformed.submitBuffer={\"error\":null}"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged(R"(OverlayManager - submitBuffer response: {"error":null})"));
}

TEST_F(OverlayBus, CreateOverlayFailures) {
  StandIn standIn({"--set", "badpath.CreateOverlay=1"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - failed to get overlay id"));
  EXPECT_FALSE(m->HasOverlay(1));
  standIn.SetOption("badpath.CreateOverlay", "0");
  standIn.SetOption("error.CreateOverlay", "1");
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - failed to create overlay: "));
  standIn.SetOption("error.CreateOverlay", "0");
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(m->HasOverlay(1));
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
}

TEST_F(OverlayBus, CachedOvlCopiedOrRejected) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  // A good pair beside a source picture: its rows go to the camera unchanged.
  std::string source = root + "/logo.png";
  auto cached = SolidImage(20, 10, 64, 32, 16, 128);
  ASSERT_EQ(cairo_surface_write_to_png(cached->GetCairoFrame(0), source.c_str()), CAIRO_STATUS_SUCCESS);
  ASSERT_TRUE(cached->WriteCache(source, false));
  ASSERT_EQ(cached->GetType(), Image::TypeCache);
  std::string ovl = testbus::ReadFileBytes(Image::OvlPath(source));
  ASSERT_EQ(ovl.size(), CairoUtils::kOvlHeaderSize + 32 * 16 * 4);
  m->DisplayOverlayImg(cached, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(standIn.RawBuffer(1), ovl.substr(CairoUtils::kOvlHeaderSize));

  // A header of another size: logged, deleted, nothing submitted.
  std::string bad = ovl;
  bad[6] = 48;
  std::ofstream(Image::OvlPath(source), std::ios::binary | std::ios::trunc) << bad;
  m->DisplayOverlayImg(cached, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - invalid dimensions of cached file"));
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
  struct stat st {};
  EXPECT_NE(stat(Image::OvlPath(source).c_str(), &st), 0);

  // Missing file and truncated data: logged, nothing submitted.
  m->DisplayOverlayImg(cached, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - failed to open overlay file: " + Image::OvlPath(source)));
  std::ofstream(Image::OvlPath(source), std::ios::binary | std::ios::trunc) << ovl.substr(0, 200);
  m->DisplayOverlayImg(cached, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - failed to read .ovl cache data"));
  std::ofstream(Image::OvlPath(source), std::ios::binary | std::ios::trunc) << ovl.substr(0, 20);
  m->DisplayOverlayImg(cached, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - failed to read .ovl header"));
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
}

TEST_F(OverlayBus, FrameSmallerThanSizeRecordIsRefused) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  auto image = SolidImage(16, 16, 0, 0, 0, 255);
  image->GetImageInfo()->width = 40;  // a size record that lies about the frame
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - frame size 16x16 does not match image size 40x16"));
  m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 3, 0, 0, 0, 0, 0, 2, 0);
  EXPECT_TRUE(Logged("OverlayManager - no frame 3 to display"));
  EXPECT_EQ(standIn.Count("submitBuffer"), 0);
}

TEST_F(OverlayBus, SkiaFrame) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  auto surface = SolidImage(20, 10, 64, 32, 16, 128);
  cairo_surface_t* copy = cairo_surface_reference(surface->GetCairoFrame(0));
  auto image = std::make_shared<Image>();
  image->SetSkiaImage(nullptr, SkImage::MakeFromCairoSurface(copy));
  m->DisplayOverlayImg(image, 5, 0, 0, 0, 0, 0, 1, 0);
  std::string raw = standIn.RawBuffer(1);
  ASSERT_EQ(raw.size(), 32u * 16 * 4);
  EXPECT_EQ(Pixel(raw, 32, 19, 9), Bytes(127, 63, 31, 128));
  EXPECT_EQ(Pixel(raw, 32, 20, 9), Bytes(0, 0, 0, 0));
  EXPECT_EQ(Pixel(raw, 32, 0, 10), Bytes(0, 0, 0, 0));
  EXPECT_TRUE(image->IsFrameConverted(0));
}

TEST_F(OverlayBus, ManyThreadsAtOnce) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 5; ++i) {
        m->DisplayOverlayImg(SolidImage(32, 32, 0, 0, 0, 255), 0, 0, -0.5 + i * 0.1, 0, 0, 0, t, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(standIn.Count("submitBuffer"), 30);
  EXPECT_EQ(standIn.Count("CreateOverlay"), 6);
  EXPECT_EQ(standIn.Count("setProperty"), 30);
  EXPECT_EQ(standIn.Count("error"), 0);
}

// Replies in pieces or longer than one read are read whole: every later
// request still pairs with its own reply.
TEST_F(OverlayBus, RepliesInPiecesOrLongAreReadWhole) {
  for (const char* option : {"split.getBuffer", "split.submitBuffer", "split.setProperty", "pad.getBuffer",
                             "pad.submitBuffer"}) {
    SCOPED_TRACE(option);
    std::ofstream(logPath, std::ios::trunc).close();
    StandIn standIn({"--set", std::string(option) + (std::string(option).rfind("pad", 0) == 0 ? "=3000" : "=1")});
    ASSERT_TRUE(standIn.Ready());
    auto m = Manager();
    auto image = SolidImage(16, 16, 0, 0, 0, 255);
    for (int i = 0; i < 3; ++i) m->DisplayOverlayImg(image, 0, 0, 0.1 * i, 0, 0, 0, 1, 0);
    EXPECT_EQ(standIn.Count("submitBuffer"), 3);
    EXPECT_EQ(standIn.Count("GetCommandChannel"), 1);
    EXPECT_FALSE(Logged("[ Error"));
  }
}

// A reply that cannot belong to the request (not JSON, two replies, longer
// than any reply) means the channel is out of step: it is dropped and made
// again, and the next display works.
TEST_F(OverlayBus, FramingFailuresDropTheChannel) {
  struct Case {
    std::string option, value, log;
    int submitted;  // buffers the service took over both displays
  } cases[] = {
      {"malformed.submitBuffer", "not json", "OverlayManager - invalid submitBuffer response: not json", 2},
      {"double.submitBuffer", "1", "OverlayManager - submitBuffer response: more bytes after the reply", 2},
      {"pad.submitBuffer", "70000", "OverlayManager - submitBuffer response: longer than 65536 bytes", 2},
      // The position goes before the buffer: the first buffer is never submitted.
      {"malformed.setProperty", "{\"data\":", "OverlayManager - invalid setProperty response: {\"data\":", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::ofstream(logPath, std::ios::trunc).close();
    StandIn standIn({"--set", c.option + "=" + c.value});
    ASSERT_TRUE(standIn.Ready());
    auto m = Manager();
    m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_TRUE(Logged("OverlayManager - command channel dropped"));
    standIn.SetOption(c.option, "");
    m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0.5, 0, 0, 0, 1, 0);
    EXPECT_EQ(standIn.Count("GetCommandChannel"), 2);
    EXPECT_EQ(standIn.Count("submitBuffer"), c.submitted);
  }
}

// A picture whose reload failed keeps its old size record but no pixels: it
// is refused before any overlay call, so the camera keeps the last picture.
TEST_F(OverlayBus, PictureWithoutPixelsIsRefused) {
  StandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  auto image = SolidImage(16, 16, 0, 0, 255, 255);
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  ASSERT_EQ(standIn.Count("submitBuffer"), 1);
  image->Clear();  // what a failed Load leaves
  ASSERT_EQ(image->GetType(), Image::TypeNone);
  EXPECT_EQ(image->GetWidth(), 16u);
  m->DisplayOverlayImg(image, 0, 0, 0, 0, 0, 0, 1, 0);
  EXPECT_TRUE(Logged("OverlayManager - image has no pixels to display"));
  EXPECT_EQ(standIn.Count("getBuffer"), 1);
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);
}

// A hung overlay service stalls only the call that waits for it: other
// threads (the main loop among them) keep the state lock, and a removal is
// bounded to a second.
TEST_F(OverlayBus, SlowServiceCallsHoldNoLock) {
  StandIn standIn({"--set", "delay.CreateOverlay=6000"});
  ASSERT_TRUE(standIn.Ready());
  auto m = Manager();
  m->SetCommandTimeout(std::chrono::milliseconds(20000));
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    m->DisplayOverlayImg(SolidImage(16, 16, 0, 0, 0, 255), 0, 0, 0, 0, 0, 0, 1, 0);
    slowDone = true;
  });
  ASSERT_TRUE(standIn.WaitForCount("delaying CreateOverlay", 1));  // the slow call waits for its reply now
  EXPECT_FALSE(m->HasOverlay(1));
  m->RemoveOverlayImg(2);
  EXPECT_FALSE(slowDone) << "the removal waited for the slow call";
  slow.join();
  EXPECT_TRUE(m->HasOverlay(1));
  EXPECT_EQ(standIn.Count("submitBuffer"), 1);

  // A reply 30 s late: the removal gives up after its second, far sooner.
  standIn.SetOption("delay.RemoveOverlay", "30000");
  const auto start = std::chrono::steady_clock::now();
  m->RemoveOverlayImg(1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(Logged("OverlayManager - failed to remove overlay: "));
  EXPECT_TRUE(m->HasOverlay(1)) << "kept, to be removed again later";
}

// When the overlay service restarts (its bus name gets a new owner), every
// overlay shown is made again with its last picture and position.
TEST_F(OverlayBus, OverlaysComeBackAfterTheServiceRestarts) {
  // A removal the old service answers, and one it answers too late (the call
  // gives up after a second): either way the overlay is not made again.
  for (const std::string removal : {"", "delay.RemoveOverlay=1500"}) {
    SCOPED_TRACE(removal);
    std::ofstream(logPath, std::ios::trunc).close();
    auto m = Manager();
    auto red = SolidImage(40, 20, 0, 0, 255, 255);
    auto blue = SolidImage(16, 16, 255, 0, 0, 128);
    {
      StandIn first(removal.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--set", removal});
      ASSERT_TRUE(first.Ready());
      m->DisplayOverlayImg(red, 0, 0, -0.5, 0.25, 0, 0, 1, 2);
      m->DisplayOverlayImg(blue, 0, 0, 0.5, -0.5, 0, 0, 2, 1);
      ASSERT_EQ(first.Count("submitBuffer"), 2);
      m->RemoveOverlayImg(2);  // no longer shown: not made again
    }
    StandIn second;
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(second.WaitForCount("submitBuffer", 1));
    // The pass that makes them again logs how many it makes before the first;
    // once that many are made it is over, and nothing more of it can come.
    ASSERT_TRUE(qvtest::waitUntil([&] { return m->GetRecreations() == 1; }));
    EXPECT_EQ(second.Count("submitBuffer"), 1);
    EXPECT_EQ(second.Count("CreateOverlay overlay=1 camera=1 size=48x32 zindex=2"), 1);
    EXPECT_EQ(second.Count("setProperty overlay=1"), 1);
    EXPECT_TRUE(Logged("OverlayManager - overlay service restarted; showing 1 overlays again"));
    EXPECT_EQ(m->GetRecreations(), 1);
    std::string raw = second.RawBuffer(1);
    ASSERT_EQ(raw.size(), 48u * 32u * 4u);
    EXPECT_EQ(Pixel(raw, 48, 0, 0), Bytes(0, 0, 255, 255));
    EXPECT_EQ(Pixel(raw, 48, 39, 19), Bytes(0, 0, 255, 255));
    EXPECT_EQ(Pixel(raw, 48, 40, 0), Bytes(0, 0, 0, 0));
    // Displays go on over the new service's channel.
    m->DisplayOverlayImg(red, 0, 0, -0.5, 0.25, 0, 0, 1, 2);
    EXPECT_EQ(second.Count("submitBuffer"), 2);
    EXPECT_EQ(second.Count("CreateOverlay"), 1);
  }
}

}  // namespace
