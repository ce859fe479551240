// The score overview service: configuration, the match card's regions,
// scores at one size or "VS", the description label and logos.

#include "scoreTestSupport.h"
#include "services/scoreOverview.h"

namespace {

using namespace scoretest;

std::string Config(const std::string& extra = "", const std::string& scale = "1") {
    return R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"bottom","scale":)" + scale +
           R"(,"teamHomeName":"Home Team","teamGuestName":"Guests",)"
           R"("teamHomeBackgroundColor":"0,0,255","teamGuestBackgroundColor":"255,0,0",)"
           R"("teamHomeTextColor":"255,255,255","teamGuestTextColor":"255,255,0",)"
           R"("teamHomeImgPath":"","teamGuestImgPath":"","teamHomeCurrentScore":3,"teamGuestCurrentScore":12)" +
           extra + "}";
}

using ScoreOverviewTest = ServiceTest<ScoreOverview>;

TEST_F(ScoreOverviewTest, ConfigurationErrors) {
    const std::string prefix = "Invalid ScoreOverview service configuration: ";
    ExpectRejected(Config(R"(,"scoreVisible":"yes","description":"")"), prefix,
                   "Member 'scoreVisible' is not of type bool");
    ExpectRejected(Config(R"(,"scoreVisible":true)"), prefix, "Member 'description' is not of type string");
    // Of duplicate keys the first counts.
    EXPECT_TRUE(Configure(Config(R"(,"scoreVisible":true,"description":"","teamHomeCurrentScore":1.0)")));
}

TEST_F(ScoreOverviewTest, ScoresAtOneSizeOrVs) {
    ASSERT_TRUE(Configure(Config(R"(,"scoreVisible":true,"description":"")")));
    auto image = DrawNow();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->GetWidth(), 1540u);
    ASSERT_EQ(image->GetHeight(), 245u);
    // Bars, names, the two halves of the middle disc and the white end discs.
    EXPECT_TRUE(Near(PixelAt(*image, 300, 108), 0, 0, 255, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 1000, 108), 255, 0, 0, 255));
    EXPECT_GT(Count(*image, 204, 110, 663, 190, 255, 255, 255), 100);
    EXPECT_GT(Count(*image, 877, 110, 1336, 190, 255, 255, 0), 100);
    EXPECT_TRUE(Near(PixelAt(*image, 740, 228), 255, 0, 0, 255));  // left half: guest colour
    EXPECT_TRUE(Near(PixelAt(*image, 800, 228), 0, 0, 255, 255));  // right half: home colour
    EXPECT_TRUE(Near(PixelAt(*image, 97, 60), 255, 255, 255, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 1443, 236), 255, 255, 255, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 770, 10), 0, 0, 0, 0));  // no description label

    // 3 and 12 share one font size: their digits are equally tall.
    auto home = InkRows(*image, 690, 107, 755, 189, 255, 255, 255);
    auto guest = InkRows(*image, 785, 107, 850, 189, 255, 255, 255);
    ASSERT_GE(home.first, 0);
    ASSERT_GE(guest.first, 0);
    EXPECT_NEAR(home.second - home.first, guest.second - guest.first, 1);
    EXPECT_GT(Count(*image, 760, 107, 780, 189, 255, 255, 255), 5);  // the colon

    // A long guest score shrinks the home score with it.
    std::string longScore = Config(R"(,"scoreVisible":true,"description":"")");
    longScore.replace(longScore.find(R"("teamGuestCurrentScore":12)"), 26, R"("teamGuestCurrentScore":1234567)");
    ASSERT_TRUE(Configure(longScore));
    image = DrawNow();
    auto smallHome = InkRows(*image, 690, 107, 755, 189, 255, 255, 255);
    auto longGuest = InkRows(*image, 785, 107, 850, 189, 255, 255, 255);
    EXPECT_LT(smallHome.second - smallHome.first, home.second - home.first - 10);
    EXPECT_NEAR(smallHome.second - smallHome.first, longGuest.second - longGuest.first, 1);
    EXPECT_EQ(Count(*image, 851, 107, 853, 189, 255, 255, 255), 0);

    // Not visible: "VS" across the middle.
    ASSERT_TRUE(Configure(Config(R"(,"scoreVisible":false,"description":"")")));
    image = DrawNow();
    EXPECT_GT(Count(*image, 700, 110, 840, 180, 255, 255, 255), 200);
}

TEST_F(ScoreOverviewTest, DescriptionLabelLogosAndScale) {
    const std::string logo = dir + "/logo.png";
    WriteSolidPng(logo, 200, 100, 0, 1, 0);
    std::string text = Config(R"(,"scoreVisible":true,"description":"Final")", "0.5");
    text.replace(text.find(R"("teamGuestImgPath":"")"), 21, R"("teamGuestImgPath":"file://)" + logo + "\"");
    ASSERT_TRUE(Configure(text));
    auto image = DrawNow();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 770u);
    EXPECT_EQ(image->GetHeight(), 122u);
    // The label in the home colour touches the top edge around x 770 (385 pixels).
    EXPECT_TRUE(Near(PixelAt(*image, 385, 1), 0, 0, 255, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 385, 23), 0, 0, 0, 0));
    // The guest logo, fitted into 67 x 67 (67 x 33), centred in its disc at (721.5, 74).
    EXPECT_TRUE(Near(PixelAt(*image, 721, 74), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 721, 95), 255, 255, 255, 255));

    ASSERT_TRUE(Configure(Config(R"(,"scoreVisible":true,"description":"")", "0")));
    EXPECT_FALSE(service->LoadResources());
    EXPECT_TRUE(Logged("[ Error   ] ScoreOverview - cannot allocate memory for the output image"));
}

TEST_F(ScoreOverviewTest, FontKeys) {
    ASSERT_TRUE(Configure(Config(R"(,"scoreVisible":true,"description":"","textFont":"digital","scoreFont":7)")));
    ASSERT_TRUE(DrawNow());
    EXPECT_FALSE(Logged("ScoreOverview - cannot read"));
    ASSERT_TRUE(Configure(Config(R"(,"scoreVisible":true,"description":"","scoreFont":"/no/such.ttf")")));
    ASSERT_TRUE(DrawNow());
    EXPECT_TRUE(Logged("[ Warning ] ScoreOverview - cannot read specified score font file"));
}

}  // namespace
