// The .info/.ovl pair: layout, round trip and each rule that decides whether
// a pair is trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "overlayTestUtil.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"

using namespace overlaytest;

namespace {

// Joins two bytes with the low one first. The casts to unsigned char matter where char is signed:
// 656 is stored as 0x90, 0x02, and an uncast 0x90 would sign-extend and fill the upper bits
// instead of giving 0x90 | 0x200 = 656. The caller must make sure that off + 1 is inside the
// string.
uint16_t Le16(const std::string& b, size_t off) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | (static_cast<unsigned char>(b[off + 1]) << 8));
}

// Checks both directions of the text form: ToString joins five lines with no final newline and
// prints the scale with six decimals, and Parse has to cope with short, older and damaged text.
TEST(ImageInfoTest, ToStringAndParse) {
    Image::ImageInfo info;
    EXPECT_EQ(info.version, 2u);
    EXPECT_EQ(info.scale, 0.0);
    info.width = 641;
    info.height = 481;
    info.scale = 0.5;
    info.swap = true;
    EXPECT_EQ(info.ToString(), "2\n641\n481\n0.500000\n1");

    struct Case {
        const char* text;
        uint32_t version, width, height;
        double scale;
        bool swap;
    } cases[] = {
        {"2\n641\n481\n0.500000\n1", 2, 641, 481, 0.5, true},
        {"2\n10\n20\n1.000000\n0", 2, 10, 20, 1.0, false},
        {"1\n10\n20\n1.000000", 1, 10, 20, 1.0, false},        // older layout
        {"2\n10\n20\n1.000000", 2, 0, 0, 0.0, false},          // version 2 needs five lines
        {"2\n10abc\n 20\n1.5xyz\n1", 2, 10, 20, 1.5, true},    // letters after the number are ignored
        {"2\nx\n20\n1.0\n1", 2, 0, 0, 0.0, false},             // a failed field clears the size
        {"abc\n1\n2\n3\n4", 0, 0, 0, 0.0, false},
        {"", 0, 0, 0, 0.0, false},
        {"3\n1\n2\n3\n4", 3, 0, 0, 0.0, false},
    };
    for (const auto& c : cases) {
        // A new record already says version 2, so the rows that expect 0 show that Parse
        // overwrites the version even when the text is empty or not a number. A number that does
        // parse is kept even if the rest is rejected, as the row for version 3 shows.
        Image::ImageInfo parsed;
        parsed.Parse(c.text);
        EXPECT_EQ(parsed.version, c.version) << c.text;
        EXPECT_EQ(parsed.width, c.width) << c.text;
        EXPECT_EQ(parsed.height, c.height) << c.text;
        EXPECT_DOUBLE_EQ(parsed.scale, c.scale) << c.text;
        EXPECT_EQ(parsed.swap, c.swap) << c.text;
    }
}

// w and h are the surface's size, pw and ph the same rounded up to a multiple of 16, and bytes the
// whole file: a 78-byte header plus four bytes for each padded pixel. So 641 x 481 becomes 656 x
// 496, while 640 x 480 is already a multiple and stays as it is.
struct OvlCase {
    int w, h;
    int pw, ph;
    size_t bytes;
};

TEST(OvlTest, ByteLayout) {
    const OvlCase cases[] = {
        {1, 1, 16, 16, 78 + 16 * 16 * 4},  // 1102 bytes
        {640, 480, 640, 480, 78 + 640 * 480 * 4},
        {641, 481, 656, 496, 78 + 656 * 496 * 4},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Premultiplied half-transparent red: B 0, G 0, R 64, A 128.
        cairo_surface_t* s = SolidSurface(c.w, c.h, {0, 0, 64, 128});
        std::string path = dir / "x.ovl";
        ASSERT_TRUE(CairoUtils::WriteOvl(path, s, false));
        std::string b = ReadAll(path);
        // Has to be a fatal check, because the lines below index into the string at offsets that
        // exist just when the size is right.
        ASSERT_EQ(b.size(), c.bytes) << c.w << "x" << c.h;
        EXPECT_EQ(b.substr(0, 4), "og40");
        EXPECT_EQ(b[4], 2);
        EXPECT_EQ(b[5], 16);
        EXPECT_EQ(Le16(b, 6), c.pw);
        EXPECT_EQ(Le16(b, 8), c.ph);
        // The explicit length 4 is needed because the literal contains a zero byte, at which the
        // plain constructor would stop.
        EXPECT_EQ(b.substr(10, 4), std::string("\xff\xff\x01\x00", 4));
        // These 64 zero bytes follow the 14 checked so far and complete the 78-byte header, so the
        // pixels start at offset 78.
        EXPECT_EQ(b.substr(14, 64), std::string(64, '\0'));
        // First pixel un-premultiplied in B, G, R, A; padding columns and rows zero.
        EXPECT_EQ(static_cast<unsigned char>(b[78 + 2]), 127);  // 64 / (128/255) truncated
        EXPECT_EQ(static_cast<unsigned char>(b[78 + 3]), 128);
        // Looks at the alpha of the first padding pixel in row 0. For width 641 that is offset 78
        // + 641 * 4 + 3 = 2645.
        if (c.pw > c.w) {
            EXPECT_EQ(b[78 + c.w * 4 + 3], 0);
        }
        if (c.ph > c.h) {
            // Rows in the file are pw pixels long, not w, so the first padding row starts after
            // c.h * c.pw pixels.
            EXPECT_EQ(b[78 + static_cast<size_t>(c.h) * c.pw * 4 + 3], 0);
        }
        // The surface itself is untouched.
        ExpectPixel(s, 0, 0, {0, 0, 64, 128});
        cairo_surface_destroy(s);
    }
}

// With swap set, the four bytes of a pixel come out in reverse order. The colour is opaque, so
// un-premultiplying leaves its values alone and the order is all that differs.
TEST(OvlTest, SwappedOrder) {
    TempDir dir;
    cairo_surface_t* s = SolidSurface(2, 2, {10, 20, 30, 255});
    ASSERT_TRUE(CairoUtils::WriteOvl(dir / "s.ovl", s, true));
    std::string b = ReadAll(dir / "s.ovl");
    EXPECT_EQ(static_cast<unsigned char>(b[78]), 255);  // A, R, G, B
    EXPECT_EQ(static_cast<unsigned char>(b[79]), 30);
    EXPECT_EQ(static_cast<unsigned char>(b[80]), 20);
    EXPECT_EQ(static_cast<unsigned char>(b[81]), 10);
    cairo_surface_destroy(s);
}

// A failed write has to report false, log the path and leave the caller's surface with its
// premultiplied pixels, since the caller goes on using it.
TEST(OvlTest, UnwritablePathFails) {
    cairo_surface_t* s = SolidSurface(2, 2, {10, 20, 30, 255});
    std::string log = CaptureLog([&] { EXPECT_FALSE(CairoUtils::WriteOvl("/nonexistent-dir/x.ovl", s, false)); });
    EXPECT_NE(log.find("Could not write: /nonexistent-dir/x.ovl"), std::string::npos);
    ExpectPixel(s, 0, 0, {10, 20, 30, 255});
    cairo_surface_destroy(s);
}

// The temporary file is made exclusively under an unpredictable name: links
// planted at names a writer could guess are never written through.
TEST(OvlTest, TemporaryFileFollowsNoPlantedLink) {
    TempDir dir;
    const std::string victim = dir / "victim.txt";
    WriteAll(victim, "keep me");
    for (int i = 0; i < 64; i++) {
        std::filesystem::create_symlink(victim, dir / ("x.ovl.tmp" + std::to_string(getpid()) + "_" + std::to_string(i)));
    }
    cairo_surface_t* s = SolidSurface(2, 2, {10, 20, 30, 255});
    // The second and third writes find x.ovl already there and must replace it. The 2 x 2 surface
    // pads to 16 x 16, hence the size expected below.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(CairoUtils::WriteOvl(dir / "x.ovl", s, false));
    cairo_surface_destroy(s);
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_EQ(ReadAll(dir / "x.ovl").size(), CairoUtils::kOvlHeaderSize + 16u * 16u * 4u);
    struct stat st {};
    ASSERT_EQ(stat((dir / "x.ovl").c_str(), &st), 0);
    // The mask drops the file type bits. The finished file must be readable by other users,
    // whatever mode the temporary file had while it was being written.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Gives each test its own folder holding a half-transparent 20 x 10 logo.png and no cache pair
// yet. LoadCached goes through Load, which may write the pair, while Trusted asks ReadCache
// directly, so its answer tells the state of the pair on disk before any rebuild. A test therefore
// calls LoadCached first, changes something, and then calls Trusted.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir / "logo.png";
        cairo_surface_t* s = SolidSurface(20, 10, {0, 0, 128, 128});
        WritePngSurface(source, s);
        cairo_surface_destroy(s);
    }
    // Loads through the cache and returns the type the image ended with.
    uint32_t LoadCached(const std::string& path, bool swap = false, double scale = 1.0) {
        Image image;
        EXPECT_TRUE(image.Load("file://" + path, swap, true, scale));
        lastPath = image.GetPath();
        return image.GetType();
    }
    bool Trusted(const std::string& path, bool swap = false, double scale = 1.0) {
        Image image;
        return image.ReadCache(path, swap, scale);
    }

    TempDir dir;
    std::string source;
    std::string lastPath;
};

TEST_F(CacheTest, FirstLoadWritesPairSecondReadsIt) {
    EXPECT_EQ(LoadCached(source), Image::TypeCache);
    EXPECT_EQ(lastPath, dir / "logo.ovl");
    std::string info = ReadAll(dir / "logo.info");
    // The first five lines take 2 + 3 + 3 + 9 + 2 = 19 characters.
    EXPECT_EQ(info.substr(0, 19), "2\n20\n10\n1.000000\n0\n");
    EXPECT_EQ(info.substr(info.size() - 9), " logo.png");  // sixth line: the source it was made from
    EXPECT_TRUE(Trusted(source));
    Image image;
    ASSERT_TRUE(image.Load("file://" + source, false, true, 1.0));
    EXPECT_EQ(image.GetType(), Image::TypeCache);
    EXPECT_EQ(image.GetWidth(), 20u);
    EXPECT_EQ(image.GetFrameCount(), 1u);
    // A cached image reports its size and one frame but holds no Cairo surface, so code that draws
    // it has to use the .ovl named by GetPath.
    EXPECT_EQ(image.GetCairoFrame(0), nullptr);
}

// Starts from a good pair, then varies the files or the request row by row to show which
// differences make ReadCache refuse. The "ovl of another size" row works by length: 40 x 10 pads
// to 48 x 16 and needs 78 + 3072 = 3150 bytes, but the file made for 20 x 10 has 78 + 32 * 16 * 4
// = 2126.
TEST_F(CacheTest, TrustRules) {
    ASSERT_EQ(LoadCached(source), Image::TypeCache);
    const std::string info = ReadAll(dir / "logo.info");
    const std::string ovl = ReadAll(dir / "logo.ovl");
    // Takes the text after the last newline, which works because the .info file does not end with
    // one.
    std::string sixth = info.substr(info.rfind('\n') + 1);

    struct Case {
        const char* what;
        std::string info, ovl;
        bool swap;
        double scale;
        bool trusted;
    } cases[] = {
        {"matching pair", info, ovl, false, 1.0, true},
        {"other swap flag", info, ovl, true, 1.0, false},
        {"other scale", info, ovl, false, 0.5, false},
        {"same first five decimals", info, ovl, false, 1.000004, true},
        {"version 1", "1\n20\n10\n1.000000\n" + sixth, ovl, false, 1.0, false},
        {"version 2 with four lines", "2\n20\n10\n1.000000", ovl, false, 1.0, false},
        {"zero size", "2\n0\n10\n1.000000\n0\n" + sixth, ovl, false, 1.0, false},
        {"no source line", "2\n20\n10\n1.000000\n0", ovl, false, 1.0, false},
        {"foreign source", "2\n20\n10\n1.000000\n0\n123 1.000000000 logo.jpg", ovl, false, 1.0, false},
        {"truncated ovl", info, ovl.substr(0, ovl.size() - 1), false, 1.0, false},
        {"ovl with extra bytes", info, ovl + "x", false, 1.0, false},
        {"ovl of another size", "2\n40\n10\n1.000000\n0\n" + sixth, ovl, false, 1.0, false},
        {"bad magic", info, "xx" + ovl.substr(2), false, 1.0, false},
        {"empty info", "", ovl, false, 1.0, false},
        {"empty ovl", info, "", false, 1.0, false},
    };
    for (const auto& c : cases) {
        // Both files are written again for each row, so damage from one row does not leak into the
        // next.
        WriteAll(dir / "logo.info", c.info);
        WriteAll(dir / "logo.ovl", c.ovl);
        Image image;
        EXPECT_EQ(image.ReadCache(source, c.swap, c.scale), c.trusted) << c.what;
        if (!c.trusted) {
            EXPECT_EQ(image.GetType(), Image::TypeNone) << c.what;
            EXPECT_EQ(image.GetWidth(), 0u) << c.what;  // the size record is dropped
        }
    }
}

// A refused pair is not an error for Load: it decodes the source again and replaces the pair. The
// 20 x 10 picture pads to 32 x 16, which gives the size checked at the end.
TEST_F(CacheTest, UntrustedPairIsRebuilt) {
    ASSERT_EQ(LoadCached(source), Image::TypeCache);
    WriteAll(dir / "logo.ovl", "junk");
    EXPECT_EQ(LoadCached(source), Image::TypeCache);
    EXPECT_TRUE(Trusted(source));
    EXPECT_EQ(ReadAll(dir / "logo.ovl").size(), 78u + 32 * 16 * 4);
}

// logo.png and logo.PNG both map to logo.ovl and logo.info, so the source name on the sixth line
// has to tell them apart, case included. This needs a file system that distinguishes case.
TEST_F(CacheTest, OtherExtensionSameNameDoesNotShareThePair) {
    ASSERT_EQ(LoadCached(source), Image::TypeCache);
    // A different picture with the same base name.
    cairo_surface_t* s = SolidSurface(5, 5, {255, 0, 0, 255});
    WritePngSurface(dir / "logo.bmp.tmp", s);
    cairo_surface_destroy(s);
    std::filesystem::rename(dir / "logo.bmp.tmp", dir / "logo.PNG");
    EXPECT_FALSE(Trusted(dir / "logo.PNG"));
    Image image;
    ASSERT_TRUE(image.Load("file://" + (dir / "logo.PNG"), false, true, 1.0));
    EXPECT_EQ(image.GetWidth(), 5u);  // its own pixels, not the 20 x 10 picture's
    EXPECT_FALSE(Trusted(source));    // and the first picture now rebuilds its own
}

// The name and the old pair both stay in place, so the refusal has to come from the change in the
// source file itself.
TEST_F(CacheTest, ReplacedSourceIsNotServedFromOldCache) {
    ASSERT_EQ(LoadCached(source), Image::TypeCache);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a distinct modification time
    cairo_surface_t* s = SolidSurface(7, 3, {255, 0, 0, 255});
    WritePngSurface(source, s);
    cairo_surface_destroy(s);
    EXPECT_FALSE(Trusted(source));
    Image image;
    ASSERT_TRUE(image.Load("file://" + source, false, true, 1.0));
    EXPECT_EQ(image.GetWidth(), 7u);
}

// 0.9999996 is written with six decimals as 1.000000, but its own first five decimals are 0.99999,
// so the stored and requested scales differ. Loading still works; the pair is just refused when
// read back.
TEST_F(CacheTest, ScaleCrossingFiveDecimalsNeverMatches) {
    EXPECT_EQ(LoadCached(source, false, 0.9999996), Image::TypeCache);
    EXPECT_FALSE(Trusted(source, false, 0.9999996));  // stored as 1.000000
}

// The folder lies inside the temporary directory, so usr/local is matched within the path and not
// just at its start. The load itself succeeds and keeps decoded Cairo frames.
TEST_F(CacheTest, ExcludedPathsAreNeverCached) {
    std::filesystem::create_directories(dir / "usr/local/x");
    std::string path = dir / "usr/local/x/p.png";
    std::filesystem::copy_file(source, path);
    EXPECT_EQ(LoadCached(path), Image::TypeCairo);
    EXPECT_FALSE(std::filesystem::exists(dir / "usr/local/x/p.ovl"));
}

TEST_F(CacheTest, WriteFailureKeepsFramesUnconverted) {
    // A folder where the .ovl should go: the rename fails even for root.
    std::string path = dir / "p.png";
    std::filesystem::copy_file(source, path);
    std::filesystem::create_directory(dir / "p.ovl");
    Image image;
    std::string log = CaptureLog([&] { ASSERT_TRUE(image.Load("file://" + path, false, true, 1.0)); });
    EXPECT_NE(log.find("Could not write: " + (dir / "p.ovl")), std::string::npos);
    // Load falls back to the decoded frames when the .ovl can't be written. They must not be
    // flagged as converted, since they are still premultiplied: red would read 255 instead of 128
    // after conversion.
    EXPECT_EQ(image.GetType(), Image::TypeCairo);
    EXPECT_FALSE(image.IsFrameConverted(0));
    ExpectPixel(image.GetCairoFrame(0), 0, 0, {0, 0, 128, 128}, 1);  // still premultiplied
    // No .info may exist without its .ovl, or a later read would find half a pair.
    EXPECT_FALSE(std::filesystem::exists(dir / "p.info"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        // rfind with position 0 returns 0 just when the name starts with the prefix. The trailing
        // dot keeps the p.ovl folder itself from matching.
        EXPECT_NE(entry.path().filename().string().rfind("p.ovl.", 0), 0u) << entry.path();  // no leftovers
    }
}

// Four threads load the same picture five times each with their own Image, sharing just the files
// on disk. A load may meet a pair that is absent or being replaced, yet all 20 must end as
// TypeCache and leave a valid pair behind. The threads use ok and source by reference, so they are
// joined before the count is read.
TEST_F(CacheTest, ConcurrentLoadsOfOnePicture) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; k++) {
                Image image;
                if (image.Load("file://" + source, false, true, 1.0) && image.GetType() == Image::TypeCache) ok++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_TRUE(Trusted(source));
}

}  // namespace
