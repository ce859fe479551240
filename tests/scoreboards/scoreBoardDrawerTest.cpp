// The baseball scoreboard drawer: sizes, key regions and the play time text.

#include "scoreTestSupport.h"
#include "services/baseball/scoreBoardDrawer.h"

namespace {

using namespace scoretest;

std::shared_ptr<ScoreBoardDrawer::DrawerInput> Input() {
    auto in = std::make_shared<ScoreBoardDrawer::DrawerInput>();
    in->homeName = "HOM";
    in->homeBackgroundColor = {0, 0, 1, 1};
    in->homeTextColor = {1, 1, 1, 1};
    in->homeScore = 3;
    in->guestName = "GST";
    in->guestBackgroundColor = {1, 0, 0, 1};
    in->guestTextColor = {1, 1, 1, 1};
    in->guestScore = 12;
    in->inning = 7;
    in->outs = 1;
    in->balls = 3;
    in->strikes = 2;
    in->homeInning = true;
    in->playTime = 83 * 60000;
    return in;
}

// Grey of the status block.
constexpr int kGrey = 0xD2;

class ScoreBoardDrawerTest : public ScoreFixture {};

TEST(ScoreBoardDrawerFormat, PlayTime) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {{0, "(0:00 h)"},           {83 * 60000, "(1:23 h)"}, {25 * 3600000LL, "(25:00 h)"},
                 {3600000 - 1, "(0:59 h)"}, {3600000, "(1:00 h)"},   {59999, "(0:00 h)"},
                 {-90000, "(0:00 h)"}};
    for (const auto& c : cases) EXPECT_EQ(formatPlayTime(c.ms), c.text) << c.ms;
}

TEST_F(ScoreBoardDrawerTest, SizesFollowScaleAndFooter) {
    struct Case {
        float scale;
        std::string footerText;
        int width, height;
    } cases[] = {{1, "", 400, 200}, {2, "", 800, 400}, {1, "Sponsor", 400, 235}, {0.5f, "Sponsor", 200, 117}};
    for (const auto& c : cases) {
        ScoreBoardDrawer drawer;
        auto in = Input();
        in->scale = c.scale;
        in->footerText = c.footerText;
        auto image = drawer.Draw(in);
        ASSERT_TRUE(image) << c.scale;
        EXPECT_EQ(image->GetWidth(), static_cast<uint32_t>(c.width)) << c.scale;
        EXPECT_EQ(image->GetHeight(), static_cast<uint32_t>(c.height)) << c.scale;
        EXPECT_TRUE(image->GetPremultiplied());
    }
    ScoreBoardDrawer drawer;
    auto in = Input();
    in->scale = 0;
    EXPECT_FALSE(drawer.Draw(in));
    EXPECT_TRUE(Logged("[ Error   ] ScoreBoardDrawer - cannot allocate memory for the output image"));
}

TEST_F(ScoreBoardDrawerTest, RowsBasesArrowAndCount) {
    ScoreBoardDrawer drawer;
    auto in = Input();
    in->bases = {true, false, true};
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    // Guest row on top in red, home row below in blue; right of x 230 the dark background.
    EXPECT_TRUE(Near(PixelAt(*image, 5, 5), 255, 0, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 5, 72), 0, 0, 255, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 240, 60), 0, 0, 0, 170));
    EXPECT_GT(Count(*image, 15, 10, 155, 60, 255, 255, 255), 50);  // guest name

    // Diamond centres: first base right, second on top, third left.
    EXPECT_TRUE(Near(PixelAt(*image, 354, 82), 255, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 276, 82), 255, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 315, 43), 0, 0, 0, 170));
    EXPECT_GT(Count(*image, 300, 5, 330, 20, 255, 255, 255), 0);  // its white outline

    // Arrow up: wide below the centre (25, 170), narrow above.
    EXPECT_GT(Count(*image, 29, 176, 33, 180, kGrey, kGrey, kGrey), 0);
    EXPECT_EQ(Count(*image, 29, 160, 33, 164, kGrey, kGrey, kGrey), 0);
    in->homeInning = false;
    image = drawer.Draw(in);
    EXPECT_EQ(Count(*image, 29, 176, 33, 180, kGrey, kGrey, kGrey), 0);
    EXPECT_GT(Count(*image, 29, 160, 33, 164, kGrey, kGrey, kGrey), 0);

    // Outs and count drawn; a finished match shows neither and no arrow.
    EXPECT_GT(Count(*image, 100, 150, 210, 185, kGrey, kGrey, kGrey), 20);
    EXPECT_GT(Count(*image, 265, 150, 315, 185, kGrey, kGrey, kGrey), 20);
    in->matchFinished = true;
    image = drawer.Draw(in);
    EXPECT_EQ(Count(*image, 125, 150, 210, 185, kGrey, kGrey, kGrey), 0);
    EXPECT_EQ(Count(*image, 265, 150, 315, 185, kGrey, kGrey, kGrey), 0);
    EXPECT_EQ(Count(*image, 10, 155, 40, 185, kGrey, kGrey, kGrey), 0);
    EXPECT_GT(Count(*image, 50, 150, 120, 185, kGrey, kGrey, kGrey), 20);  // "Final"
    EXPECT_GT(Count(*image, 341, 175, 394, 195, kGrey, kGrey, kGrey), 5);   // play time still there
}

TEST_F(ScoreBoardDrawerTest, FooterBandWithPictureAndText) {
    const std::string logo = dir + "/footer.png";
    WriteSolidPng(logo, 200, 50, 0, 1, 0);
    ScoreBoardDrawer drawer;
    auto in = Input();
    in->footerImgPath = "file://" + logo;
    in->footerText = "Sponsor";
    in->footerBackgroundColor = {0, 0, 1, 1};
    in->footerTextColor = {1, 1, 0, 1};
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->GetHeight(), 235u);
    // The 200 x 50 picture becomes 140 x 35 at the band's left.
    EXPECT_TRUE(Near(PixelAt(*image, 2, 202), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 138, 232), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 142, 202), 0, 0, 255, 255));
    // The text lies right of the picture, within x 145 .. 395.
    EXPECT_GT(Count(*image, 145, 200, 395, 235, 255, 255, 0), 20);
    EXPECT_EQ(Count(*image, 0, 200, 141, 235, 255, 255, 0), 0);

    // The footer fields emptied without Reset: the height stays and the band keeps its pixels.
    in->footerImgPath.clear();
    in->footerText.clear();
    image = drawer.Draw(in);
    ASSERT_EQ(image->GetHeight(), 235u);
    EXPECT_TRUE(Near(PixelAt(*image, 2, 202), 0, 255, 0, 255));

    // A footer picture that cannot be read: no image, on every draw.
    ScoreBoardDrawer broken;
    in->footerImgPath = dir + "/footer.png";  // no "file://"
    EXPECT_FALSE(broken.Draw(in));
    EXPECT_TRUE(Logged("[ Warning ] ScoreBoardDrawer - cannot read footer image"));
}

TEST_F(ScoreBoardDrawerTest, SemiTransparentRowKeepsItsColourInThePremultipliedPicture) {
    ScoreBoardDrawer drawer;
    auto in = Input();
    in->homeBackgroundColor = {0, 0, 1, 0.5};
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->GetPremultiplied());
    EXPECT_TRUE(Near(PixelAt(*image, 5, 72), 0, 0, 255, 127));
}

TEST_F(ScoreBoardDrawerTest, MissingFontFallsBackAndStillDraws) {
    ScoreBoardDrawer drawer;
    auto in = Input();
    in->font = dir + "/nofont.ttf";
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    EXPECT_TRUE(Logged("[ Warning ] ScoreBoardDrawer - cannot read specified font file"));
    EXPECT_TRUE(Logged("ScoreBoardDrawer - font \"" + in->font + "\" not found, drawing with "));
    EXPECT_GT(Count(*image, 15, 10, 155, 60, 255, 255, 255), 50);
}

}  // namespace
