// The drawer frame: fonts by key with their fallback, ordinals, colours, and
// the error widget's picture.

#include "scoreTestSupport.h"
#include "services/baseball/drawerFrame.h"
#include "services/baseball/errorWidget.h"

namespace {

using namespace scoretest;

// These tests check the helpers that the drawers share and then the error widget built as a
// picture. Font tests work on font files below the fixture's own directory and delete some of them
// to force each fallback, so the order of removal and loading matters. The formatting tests are
// plain tables of inputs and results that need no fixture. The widget test covers the size that a
// widget keeps between draws until it is reset, and reads pixels back to tell background from
// text.
class DrawerFrameTest : public ScoreFixture {};

TEST_F(DrawerFrameTest, FontKeys) {
    const std::string fonts = dir + "/usr/local/packages/quillvista/tools/fonts/";
    // Removed before the table runs, so that the last case has a default path with no file behind
    // it.
    std::filesystem::remove(fonts + "RobotoMono-Medium.ttf");
    // "classic" and the empty key load the default path, while "digital" and a file path ignore
    // it, which the nonexistent default shows. A path that cannot be read fails even though its
    // default exists: this function does not fall back by itself.
    struct Case {
        std::string key;
        std::string defaultPath;
        bool loaded;
    } cases[] = {
        {"classic", fonts + "Roboto-Regular.ttf", true},
        {"", fonts + "Roboto-Regular.ttf", true},
        {"digital", "/nonexistent/default.ttf", true},  // DS-DIGIB.ttf of the package
        {cgtest::TestFont(), "/nonexistent/default.ttf", true},
        {dir + "/missing.ttf", fonts + "Roboto-Regular.ttf", false},
        {"classic", fonts + "RobotoMono-Medium.ttf", false},
    };
    for (const auto& c : cases) {
        // A new font for each case, because a typeface left from an earlier load would hide a
        // failed one.
        SkFont font;
        font.setSize(21);
        const bool loaded = loadDrawerFont(c.key, c.defaultPath, font);
        EXPECT_EQ(loaded, c.loaded) << c.key;
        EXPECT_EQ(font.getTypeface() != nullptr, c.loaded) << c.key;
        EXPECT_EQ(font.isSubpixel(), c.loaded) << c.key;
        EXPECT_EQ(font.getSize(), 21) << "the size is the caller's";
    }
    // Digital really reads DS-DIGIB.ttf: without it the key fails.
    std::filesystem::remove(fonts + "DS-DIGIB.ttf");
    SkFont font;
    // The default file given here exists, so the failure shows that "digital" does not turn to it.
    EXPECT_FALSE(loadDrawerFont("digital", fonts + "Roboto-Regular.ttf", font));
}

TEST_F(DrawerFrameTest, AFontKeyThatNamesNoFontFallsBackWithALogLine) {
    const std::string fonts = dir + "/usr/local/packages/quillvista/tools/fonts/";
    SkFont font;
    // The caller's message is logged as a warning first, then a second line with the caller's
    // prefix names the key and the font used instead.
    loadDrawerFontOrFallback(dir + "/missing.ttf", fonts + "Roboto-Regular.ttf", font, "X - cannot read font",
                             "X - ");
    EXPECT_TRUE(font.getTypeface());
    EXPECT_TRUE(Logged("[ Warning ] X - cannot read font"));
    EXPECT_TRUE(Logged("X - font \"" + dir + "/missing.ttf\" not found, drawing with " + fonts + "Roboto-Regular.ttf"));

    // Neither the key nor the default: the built-in face, still drawable.
    ClearLog();
    SkFont builtIn;
    loadDrawerFontOrFallback("", fonts + "none.ttf", builtIn, "X - cannot read font", "X - ");
    ASSERT_TRUE(builtIn.getTypeface());
    builtIn.setSize(20);
    // A width above zero shows that the built-in face has glyphs to draw, not just that a typeface
    // is set.
    EXPECT_GT(builtIn.measureText("Ab", 2, SkTextEncoding::kUTF8), 0);
    EXPECT_TRUE(Logged("X - font \"\" not found, drawing with the built-in font"));

    // A good key logs nothing.
    ClearLog();
    loadDrawerFontOrFallback("classic", fonts + "Roboto-Regular.ttf", font, "X - cannot read font", "X - ");
    EXPECT_FALSE(Logged("X - "));
}

TEST(DrawerFormat, Ordinals) {
    // 11 to 13 take "th" in every hundred, so 111 is "111th" while 101 is "101st". Negative
    // numbers take "th" too, even -1 and -22.
    struct Case {
        int n;
        const char* text;
    } cases[] = {{1, "1st"},     {2, "2nd"},     {3, "3rd"},     {4, "4th"},   {11, "11th"},
                 {12, "12th"},   {13, "13th"},   {21, "21st"},   {22, "22nd"}, {23, "23rd"},
                 {101, "101st"}, {111, "111th"}, {112, "112th"}, {0, "0th"},   {-1, "-1th"},
                 {-22, "-22th"}};
    for (const auto& c : cases) EXPECT_EQ(formatOrdinal(c.n), c.text) << c.n;
}

TEST(DrawerFormat, ColoursConvertByTruncationAndClampOutOfRangeComponents) {
    // Components run from 0 to 1 in the order red, green, blue, alpha, while the expected value
    // carries alpha in its top byte. For example 0.2 * 255 = 51 = 0x33.
    struct Case {
        RgbaColor color;
        SkColor expected;
    } cases[] = {
        {{1, 0, 0, 1}, 0xFFFF0000},
        {{0, 0, 1, 0.5}, 0x7F0000FF},  // 127.5 truncated
        {{0.2, 0.4, 0.6, 1}, 0xFF336699},
        {{300.0 / 255, 0, 0, 1}, 0xFFFF0000},  // 300 would spill into alpha
        {{-0.5, 0, 1, 1}, 0xFF0000FF},         // negative would wrap
        {{0, 1, 0, 2.0}, 0xFF00FF00},
    };
    for (const auto& c : cases) EXPECT_EQ(toSkColor(c.color), c.expected) << std::hex << c.expected;
}

TEST(DrawerFormat, ScaledSides) {
    EXPECT_EQ(scaledSide(450, 2), 900);
    // 83 * 0.5 = 41.5 is cut to 41, not rounded.
    EXPECT_EQ(scaledSide(83, 0.5f), 41);
    EXPECT_EQ(scaledSide(300, 0), 0);
    // A product too large for an int becomes 0 instead of an undefined conversion.
    EXPECT_EQ(scaledSide(300, 1e30f), 0);
    EXPECT_EQ(scaledSide(300, -1), -300);
    // A negative side passes through scaledSide unchanged in sign, so the surface itself has to be
    // refused; the huge scale below fails because its sides are 0.
    EXPECT_FALSE(makeDrawerSurface(300, 50, -1));
    EXPECT_FALSE(makeDrawerSurface(300, 50, 1e30f));
}

TEST_F(DrawerFrameTest, ErrorWidgetSizesAndPicture) {
    struct Case {
        float scale;
        int width, height;
    } cases[] = {{2, 600, 100}, {0.5f, 150, 25}, {1, 300, 50}};
    for (const auto& c : cases) {
        // A new widget for each case, since one that has drawn keeps its first size.
        ErrorWidget widget;
        auto image = widget.Draw("Failed to fetch game data.", c.scale);
        ASSERT_TRUE(image) << c.scale;
        EXPECT_EQ(image->GetWidth(), static_cast<uint32_t>(c.width));
        EXPECT_EQ(image->GetHeight(), static_cast<uint32_t>(c.height));
        EXPECT_TRUE(image->GetPremultiplied());
    }

    // Scale 0: no surface, and the message on every draw.
    ErrorWidget none;
    EXPECT_FALSE(none.Draw("x", 0));
    EXPECT_FALSE(none.Draw("x", 0));
    const std::string log = Log();
    const std::string message = "[ Error   ] ErrorWidget - cannot allocate memory for the output image";
    ASSERT_NE(log.find(message), std::string::npos) << log;
    // Searching again from one past the first hit finds the second draw's message, so the error is
    // not logged just once.
    EXPECT_NE(log.find(message, log.find(message) + 1), std::string::npos);

    // A second scale without Reset keeps the first size; Reset takes the new one.
    ErrorWidget widget;
    ASSERT_TRUE(widget.Draw("a", 1));
    EXPECT_EQ(widget.Draw("a", 2)->GetWidth(), 300u);
    widget.Reset();
    EXPECT_EQ(widget.Draw("a", 2)->GetWidth(), 600u);

    // Empty text: the dark background alone; a text puts white ink in the middle.
    auto empty = widget.Draw("", 2);
    // The widget is at scale 2 here, 600 by 100, so (300, 50) is its centre, where a text would
    // be.
    EXPECT_TRUE(Near(PixelAt(*empty, 300, 50), 0, 0, 0, 170));
    EXPECT_EQ(Count(*empty, 0, 0, 600, 100, 255, 255, 255), 0);
    auto text = widget.Draw("Failed to fetch game data.", 2);
    // A minimum count rather than an exact one, as the number of fully white pixels depends on the
    // font and its smoothed edges.
    EXPECT_GT(Count(*text, 100, 20, 500, 90, 255, 255, 255), 50);
}

}  // namespace
