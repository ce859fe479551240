// The baseball widget drawers: sizes, key regions and texts.

#include "scoreTestSupport.h"
#include "services/baseball/inningsDetailDrawer.h"
#include "services/baseball/playerDetailDrawer.h"
#include "services/baseball/playerStatsDrawer.h"
#include "services/baseball/pregameLogosDrawer.h"

namespace {

using namespace scoretest;

class WidgetDrawersTest : public ScoreFixture {};

// Draws with four drawers that share nothing but the rule that a nominal size is multiplied by the
// input's scale: the player detail at 400 x 100 becomes 200 x 50 at 0.5, and the innings table at
// 1000 x 200 becomes 2000 x 400 at 2.
TEST_F(WidgetDrawersTest, SizesFollowTheScale) {
    struct Case {
        float scale;
        uint32_t w, h;
        // The four input types are unrelated, so each case hides its own behind a function of the
        // scale and the loop below can treat them alike. Everything but the scale keeps its
        // default there.
        std::function<std::shared_ptr<Image>(float)> draw;
    };
    // The lambdas capture these drawers by reference, and the first two cases share one; they call
    // Reset() so that a second draw starts afresh at its own scale.
    PlayerDetailDrawer detail;
    PlayerStatsDrawer stats;
    InningsDetailDrawer innings;
    PregameLogosDrawer pregame;
    const Case cases[] = {
        {1, 400, 100, [&](float s) { auto in = std::make_shared<PlayerDetailDrawer::DrawerInput>(); in->scale = s; detail.Reset(); return detail.Draw(in); }},
        {0.5f, 200, 50, [&](float s) { auto in = std::make_shared<PlayerDetailDrawer::DrawerInput>(); in->scale = s; detail.Reset(); return detail.Draw(in); }},
        {1, 850, 200, [&](float s) { auto in = std::make_shared<PlayerStatsDrawer::DrawerInput>(); in->scale = s; stats.Reset(); return stats.Draw(in); }},
        {2, 2000, 400, [&](float s) { auto in = std::make_shared<InningsDetailDrawer::DrawerInput>(); in->scale = s; innings.Reset(); return innings.Draw(in); }},
        {1, 670, 316, [&](float s) { auto in = std::make_shared<PregameLogosDrawer::DrawerInput>(); in->scale = s; pregame.Reset(); return pregame.Draw(in); }},
    };
    for (const auto& c : cases) {
        auto image = c.draw(c.scale);
        ASSERT_TRUE(image) << c.w;
        EXPECT_EQ(image->GetWidth(), c.w);
        EXPECT_EQ(image->GetHeight(), c.h);
        EXPECT_TRUE(image->GetPremultiplied());
    }
    auto in = std::make_shared<InningsDetailDrawer::DrawerInput>();
    // A scale of 0 asks for a 0 x 0 picture. Draw() then answers with an empty pointer and an
    // error in the log, so a caller has to test the result before using it.
    in->scale = 0;
    innings.Reset();
    EXPECT_FALSE(innings.Draw(in));
    EXPECT_TRUE(Logged("[ Error   ] InningsDetailDrawer - cannot allocate memory for the output image"));
}

// The number of the next batter is left unset at first, which the second half of the test compares
// with a set one.
TEST_F(WidgetDrawersTest, PlayerDetailLines) {
    PlayerDetailDrawer drawer;
    auto in = std::make_shared<PlayerDetailDrawer::DrawerInput>();
    in->pitcherName = "Pitcher";
    in->pitchCount = 87;
    in->strikeCount = 55;
    in->batterOrder = "3";
    in->batterName = "Batter";
    in->batterStats = ".300";
    in->onDeckName = "Next";
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    // The bottom right corner is clear of text and shows the bare panel, black at alpha 170.
    EXPECT_TRUE(Near(PixelAt(*image, 399, 99), 0, 0, 0, 170));
    // The minimum counts show that white text was drawn in a region, not which letters; they are
    // low to leave room for the shapes of the font.
    EXPECT_GT(Count(*image, 10, 5, 270, 30, 255, 255, 255), 30);   // line 1, pitcher
    EXPECT_GT(Count(*image, 270, 5, 390, 30, 255, 255, 255), 30);  // P: 87 / 55S
    EXPECT_GT(Count(*image, 10, 45, 290, 66, 255, 255, 255), 30);  // 3. Batter
    EXPECT_GT(Count(*image, 10, 75, 290, 88, 255, 255, 255), 10);  // #N/A Next
    EXPECT_GT(Count(*image, 290, 75, 390, 88, 255, 255, 255), 10);  // On Deck

    // No number shows as "#N/A", two characters wider than a one-digit
    // number such as "#8" (or "#0"), so the line ends further right.
    auto inkEnd = [](const Image& drawn) {
        // Walks the columns from right to left over the rows of the third line and stops at the
        // first white pixel. It starts at 289 because "On Deck" begins at 290 on the same rows.
        for (int x = 289; x >= 10; x--)
            if (Count(drawn, x, 75, x + 1, 88, 255, 255, 255) > 0) return x;
        return -1;
    };
    const int unknownEnd = inkEnd(*image);
    in->onDeckNumber = 8;
    drawer.Reset();
    auto numbered = drawer.Draw(in);
    ASSERT_TRUE(numbered);
    const int numberedEnd = inkEnd(*numbered);
    // With no text at all the end would be -1, and the comparison below would pass for the wrong
    // reason.
    ASSERT_GT(numberedEnd, 0);
    EXPECT_GT(unknownEnd, numberedEnd + 8) << "\"#N/A Next\" ends at " << unknownEnd << ", \"#8 Next\" at "
                                            << numberedEnd;
}

TEST_F(WidgetDrawersTest, PlayerStatsPanelInTheBattingTeamsColour) {
    const std::string logo = dir + "/logo.png";
    WriteSolidPng(logo, 400, 100, 0, 1, 0);
    PlayerStatsDrawer drawer;
    auto in = std::make_shared<PlayerStatsDrawer::DrawerInput>();
    // The guests bat, so the panel has to take guestColor and the guest logo, while the home
    // values are there to show up if the sides are mixed up.
    in->homeBatting = false;
    in->guestColor = {1, 0, 0, 0.3};
    in->homeColor = {0, 0, 1, 1};
    in->guestLogoPath = "file://" + logo;
    in->playerName = "Player";
    in->playerNumber = 12;
    in->position = "SS";
    in->statsLine = "1 for 3";
    in->secondsLeft = 7;
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    // No home logo path was given. That costs a warning but not the picture, although the home
    // logo is not needed while the guests bat.
    EXPECT_TRUE(Logged("[ Warning ] PlayerStatsDrawer - cannot read home team logo image"));
    // Pure red at alpha 170 whatever the colour's own alpha; the 400 x 100
    // logo fitted to 200 x 50 at the top left.
    EXPECT_TRUE(Near(PixelAt(*image, 400, 150), 255, 0, 0, 170));
    // Halving 400 x 100 keeps its ratio, so (195, 45) is still inside the green logo and (100, 60)
    // is already below its lower edge at 50.
    EXPECT_TRUE(Near(PixelAt(*image, 195, 45), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 100, 60), 255, 0, 0, 170));
    EXPECT_GT(Count(*image, 212, 15, 760, 45, 255, 255, 255), 30);  // #12 Player
    EXPECT_GT(Count(*image, 212, 65, 840, 95, 255, 255, 255), 30);  // stats line
    EXPECT_GT(Count(*image, 725, 185, 845, 200, 255, 255, 255), 0);  // (7)

    // No counter for 0; the home team batting takes the home colour and no logo.
    in->secondsLeft = 0;
    // The same input object is changed and drawn again without Reset(), and the new picture must
    // still follow it.
    in->homeBatting = true;
    image = drawer.Draw(in);
    EXPECT_EQ(Count(*image, 725, 185, 845, 200, 255, 255, 255), 0);
    // This point lay inside the guest logo in the first picture, so plain blue here also shows
    // that the logo is gone.
    EXPECT_TRUE(Near(PixelAt(*image, 100, 40), 0, 0, 255, 170));
}

// The columns are a run of innings that ends at the current one but never starts before 1,
// followed by R, H and E. For inning 7 and count 5 the first is 7 - 5 + 1 = 3; for inning 2 it
// would be -2, so the run is 1 to 5. A negative count acts as 0.
TEST_F(WidgetDrawersTest, InningsColumnsAndLabel) {
    struct Case {
        int inning, count;
        std::vector<std::string> headers;
    } cases[] = {
        {7, 5, {"3", "4", "5", "6", "7", "R", "H", "E"}},
        {2, 5, {"1", "2", "3", "4", "5", "R", "H", "E"}},
        {12, 9, {"4", "5", "6", "7", "8", "9", "10", "11", "12", "R", "H", "E"}},
        {3, 0, {"R", "H", "E"}},
        {3, -4, {"R", "H", "E"}},
    };
    for (const auto& c : cases) EXPECT_EQ(InningsDetailDrawer::ColumnHeaders(c.inning, c.count), c.headers);
    // The count is cut to 99 innings, so a huge value cannot make a huge list.
    EXPECT_EQ(InningsDetailDrawer::ColumnHeaders(5, 1000000).size(), 99u + 3);

    InningsDetailDrawer drawer;
    auto in = std::make_shared<InningsDetailDrawer::DrawerInput>();
    in->inning = 3;
    in->inningsCount = 9;
    in->awayLabel = "AWY";
    in->homeLabel = "HOM";
    in->awayLineScore = {"1", "0", "2"};
    in->homeLineScore = {"0", "0", "0", "0", "0", "0", "0", "0", "0", "3", "7", "1", "9", "9"};
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    // A third of the 200 rows is 66.7, so the rule may fall on row 66 or 67. Both are searched,
    // and one nearly full row of 980 pixels is enough.
    EXPECT_GT(Count(*image, 10, 66, 990, 68, 255, 255, 255), 900);  // the white rule at H / 3
    EXPECT_GT(Count(*image, 10, 25, 150, 48, 255, 255, 255), 20);   // Top of 3rd
    EXPECT_GT(Count(*image, 220, 25, 280, 48, 255, 255, 255), 5);   // header "1"
    // Away row: three entries, then empty cells; the home row is cut to 12 columns.
    const float column = 800.0f / 12;
    EXPECT_GT(Count(*image, 220, 90, 220 + static_cast<int>(column), 115, 255, 255, 255), 5);
    // Nine innings and three totals make twelve columns of 66.7 pixels. The search starts at x =
    // 486, beyond the three away entries.
    EXPECT_EQ(Count(*image, 220 + static_cast<int>(4 * column), 90, 990, 115, 255, 255, 255), 0);
    // The twelfth home entry is the "1"; the two nines after it have no column.
    EXPECT_GT(Count(*image, 220 + static_cast<int>(11 * column), 140, 990, 166, 255, 255, 255), 5);
    EXPECT_EQ(Count(*image, 990, 140, 1000, 166, 255, 255, 255), 0);
}

TEST_F(WidgetDrawersTest, PregameLogosAboveTheLabels) {
    const std::string logo = dir + "/logo.png";
    WriteSolidPng(logo, 300, 150, 0, 1, 0);
    PregameLogosDrawer drawer;
    auto in = std::make_shared<PregameLogosDrawer::DrawerInput>();
    in->homeLogoPath = "file://" + logo;
    in->title = "Tonight";
    in->homeLabel = "Home";
    in->awayLabel = "Away";
    auto image = drawer.Draw(in);
    ASSERT_TRUE(image);
    EXPECT_TRUE(Logged("[ Warning ] PregameLogosDrawer - cannot read guest team logo image"));
    // 300 x 150 fitted to 200 x 100, from (44, 58) to (244, 158).
    EXPECT_TRUE(Near(PixelAt(*image, 45, 59), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 243, 157), 0, 255, 0, 255));
    // Two rows below the logo's lower edge the panel is bare again.
    EXPECT_TRUE(Near(PixelAt(*image, 45, 160), 0, 0, 0, 170));
    EXPECT_GT(Count(*image, 200, 15, 470, 45, 255, 255, 255), 30);   // title
    // The region is centred on x = 335, half of the width of 670, between the two logos.
    EXPECT_GT(Count(*image, 300, 150, 370, 175, 255, 255, 255), 30);  // VS
    EXPECT_GT(Count(*image, 10, 280, 278, 305, 255, 255, 255), 30);   // home label
    // This mirrors the home label's region, since 670 - 278 = 392: home stands on the left and
    // away on the right.
    EXPECT_GT(Count(*image, 392, 280, 660, 305, 255, 255, 255), 30);  // away label
}

}  // namespace
