// Typed configuration getters, the colour parser, time and date texts and the
// integer readers, against the shared case tables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "serviceConfigCases.h"
#include "services/service.h"
#include "services/serviceConfig.h"

namespace {

using namespace ServiceConfig;

// Checks how configuration values are read from JSON and how colours, times, dates and integers
// are converted to and from text. Parse turns a literal into a document, recording a failure for
// bad JSON but still returning it, and ErrorOf turns a thrown ConfigError into its message, so the
// exact wording can be compared. Tests of required members expect such an error, tests of optional
// ones a fallback value. The colour, time, date and integer tests loop over the shared case
// tables, and those that format times run with the process zone set to UTC.
rapidjson::Document Parse(const char* text) {
    rapidjson::Document document;
    document.Parse(text);
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// Gives the message of a ConfigError, or a fixed text when the call returns normally, so one
// comparison checks both that it threw and what it said. Other exceptions pass through and fail
// the test.
template <class F>
std::string ErrorOf(F&& call) {
    try {
        call();
    } catch (const ConfigError& error) {
        return error.what();
    }
    return "(no error)";
}

// Sets TZ to UTC for the length of one test and puts the former state back afterwards. The
// environment belongs to the whole process, so a zone left behind would change the results of
// later tests.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        // Copied before setenv, because the pointer from getenv may not survive a change of the
        // variable.
        saved = old ? old : "";
        // An unset TZ and an empty one both leave saved empty; this flag keeps them apart for
        // TearDown.
        hadTz = old != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library takes over the new TZ value here; without the call it could go on using
        // the old zone.
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
        tzset();
    }
    // Builds the instant from calendar fields read as UTC. The month is 1 to 12 here but 0 to 11
    // in struct tm, and years there count from 1900: March 2025 becomes tm_mon 2 and tm_year 125.
    static std::time_t At(int year, int month, int day, int hour, int minute, int second) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // timegm ignores the local zone, unlike mktime, so the instant is the same whatever TZ
        // holds.
        return timegm(&t);
    }
    std::string saved;
    bool hadTz = false;
};

TEST(ConfigGetters, KindsAreNeverConverted) {
    // "big" is one above the largest int and "neg" is exactly the smallest. 1e2 is a whole number,
    // but the parser stores a number with an exponent as a double, so GetInt refuses it.
    auto doc = Parse(R"({"i":5,"f":5.0,"s":"5","b":true,"big":2147483648,"neg":-2147483648,
                         "n":null,"a":[1],"o":{},"e":1e2,"one":1,"zero":0})");
    EXPECT_EQ(GetInt(doc, "i"), 5);
    EXPECT_EQ(GetInt(doc, "neg"), -2147483648LL);
    // A missing key gives the same message as a wrong type, so callers cannot tell the two apart
    // by the text.
    for (const char* key : {"f", "s", "b", "big", "n", "a", "o", "e", "missing"}) {
        EXPECT_EQ(ErrorOf([&] { GetInt(doc, key); }), std::string("Member '") + key + "' is not of type int");
    }
    EXPECT_EQ(GetInt64(doc, "big"), 2147483648LL);
    EXPECT_EQ(ErrorOf([&] { GetInt64(doc, "f"); }), "Member 'f' is not of type int64");
    // Integers are accepted where a floating-point number is asked for; the refusal works only in
    // the other direction.
    EXPECT_DOUBLE_EQ(GetDouble(doc, "one"), 1.0);
    EXPECT_FLOAT_EQ(GetFloat(doc, "one"), 1.0f);
    EXPECT_DOUBLE_EQ(GetDouble(doc, "e"), 100.0);
    EXPECT_EQ(ErrorOf([&] { GetDouble(doc, "s"); }), "Member 's' is not of type double");
    EXPECT_EQ(ErrorOf([&] { GetFloat(doc, "b"); }), "Member 'b' is not of type float");
    EXPECT_TRUE(GetBool(doc, "b"));
    // Neither 0 nor 1 stands in for a boolean.
    EXPECT_EQ(ErrorOf([&] { GetBool(doc, "zero"); }), "Member 'zero' is not of type bool");
    EXPECT_EQ(ErrorOf([&] { GetBool(doc, "one"); }), "Member 'one' is not of type bool");
    EXPECT_EQ(GetString(doc, "s"), "5");
    EXPECT_EQ(ErrorOf([&] { GetString(doc, "i"); }), "Member 'i' is not of type string");
    EXPECT_TRUE(GetArray(doc, "a").IsArray());
    EXPECT_EQ(ErrorOf([&] { GetArray(doc, "o"); }), "Member 'o' is not of type array");
    EXPECT_TRUE(GetObject(doc, "o").IsObject());
    EXPECT_EQ(ErrorOf([&] { GetObject(doc, "a"); }), "Member 'a' is not of type object");
}

// A member of the wrong type is treated like a missing one: the fallback comes back and nothing is
// thrown.
TEST(ConfigGetters, OptionalGettersFallBackSilently) {
    auto doc = Parse(R"({"i":2.5,"b":"yes","s":3,"d":"1"})");
    EXPECT_EQ(GetIntOr(doc, "i", 7), 7);
    EXPECT_EQ(GetIntOr(doc, "missing", -1), -1);
    EXPECT_FALSE(GetBoolOr(doc, "b", false));
    EXPECT_EQ(GetStringOr(doc, "s", "VA_TOP"), "VA_TOP");
    EXPECT_DOUBLE_EQ(GetDoubleOr(doc, "d", 1.0), 1.0);
    // The integer 2 is taken as 2.0, so the fallback is not used here.
    EXPECT_DOUBLE_EQ(GetDoubleOr(Parse(R"({"d":2})"), "d", 1.0), 2.0);
}

TEST(ConfigGetters, NotAnObjectAndDuplicateKeys) {
    auto array = Parse("[1,2]");
    // RapidJSON's member lookup requires an object, so an array at the root has to be caught
    // before it and reported like a missing member.
    EXPECT_EQ(ErrorOf([&] { GetInt(array, "pos_x"); }), "Member 'pos_x' is not of type int");
    EXPECT_EQ(GetIntOr(array, "pos_x", 3), 3);
    auto duplicate = Parse(R"({"k":1,"k":"two"})");
    EXPECT_EQ(GetInt(duplicate, "k"), 1);
    // The first "k" decides. The search does not go on to the second one, though that is a string.
    EXPECT_EQ(ErrorOf([&] { GetString(duplicate, "k"); }), "Member 'k' is not of type string");
    // Names compare byte for byte.
    EXPECT_EQ(ErrorOf([&] { GetInt(Parse(R"({"Pos_x":1})"), "pos_x"); }), "Member 'pos_x' is not of type int");
}

// The placement of custom graphics, the compass and the score pictures, and
// the picture entries of slideshows and PTZ presets: keys in order, the first
// failing one named.
struct ReaderError {
    const char* json;
    const char* error;
};

TEST(SharedReaders, PlacementTable) {
    struct Case {
        const char* json;
        int x, y, width, height;
        // A std::string, because one case holds a NUL byte: 12 characters of the word, the NUL and
        // an x make the 14 passed as its length. A C string would end after the word and match a
        // valid anchor.
        std::string coordSystem;
        // Expected result of anchorFromName; a word it does not know gives 0 while the placement
        // keeps the word unchanged.
        int anchor;
    } cases[] = {
        {R"({"pos_x":1,"pos_y":-2,"width":3,"height":4,"coordSystem":"center"})", 1, -2, 3, 4, "center", 8},
        {R"({"coordSystem":"bottom_right","height":4,"width":3,"pos_y":2,"pos_x":1})", 1, 2, 3, 4, "bottom_right", 3},
        {R"({"pos_x":1,"pos_y":2,"width":3,"height":4,"coordSystem":"nowhere"})", 1, 2, 3, 4, "nowhere", 0},
        // The whole word, not cut at a NUL: bytes after it make it no anchor word.
        {R"({"pos_x":1,"pos_y":2,"width":3,"height":4,"coordSystem":"bottom_right\u0000x"})", 1, 2, 3, 4,
         std::string("bottom_right\0x", 14), 0},
    };
    for (const auto& c : cases) {
        // The order of keys in the JSON does not matter for a complete document, as the second
        // case shows.
        const OverlayPlacement placement = OverlayPlacement::Read(Parse(c.json));
        EXPECT_EQ(placement.pos_x, c.x) << c.json;
        EXPECT_EQ(placement.pos_y, c.y) << c.json;
        EXPECT_EQ(placement.width, c.width) << c.json;
        EXPECT_EQ(placement.height, c.height) << c.json;
        EXPECT_EQ(placement.coordSystem, c.coordSystem) << c.json;
        EXPECT_EQ(anchorFromName(placement.coordSystem), c.anchor) << c.json;
    }
    // Several documents hold more than one fault, and the expected message names the first in
    // reading order: pos_x, pos_y, width, height, coordSystem. The first lacks pos_x and also has
    // a bad width and coordSystem, yet only pos_x is reported.
    const ReaderError errors[] = {
        {R"({"pos_y":2,"width":"3","coordSystem":5})", "Member 'pos_x' is not of type int"},
        {R"({"pos_x":1,"width":"3","coordSystem":5})", "Member 'pos_y' is not of type int"},
        {R"({"pos_x":1,"pos_y":2,"width":"3","height":4,"coordSystem":"top"})", "Member 'width' is not of type int"},
        {R"({"pos_x":1,"pos_y":2,"width":3,"height":4.5,"coordSystem":"top"})", "Member 'height' is not of type int"},
        {R"({"pos_x":1,"pos_y":2,"width":3,"height":4,"coordSystem":5})", "Member 'coordSystem' is not of type string"},
        {"7", "Member 'pos_x' is not of type int"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(ErrorOf([&] { OverlayPlacement::Read(Parse(e.json)); }), e.error) << e.json;
    }
}

TEST(SharedReaders, PictureEntryTable) {
    struct Case {
        const char* json;
        std::string path, coordSystem;
        int x, y, duration;
        // The only optional member: missing or given as the string "2" it becomes 1.0, while the
        // integer 2 is read as 2.0.
        double scale;
    } cases[] = {
        {R"({"imgPath":"file:///a.png","coordSystem":"top","pos_x":1,"pos_y":2,"duration":3,"scale":0.5})",
         "file:///a.png", "top", 1, 2, 3, 0.5},
        {R"({"imgPath":"http://u:p@h/b.png","coordSystem":"","pos_x":-1,"pos_y":0,"duration":-4})",
         "http://u:p@h/b.png", "", -1, 0, -4, 1.0},
        {R"({"imgPath":"a","coordSystem":"top","pos_x":1,"pos_y":2,"duration":0,"scale":"2"})", "a", "top", 1, 2, 0,
         1.0},
        {R"({"imgPath":"a","coordSystem":"top","pos_x":1,"pos_y":2,"duration":0,"scale":2})", "a", "top", 1, 2, 0,
         2.0},
    };
    for (const auto& c : cases) {
        const PictureEntry entry = PictureEntry::Read(Parse(c.json));
        EXPECT_EQ(entry.imgPath, c.path) << c.json;
        EXPECT_EQ(entry.coordSystem, c.coordSystem) << c.json;
        EXPECT_EQ(entry.pos_x, c.x) << c.json;
        EXPECT_EQ(entry.pos_y, c.y) << c.json;
        // Taken as written, without a range check: the second case keeps -4.
        EXPECT_EQ(entry.duration, c.duration) << c.json;
        EXPECT_DOUBLE_EQ(entry.scale, c.scale) << c.json;
    }
    // A null coordSystem is refused like any other wrong type, although an empty string passes in
    // the table above.
    const ReaderError errors[] = {
        {R"({"coordSystem":"top","pos_x":1})", "Member 'imgPath' is not of type string"},
        {R"({"imgPath":"a","coordSystem":"top","pos_x":1,"duration":1})", "Member 'pos_y' is not of type int"},
        {R"({"imgPath":"a","coordSystem":"top","pos_x":1,"pos_y":2,"duration":1.5})",
         "Member 'duration' is not of type int"},
        {R"({"imgPath":"a","coordSystem":null,"pos_x":1,"pos_y":2,"duration":1})",
         "Member 'coordSystem' is not of type string"},
        {"7", "Member 'imgPath' is not of type string"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(ErrorOf([&] { PictureEntry::Read(Parse(e.json)); }), e.error) << e.json;
    }
}

TEST(ConfigGetters, FontWords) {
    // The root is put in front of the paths for the two known words. Any other text comes back
    // unchanged, without the root.
    setenv("QUILLVISTA_ROOT", "/r", 1);
    EXPECT_EQ(FontPath("classic"), "/r/usr/local/packages/quillvista/tools/fonts/OpenSans-Regular.ttf");
    EXPECT_EQ(FontPath("digital"), "/r/usr/local/packages/quillvista/tools/fonts/DS-DIGIB.ttf");
    EXPECT_EQ(FontPath("file:///a/b.ttf"), "file:///a/b.ttf");
    // The checks above do not end the test when they fail, so this is still reached and later
    // tests do not see "/r".
    unsetenv("QUILLVISTA_ROOT");
}

TEST(ParseColor, Table) {
    for (const auto& c : configcases::kColorCases) {
        const RgbaColor color = parseColor(c.text);
        // Compared with a tolerance because the channels are quotients by 255. Values outside 0 to
        // 1 are expected too: 300 gives about 1.176.
        EXPECT_NEAR(color.r, c.r, 1e-9) << c.text;
        EXPECT_NEAR(color.g, c.g, 1e-9) << c.text;
        EXPECT_NEAR(color.b, c.b, 1e-9) << c.text;
        EXPECT_NEAR(color.a, c.a, 1e-9) << c.text;
    }
}

// With the zone at UTC, the hour handed to At is the hour expected in the text. Hour 0 reads
// "0:30" on the 24-hour clock but "12:30:00 AM" on the other.
TEST_F(UtcZone, FormatTimeTable) {
    for (const auto& c : configcases::kTimeCases) {
        EXPECT_EQ(formatTime(At(2025, 3, 7, c.hour, c.minute, c.second), c.hours24, c.withSeconds), c.text)
            << c.hour << ":" << c.minute << ":" << c.second;
    }
}

TEST_F(UtcZone, FormatDateTable) {
    for (const auto& c : configcases::kDateCases) {
        // Style 1 gives day.month.year and style 2 month/day/year; the other styles in the table,
        // 0 and 7, give year-month-day. Days and months are not padded: 5 March 2024 is
        // "5.3.2024".
        EXPECT_EQ(formatDate(At(c.year, c.month, c.day, 12, 0, 0), c.style), c.text);
    }
}

TEST(ParseIntegers, Tables) {
    for (const auto& c : configcases::kIntCases) {
        auto [value, ok] = parseInt(c.text);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        // The value is compared only after a successful read; what a failed one leaves there is
        // not fixed by these tests.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // The wider reader has its own limits: 2147483648 is too large for parseInt, while here the
    // first refused number is 9223372036854775808.
    for (const auto& c : configcases::kInt64Cases) {
        auto [value, ok] = parseInt64(c.text);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
