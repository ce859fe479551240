// Text fitting, wrapping, fonts and shapes, measured on rendered ink boxes.
#include <cairo-script.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linearTextFit.h"
#include "overlayTestUtil.h"
#include "utils/overlay/cairoUtils.h"

using namespace overlaytest;

namespace {

// Gives each test a blank 600 x 300 surface and a context with the test font and an opaque black
// source. Context state carries over between calls within a test, above all the font size, which
// both the helpers below and the code under test change.
class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        font = CairoUtils::LoadFont(FontPath());
        // A failure here leaves surface and cr null. TearDown still runs then, and cairo's destroy
        // functions accept null.
        ASSERT_TRUE(font);
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 300);
        cr = cairo_create(surface);
        cairo_set_font_face(cr, font->fontFace);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
    }
    void TearDown() override {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // Returns the width of the ink, not the advance, so blanks at the edges add nothing. The size
    // stays set on the context, so a test that wants the size chosen by a fit must read FontSize()
    // before calling this.
    double InkWidth(const std::string& text, double size) {
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        return e.width;
    }
    // cairo_set_font_size stores a plain scale matrix, so its xx entry is the size last set.
    double FontSize() {
        cairo_matrix_t m;
        cairo_get_font_matrix(cr, &m);
        return m.xx;
    }
    // Makes every pixel transparent again, so that the next FindInk sees only what is drawn
    // afterwards. The save and restore keep the CLEAR operator from staying on the context, where
    // it would erase later drawing.
    void Clear() {
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    std::shared_ptr<CairoUtils::FontData> font;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
};

TEST(AlignWordsTest, Table) {
    // Each word goes through all three parsers, and a word that a parser does not know gives 2.
    // "A_LEFT" is therefore 0 as an alignment but 2 for the other two, and lower-case spellings
    // are unknown.
    struct Case {
        const char* word;
        int align, vertical, fit;
    } cases[] = {
        {"A_LEFT", 0, 2, 2},      {"A_RIGHT", 1, 2, 2},  {"A_CENTER", 2, 2, 2},    {"", 2, 2, 2},
        {"a_left", 2, 2, 2},      {"VA_TOP", 2, 0, 2},   {"VA_BOTTOM", 2, 1, 2},   {"TFM_SCALE", 2, 2, 0},
        {"TFM_TRUNCATE", 2, 2, 1}, {"tfm_scale", 2, 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CairoUtils::GetAlign(c.word), c.align) << c.word;
        EXPECT_EQ(CairoUtils::GetVerticalAlign(c.word), c.vertical) << c.word;
        EXPECT_EQ(CairoUtils::GetTextFitMode(c.word), c.fit) << c.word;
    }
}

TEST(Utf8Test, PrefixLength) {
    const std::string t = "a\xc3\xa9\xe2\x82\xac";  // a, e-acute (2 bytes), euro sign (3 bytes)
    // Characters end at bytes 1, 3 and 6, and n is rounded down to such an end: 5 falls inside the
    // euro sign and gives 3. A length past the end, such as 9, gives the whole 6.
    struct Case {
        size_t n, want;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}};
    for (const auto& c : cases) EXPECT_EQ(CairoUtils::Utf8PrefixLength(t, c.n), c.want) << c.n;
}

TEST_F(TextTest, FitFontSizeCountsEdgeBlanks) {
    int w = static_cast<int>(InkWidth("ab", 40));
    EXPECT_EQ(CairoUtils::FitFontSize(cr, "ab", w, 40), 40);
    // Cairo's ink width leaves out the leading blank, so " ab" would measure like "ab" and keep
    // size 40. The fit has to count the blank as an underscore, which forces a smaller size.
    int withBlank = CairoUtils::FitFontSize(cr, " ab", w, 40);
    EXPECT_LT(withBlank, 40);
    EXPECT_EQ(withBlank, CairoUtils::FitFontSize(cr, "_ab", w, 40));
    EXPECT_EQ(FontSize(), withBlank);  // stays set on the context
    EXPECT_EQ(CairoUtils::FitFontSize(cr, "ab", -5, 40), 0);
    EXPECT_EQ(CairoUtils::FitFontSize(cr, "ab", 10, -3), 0);
    // An error on a cairo context is permanent and turns later drawing into nothing, so the
    // impossible widths and sizes above must not cause one.
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
}

TEST_F(TextTest, TruncateDrawsFirstByteAndDots) {
    cairo_set_font_size(cr, 30);
    // Even "W..." is wider than 5, so the result overflows the box: truncation keeps at least one
    // character and the dots.
    CairoUtils::DrawTextFitted(cr, "WWWW", 10, 10, 5, 30, 0, 1);
    InkBox ink = FindInk(surface);
    EXPECT_NEAR(ink.width(), InkWidth("W...", 30), 2.0);
    EXPECT_NEAR(ink.left, 10, 1);

    Clear();
    CairoUtils::DrawTextFitted(cr, "WW", 10, 10, 5, 30, 0, 1);  // two bytes are never cut
    ink = FindInk(surface);
    EXPECT_NEAR(ink.width(), InkWidth("WW", 30), 2.0);

    Clear();
    // The extra pixel makes room for "abc..." after the cast drops a fraction, while a fourth
    // letter would need far more than one pixel.
    const int width = static_cast<int>(InkWidth("abc...", 30)) + 1;
    CairoUtils::DrawTextFitted(cr, "abcdefgh", 10, 10, width, 30, 0, 1);
    ink = FindInk(surface);
    EXPECT_NEAR(ink.width(), InkWidth("abc...", 30), 2.0);
}

TEST_F(TextTest, TruncateKeepsUtf8CharactersWhole) {
    const std::string text = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // five e-acute
    // Room for two characters, which are four bytes. A cut counted in bytes could stop after three
    // or five, inside a character, and cairo rejects such a string with a lasting context error.
    int width = static_cast<int>(InkWidth("\xc3\xa9\xc3\xa9...", 30)) + 1;
    CairoUtils::DrawTextFitted(cr, text, 10, 10, width, 30, 0, 1);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    InkBox ink = FindInk(surface);
    EXPECT_NEAR(ink.width(), InkWidth("\xc3\xa9\xc3\xa9...", 30), 2.0);
    // The context still draws.
    cairo_rectangle(cr, 500, 200, 10, 10);
    cairo_fill(cr);
    ExpectPixel(surface, 505, 205, {0, 0, 0, 255});

    // Narrower than any cut form: the first whole character and the dots.
    Clear();
    CairoUtils::DrawTextFitted(cr, "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 10, 10, 2, 30, 0, 1);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    EXPECT_NEAR(FindInk(surface).width(), InkWidth("\xe2\x82\xac...", 30), 2.0);
}

// The searching fit gives what the one-step-at-a-time fit gave, in every
// mode, for texts with edge blanks, multi-byte characters and mixed widths,
// over box widths from nothing to wider than the text.
TEST_F(TextTest, FitGivesWhatTheLinearFitGave) {
    // The fourth text mixes characters of one, two, three and four bytes, so its cut positions are
    // unevenly spaced.
    const std::string texts[] = {
        "Hello world",
        " edge blanks ",
        "iiiiWWWWiiii.,;WW",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac 12 \xf0\x9f\x98\x80 fin",
        "WWWW",
        "ab",
        "x",
        "",
        "The quick brown fox jumps over the lazy dog 0123456789",
    };
    // Many cuts of one width: zero-width spaces after a letter.
    std::string zeroWidth = "ab";
    for (int i = 0; i < 80; ++i) zeroWidth += "\xe2\x80\x8b";
    const int heights[] = {0, 1, 9, 30, 47, 100};
    std::vector<std::string> all(std::begin(texts), std::end(texts));
    all.push_back(zeroWidth);
    for (const std::string& text : all) {
        // Measured in the form the fit uses, with edge blanks as underscores, and at 47, one of
        // the heights below. Widths up to full + 2 therefore cover both sides of the point where
        // the text just fits at that height.
        const int full = static_cast<int>(InkWidth(CairoUtils::EdgeBlanksAsUnderscore(text), 47));
        for (int height : heights) {
            // The step is 1 for narrow boxes and grows with the width: 2 at 16, 11 at 160. Narrow
            // widths are all tried, while long texts do not make the loop too slow.
            for (int width = -1; width <= full + 2; width += 1 + width / 16) {
                // 0 scales, 1 truncates, 2 does neither, and 5 is a value that no mode word gives.
                for (int mode : {0, 1, 2, 5}) {
                    SCOPED_TRACE("text \"" + text + "\" height " + std::to_string(height) + " width " +
                                 std::to_string(width) + " mode " + std::to_string(mode));
                    const CairoUtils::FittedText want = lineartextfit::fit(cr, text, width, height, mode);
                    // The linear fit leaves its own size on the context. Setting 99, which is none
                    // of the heights, shows that FitText sets the size itself and does not merely
                    // inherit the right one.
                    cairo_set_font_size(cr, 99);
                    const CairoUtils::FittedText got = CairoUtils::FitText(cr, text, width, height, mode);
                    EXPECT_EQ(got.text, want.text);
                    EXPECT_EQ(got.size, want.size);
                    // Exact comparison of the measures is intended: both fits must end on the same
                    // text at the same size, and so on the same measurement.
                    EXPECT_EQ(got.inkWidth, want.inkWidth);
                    EXPECT_EQ(got.xBearing, want.xBearing);
                    EXPECT_EQ(FontSize(), want.size);
                }
                const int want = lineartextfit::fitFontSize(cr, text, width, height);
                cairo_set_font_size(cr, 99);
                EXPECT_EQ(CairoUtils::FitFontSize(cr, text, width, height), want) << text << " " << width;
                EXPECT_EQ(FontSize(), want);
            }
        }
    }
}

// A long text in a narrow box costs a number of measurements that grows with
// the logarithm of its length and of the box height, not with them.
TEST_F(TextTest, LongTextsAreFittedWithFewMeasurements) {
    // Going from 16000 to 64000 letters is two more halvings and raises the limit only from 32 to
    // 36. When scaling, the height of 8192 (2 to the 13th) sets the cost, so 4096 and 16000
    // letters share the limit 30. Mode 2 has nothing to search and may measure once.
    struct Case {
        size_t length;
        int width, height, mode;
        uint64_t most;  // measurements
    } cases[] = {
        {16000, 1, 30, 1, 32},   {64000, 1, 30, 1, 36},   {16000, 1, 8192, 0, 30},
        {4096, 1, 8192, 0, 30}, {4096, 200, 30, 1, 28}, {64000, 1, 30, 2, 1},
    };
    for (const auto& c : cases) {
        const std::string text(c.length, 'W');
        // The counter runs on from call to call, so only the difference belongs to this fit.
        const uint64_t before = CairoUtils::TextMeasurements();
        CairoUtils::FitText(cr, text, c.width, c.height, c.mode);
        EXPECT_LE(CairoUtils::TextMeasurements() - before, c.most) << c.length << " mode " << c.mode;
    }
    const uint64_t before = CairoUtils::TextMeasurements();
    // No size above 0 brings 16000 letters into one pixel, so the search goes down to its lower
    // end and must still be short.
    EXPECT_EQ(CairoUtils::FitFontSize(cr, std::string(16000, 'W'), 1, 8192), 0);
    EXPECT_LE(CairoUtils::TextMeasurements() - before, 30u);
}

TEST_F(TextTest, BytesThatAreNotUtf8AreDrawnAsMarksAndTheContextStillDraws) {
    // In UTF-8 the byte e9 opens a three-byte character, but the text ends right after it. Each
    // byte that cannot be read becomes one question mark, as the two bytes in the wrapping call
    // below show.
    const std::string latin1 = "caf\xe9";
    CairoUtils::DrawTextFitted(cr, latin1, 10, 10, 400, 30, 0, 0);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    EXPECT_NEAR(FindInk(surface).width(), InkWidth("caf?", 30), 2.0);
    std::vector<std::string> lines;
    CairoUtils::WrapText(lines, cr, "ab \xff\xfe\ncd", 1000);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab ??", "cd"}));
    cairo_set_font_size(cr, 30);
    EXPECT_EQ(CairoUtils::FitFontSize(cr, latin1, 1000, 30), 30);
    Clear();
    // c3 announces a second byte, but a blank follows. Only c3 is replaced; the blank must
    // survive, or the ink would be narrower than "? wrapped".
    CairoUtils::DrawTextWrapped(cr, "\xc3 wrapped", 10, 10, 400, 100, 30, 0, 0, false);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    EXPECT_NEAR(FindInk(surface).width(), InkWidth("? wrapped", 30), 2.0);
}

TEST_F(TextTest, ShrunkLineBaselineAndAlignment) {
    // "HHHH" fits the width only at a smaller size; H has no descender, so the
    // ink bottom is the baseline y + height - (height - size) / 2.
    const int width = static_cast<int>(InkWidth("HHHH", 30));
    CairoUtils::DrawTextFitted(cr, "HHHH", 20, 50, width, 40, 0, 0);
    // Read directly after drawing, while the context still holds the size that the fit chose.
    int size = static_cast<int>(FontSize());
    EXPECT_LE(size, 31);
    EXPECT_GE(size, 28);
    InkBox ink = FindInk(surface);
    EXPECT_NEAR(ink.bottom, 50 + 40 - (40 - size) / 2, 1);
    EXPECT_NEAR(ink.left, 20, 1);
    // At size 30 the formula gives 50 + 40 - (40 - 30) / 2 = 85.
    if (size == 30) {
        EXPECT_NEAR(ink.bottom, 85, 1);
    }

    // Right and centre alignment in a wide box.
    for (int align : {1, 2}) {
        Clear();
        // Mode 2 neither shrinks nor cuts, so the text is drawn at the full height of 40 and can
        // be compared with InkWidth at 40.
        CairoUtils::DrawTextFitted(cr, "HH", 0, 0, 400, 40, align, 2);
        InkBox box = FindInk(surface);
        int tw = static_cast<int>(InkWidth("HH", 40));
        int expectedLeft = align == 1 ? 400 - tw : (400 - tw) / 2;
        EXPECT_NEAR(box.left, expectedLeft, 2) << "align " << align;
    }
    // Unknown alignment draws at the origin.
    Clear();
    CairoUtils::DrawTextFitted(cr, "HH", 100, 100, 400, 40, 7, 2);
    // A box at y = 100 would put ink well below row 5. With the baseline on the surface's top
    // edge, the letters lie above it and almost nothing shows.
    EXPECT_LT(FindInk(surface).bottom, 5);
}

TEST_F(TextTest, DrawTextLinesShiftsMissingLines) {
    std::vector<std::string> lines = {"H", "H", "H", "H", "H"};
    // From index 3 only two of the five lines are left for four places. Bottom alignment (1)
    // leaves the first two places empty and moves the lines to the last two.
    CairoUtils::DrawTextLines(cr, lines, 3, 4, 20, 30, 10, 10, 200, 0, 1);
    InkBox ink = FindInk(surface);
    // Lines 3 and 4 drawn in boxes starting at 10 + 2 * 30 and 10 + 3 * 30.
    EXPECT_NEAR(ink.bottom, 10 + 3 * 30 + 20, 1);
    EXPECT_GT(ink.top, 10 + 2 * 30);
    EXPECT_LT(ink.top, 10 + 2 * 30 + 20);

    Clear();
    // A first index past the end of the list draws nothing and must not read beyond it.
    CairoUtils::DrawTextLines(cr, lines, 9, 2, 20, 30, 10, 10, 200, 0, 0);
    EXPECT_EQ(FindInk(surface).width(), 0);
}

TEST_F(TextTest, WrappedFirstWordWiderThanBox) {
    // The word is neither split nor shrunk. It moves to the second line and overflows the width of
    // 30.
    CairoUtils::DrawTextWrapped(cr, "WWWWWWWW", 10, 10, 30, 200, 20, 0, 0, false);
    InkBox ink = FindInk(surface);
    ASSERT_GT(ink.width(), 0);
    EXPECT_GE(ink.top, 10 + 20);  // the first line is empty
}

TEST_F(TextTest, WrappedShrinkTriesSizes) {
    // 1.3 words wide, so each word gets its own line at size 20 and below.
    const int width = static_cast<int>(InkWidth("WWWW", 20) * 1.3);
    CairoUtils::DrawTextWrapped(cr, "WWWW WWWW", 0, 0, width, 39, 20, 0, 0, true);
    // Two lines of 20 need 40 rows, more than 39, while two lines of 19 need 38.
    EXPECT_EQ(FontSize(), 19);
    Clear();
    CairoUtils::DrawTextWrapped(cr, "WWWW WWWW", 0, 0, width, 37, 20, 0, 0, true);
    // Two lines of 19 no longer fit into 37. Lines of 18 would take 36, yet 17 is expected, so the
    // result is not simply the largest whole size that fits.
    EXPECT_EQ(FontSize(), 17);
    Clear();
    // Without shrink the overflowing text ends with " ..." on the last line.
    CairoUtils::DrawTextWrapped(cr, "WWWW WWWW WWWW", 0, 0, width * 3, 25, 20, 0, 0, false);
    EXPECT_GT(FindInk(surface).width(), 0);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    Clear();
    CairoUtils::DrawTextWrapped(cr, "", 0, 0, 100, 100, 20, 0, 0, true);
    CairoUtils::DrawTextWrapped(cr, "abc", 0, 0, 100, 10, 20, 0, 0, false);  // size above the box
    // One check covers both calls above, since ink from either would show here.
    EXPECT_EQ(FindInk(surface).width(), 0);
}

TEST_F(TextTest, WrapText) {
    // WrapText measures with the context's current size, so it has to be set first.
    cairo_set_font_size(cr, 20);
    std::vector<std::string> lines;
    CairoUtils::WrapText(lines, cr, "ab cd\n", 1000);
    // A line break at the very end opens one more, empty line, whereas a line of blanks between
    // two others is dropped, as the next case shows.
    EXPECT_EQ(lines, (std::vector<std::string>{"ab cd", ""}));
    CairoUtils::WrapText(lines, cr, "ab\n   \ncd", 1000);
    // The same vector is passed again and again; each call replaces its contents, and an empty
    // text leaves it empty.
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd"}));
    CairoUtils::WrapText(lines, cr, "", 1000);
    EXPECT_TRUE(lines.empty());
    // Just wide enough for "ab cd", so "ef" must go to the next line. The long word is wider than
    // the box and still stays whole on a line of its own.
    int w = static_cast<int>(InkWidth("ab cd", 20));
    CairoUtils::WrapText(lines, cr, "ab cd ef WWWWWWWWWWWW gh", w);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab cd", "ef", "WWWWWWWWWWWW", "gh"}));
}

TEST_F(TextTest, RoundedRectangle) {
    CairoUtils::RoundedRectangle(cr, 10, 10, 100, 60, 20);
    cairo_fill(cr);
    ExpectPixel(surface, 60, 40, {0, 0, 0, 255});
    // The corner arc is centred on (30, 30) with radius 20. This pixel's centre is about 26 away
    // from it, so it stays clear, while the middle of the top edge is filled.
    ExpectPixel(surface, 11, 11, {0, 0, 0, 0});
    ExpectPixel(surface, 108, 68, {0, 0, 0, 0});
    ExpectPixel(surface, 60, 11, {0, 0, 0, 255});
}

// ShowText fills text with a glyph over kMaxGlyphImagePixels as outlines:
// rows of font size and rotation against cairo_show_text on a second
// surface, from the same path and current point. The current point and the
// path left must be the same, and so must the ink (anti-aliasing aside: the
// two rasterise edges apart). A script surface between the context and its
// image tells which way ShowText drew (glyph images or a fill).
TEST(ShowTextTest, OutlinesDrawWhatCairoShowTextDraws) {
    auto font = CairoUtils::LoadFont(FontPath());
    ASSERT_TRUE(font);
    constexpr int kSide = 1400;
    const std::string text = "HWg";
    struct Row {
        double size;
        double degrees;
        bool outlines;  // a glyph's device box passes 256 x 256 pixels
    } rows[] = {
        {12, 0, false}, {40, 30, false}, {120, 90, false}, {200, 45, false},
        // W's box at 300 is just under 256 x 256; turned by 45 degrees it is
        // half as large again.
        {300, 0, false}, {300, 180, false}, {300, 45, true}, {330, 0, true}, {420, 30, true}, {420, 270, true},
        {600, 135, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "size " << row.size << ", " << row.degrees << " degrees");
        // One side per way of drawing: index 0 for ShowText, index 1 for cairo_show_text as the
        // reference.
        struct Side {
            cairo_surface_t* image = nullptr;
            cairo_t* cr = nullptr;
            double x = 0, y = 0;
            cairo_path_t* path = nullptr;
        } sides[2];
        std::string script;
        // The lambda captures nothing, so it can serve as a C callback and gets the string through
        // the closure pointer. The string must therefore live until the device has been finished.
        cairo_device_t* device = cairo_script_create_for_stream(
            [](void* closure, const unsigned char* data, unsigned int length) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
                return CAIRO_STATUS_SUCCESS;
            },
            &script);
        for (int i = 0; i < 2; i++) {
            Side& side = sides[i];
            side.image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
            cairo_surface_t* target = side.image;
            // The script surface writes each operation to the device and also passes it on to the
            // image, so one drawing yields both the script and the pixels.
            if (i == 0) target = cairo_script_surface_create_for_target(device, side.image);
            side.cr = cairo_create(target);
            // The context holds its own reference to the script surface, so this one can go. On
            // side 1 the target is the image itself, which is released at the end of the row.
            if (i == 0) cairo_surface_destroy(target);
            cairo_set_font_face(side.cr, font->fontFace);
            cairo_set_font_size(side.cr, row.size);
            cairo_translate(side.cr, kSide / 2.0, kSide / 2.0);
            cairo_rotate(side.cr, row.degrees * M_PI / 180);
            // A path the caller built before the text, which must stay.
            cairo_rectangle(side.cr, -300, -200, 40, 30);
            // Starting left of and below the centre, in proportion to the size, keeps the text
            // near the point it is turned around.
            cairo_move_to(side.cr, -0.6 * row.size, 0.25 * row.size);
            if (i == 0) {
                CairoUtils::ShowText(side.cr, text);
            } else {
                cairo_show_text(side.cr, text.c_str());
            }
            ASSERT_EQ(cairo_status(side.cr), CAIRO_STATUS_SUCCESS);
            cairo_get_current_point(side.cr, &side.x, &side.y);
            side.path = cairo_copy_path(side.cr);
            // The context's target comes first because on side 0 its pending work ends up in the
            // image. Only after both flushes may the image bytes be read directly.
            cairo_surface_flush(cairo_get_target(side.cr));
            cairo_surface_flush(side.image);
        }
        // cairo_show_text moves the current point to the end of the text. Filled outlines do not
        // do this by themselves, so ShowText has to match it.
        EXPECT_NEAR(sides[0].x, sides[1].x, 1e-6);
        EXPECT_NEAR(sides[0].y, sides[1].y, 1e-6);
        const cairo_path_t& shown = *sides[0].path;
        const cairo_path_t& want = *sides[1].path;
        EXPECT_EQ(shown.status, CAIRO_STATUS_SUCCESS);
        // Stops the row on a mismatch, because the loop below walks both arrays with one index.
        ASSERT_EQ(shown.num_data, want.num_data);
        // Each path element is a header followed by its points, and header.length counts the
        // header too. A move-to has length 2, so its point is at k + 1 and the next header at k +
        // 2; a close has length 1 and no points.
        for (int k = 0; k < shown.num_data; k += want.data[k].header.length) {
            const auto& header = shown.data[k].header;
            ASSERT_EQ(header.type, want.data[k].header.type) << "path element at " << k;
            ASSERT_EQ(header.length, want.data[k].header.length) << "path element at " << k;
            for (int p = 1; p < header.length; p++) {
                EXPECT_NEAR(shown.data[k + p].point.x, want.data[k + p].point.x, 1e-6);
                EXPECT_NEAR(shown.data[k + p].point.y, want.data[k + p].point.y, 1e-6);
            }
        }
        // Ink: the same pixels are inked, but for the edges' anti-aliasing.
        long inked = 0, apart = 0;
        double alphaSum[2] = {0, 0};
        const InkBox boxes[2] = {FindInk(sides[0].image), FindInk(sides[1].image)};
        // Both images have the same width and format, so one stride serves both.
        const int stride = cairo_image_surface_get_stride(sides[0].image);
        const unsigned char* data[2] = {cairo_image_surface_get_data(sides[0].image),
                                        cairo_image_surface_get_data(sides[1].image)};
        for (int y = 0; y < kSide; y++) {
            for (int x = 0; x < kSide; x++) {
                // Native-endian ARGB32: alpha is the top byte of the word.
                uint32_t w0, w1;
                std::memcpy(&w0, data[0] + y * stride + x * 4, 4);
                std::memcpy(&w1, data[1] + y * stride + x * 4, 4);
                const int a0 = static_cast<int>(w0 >> 24), a1 = static_cast<int>(w1 >> 24);
                alphaSum[0] += a0;
                alphaSum[1] += a1;
                // Counts pixels that the reference covers by at least half. The next line counts
                // those that differ by more than half of the alpha range, which slightly different
                // edge smoothing does not reach.
                inked += a1 >= 128;
                apart += std::abs(a0 - a1) > 128;
            }
        }
        EXPECT_GT(inked, 0);
        EXPECT_NEAR(boxes[0].left, boxes[1].left, 1);
        EXPECT_NEAR(boxes[0].top, boxes[1].top, 1);
        EXPECT_NEAR(boxes[0].right, boxes[1].right, 1);
        EXPECT_NEAR(boxes[0].bottom, boxes[1].bottom, 1);
        // The summed alpha catches what the pixel threshold lets through, such as outlines that
        // are slightly too thin or too bold all the way round.
        EXPECT_NEAR(alphaSum[0], alphaSum[1], 0.01 * alphaSum[1]);
        // One pixel in a hundred may differ: 50000 inked pixels allow 500.
        EXPECT_LE(apart, inked / 100) << apart << " of " << inked << " inked pixels differ";
        for (Side& side : sides) {
            cairo_path_destroy(side.path);
            cairo_destroy(side.cr);
            cairo_surface_destroy(side.image);
        }
        // Finishing the device brings any buffered script text into the string, so it has to come
        // before the searches.
        cairo_device_finish(device);
        cairo_device_destroy(device);
        // The two checks together require exactly one way of drawing. The line break in front of
        // "fill" limits the match to an operator at the start of a line.
        EXPECT_EQ(script.find("show-text-glyphs") != std::string::npos, !row.outlines);
        EXPECT_EQ(script.find("\nfill") != std::string::npos, row.outlines);
    }
}

TEST(FontTest, CacheByContent) {
    TempDir dir;
    std::string bytes = ReadAll(FontPath());
    WriteAll(dir / "a.ttf", bytes);
    WriteAll(dir / "b.ttf", bytes);
    auto a = CairoUtils::LoadFont(dir / "a.ttf");
    auto b = CairoUtils::LoadFont("file://" + (dir / "b.ttf"));
    ASSERT_TRUE(a);
    // Compares the pointers: two paths with the same bytes must share one font object, and so must
    // the bytes passed directly from memory.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, CairoUtils::LoadFontMemory(bytes));
    EXPECT_FALSE(CairoUtils::LoadFont("abc file://" + (dir / "b.ttf")));  // loses its first 7 bytes instead
    EXPECT_FALSE(CairoUtils::LoadFont(dir / "missing.ttf"));
    EXPECT_FALSE(CairoUtils::LoadFontMemory("not a font"));
    // Repeated on purpose: a failed load must not leave an entry that a second call would return
    // as a font.
    EXPECT_FALSE(CairoUtils::LoadFontMemory("not a font"));
    EXPECT_FALSE(CairoUtils::LoadFontMemory(""));
}

}  // namespace
