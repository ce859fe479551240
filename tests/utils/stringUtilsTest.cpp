#include "utils/stringUtils.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <set>

namespace {

using Parts = std::vector<std::string>;

TEST(StringUtils, CaseAndWhiteSpace) {
  std::string s = "AbC-\xC3\x89z";
  EXPECT_EQ(StringUtils::ToLower(s), "abc-\xC3\x89z");  // bytes above 127 untouched
  EXPECT_EQ(StringUtils::ToUpperCopy("abc1"), "ABC1");
  EXPECT_EQ(StringUtils::ToLowerCopy("MiXeD"), "mixed");

  struct Case {
    std::string in, trimmed;
  } cases[] = {{" \t a b \r\n", "a b"}, {" \t\t ", ""}, {"", ""}, {"\v\fx\f", "x"}, {"x", "x"}};
  for (const auto& c : cases) {
    std::string t = c.in;
    EXPECT_EQ(StringUtils::Trim(t), c.trimmed) << c.in;
    std::string arg = c.in;
    EXPECT_EQ(StringUtils::TrimCopy(arg), c.trimmed);
    EXPECT_EQ(arg, c.trimmed) << "TrimCopy trims its argument too";
  }
  std::string left = "  a ";
  EXPECT_EQ(StringUtils::TrimLeft(left), "a ");
  std::string right = "  a ";
  EXPECT_EQ(StringUtils::TrimRight(right), "  a");

  std::string seven = "7", big = "123";
  EXPECT_EQ(StringUtils::PadLeft(seven, 2, '0'), "07");
  EXPECT_EQ(StringUtils::PadLeft(big, 2, '0'), "123");
}

TEST(StringUtils, ReplaceCountJoin) {
  EXPECT_EQ(StringUtils::ReplaceChar("a,b,c", ',', ";;"), "a;;b;;c");
  EXPECT_EQ(StringUtils::ReplaceChar("a,b", ',', ""), "ab");
  std::string r = "banana";
  EXPECT_EQ(StringUtils::RemoveChar(r, 'a'), "bnn");
  EXPECT_EQ(StringUtils::ReplaceAll("aXa", "a", "aa"), "aaXaa");
  EXPECT_EQ(StringUtils::ReplaceAll("abc", "", "z"), "abc");
  EXPECT_EQ(StringUtils::ReplaceAll("xyxy", "xy", ""), "");
  EXPECT_EQ(StringUtils::CountOccurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(StringUtils::CountOccurrences("abc", ""), 0u);
  EXPECT_EQ(StringUtils::Join({"a", "b", "c"}, ','), "a,b,c");
  EXPECT_EQ(StringUtils::Join({}, ','), "");

  struct Case {
    std::string a, b;
    uint32_t distance;
  } cases[] = {{"flaw", "lawn", 2}, {"abc", "abc", 0}, {"", "abc", 3}, {"", "", 0},
               {"kitten", "sitting", 3}, {"abc", "", 3}};
  for (const auto& c : cases) EXPECT_EQ(StringUtils::EditDistance(c.a, c.b), c.distance) << c.a;
}

TEST(StringUtils, SplitTable) {
  struct Case {
    std::string text;
    unsigned max;
    Parts expected;
  } cases[] = {
      {"a,b", 0, {"a", "b"}},
      {"a,,b", 0, {"a", "", "b"}},
      {"a,b,", 0, {"a", "b", ""}},
      {",", 0, {"", ""}},
      {",a", 0, {"", "a"}},
      {"a,b,c", 2, {"a", "b"}},
      {"a,b,", 2, {"a", "b", ""}},
      {"abc", 0, {"abc"}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    Parts out;
    StringUtils::Split(c.text, ',', out, c.max);
    EXPECT_EQ(out, c.expected) << "'" << c.text << "' max " << c.max;
  }
  Parts kept = {"x"};
  StringUtils::Split("", ',', kept);
  EXPECT_EQ(kept, Parts{"x"}) << "an empty text adds nothing";
  Parts appended = {"x"};
  StringUtils::Split("a,b,c", ',', appended, 2);
  EXPECT_EQ(appended, (Parts{"x", "a"})) << "earlier elements count towards the maximum";

  Parts any;
  StringUtils::SplitAny("a b\tc;", " \t;", any);
  EXPECT_EQ(any, (Parts{"a", "b", "c", ""}));
  Parts noSet;
  StringUtils::SplitAny("a b", "", noSet);
  EXPECT_EQ(noSet, Parts{"a b"});

  Parts str;
  StringUtils::SplitString("a--b----c--", "--", str);
  EXPECT_EQ(str, (Parts{"a", "b", "", "c", ""}));
  Parts noDelim;
  StringUtils::SplitString("abc", "", noDelim);
  EXPECT_EQ(noDelim, Parts{"abc"});
}

TEST(StringUtils, EscapingAndQuoting) {
  EXPECT_EQ(StringUtils::EscapeJson("a/b"), "a\\/b");
  EXPECT_EQ(StringUtils::EscapeJson("q\"\\\b\t\n\f\r"), "q\\\"\\\\\\b\\t\\n\\f\\r");
  EXPECT_EQ(StringUtils::EscapeJson(std::string("\x01\x1f\xff", 3)), "\\u0001\\u001f\\u00ff");
  EXPECT_EQ(StringUtils::EscapeJson("\xc3\xa9\xe2\x82\xac"), "\xc3\xa9\xe2\x82\xac");  // UTF-8 kept
  // The two choices JSON leaves open, as the callers that need them ask.
  const StringUtils::JsonEscaping plainSlash{.slash = false};
  const StringUtils::JsonEscaping bytes{.slash = false, .bytesAsCodePoints = true};
  EXPECT_EQ(StringUtils::EscapeJson("a/b\"", plainSlash), "a/b\\\"");
  EXPECT_EQ(StringUtils::EscapeJson("\xc3\xa9\xff", plainSlash), "\xc3\xa9\\u00ff");
  EXPECT_EQ(StringUtils::EscapeJson("Z2Q/\xc3\xa9\x7f\t", bytes), "Z2Q/\\u00c3\\u00a9\x7f\\t");
  EXPECT_EQ(StringUtils::ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(StringUtils::ShellQuote(""), "''");
  EXPECT_EQ(StringUtils::ShellQuote("$(rm -rf /); `x`"), "'$(rm -rf /); `x`'");
  EXPECT_EQ(StringUtils::ByteToHex(0x0a), "0a");
  EXPECT_EQ(StringUtils::ByteToHex(0xff), "ff");
}

TEST(StringUtils, Base64Table) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"},
               {std::string("\x00\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::Base64Encode(c.plain.data(), static_cast<unsigned>(c.plain.size())),
              c.encoded);
    EXPECT_EQ(StringUtils::Base64Decode(c.encoded), c.plain);
  }
  struct Decode {
    std::string in, out;
  } decodes[] = {{"QUJD", "ABC"}, {"QUI=", "AB"}, {"QQ", "A"}, {"Q", ""},
                 {"QUJD\nREVG", "ABC"}, {"QUJD-REVG", "ABC"}, {"QU JD", "A"}};
  for (const auto& d : decodes) EXPECT_EQ(StringUtils::Base64Decode(d.in), d.out) << d.in;
  std::string appended = "x";
  StringUtils::Base64Decode("QUI=", 4, appended);
  EXPECT_EQ(appended, "xAB");
}

TEST(StringUtils, RandomStringFromTheAlphabet) {
  EXPECT_EQ(StringUtils::RandomString(0), "");
  EXPECT_EQ(StringUtils::RandomString(-3), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = StringUtils::RandomString(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  // Calls in quick succession never repeat (a clock seed would).
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace

// Whatever bytes a name holds, the escaped text between quotes is a JSON string
// a strict parser (encoding validated) reads back; UTF-8 comes back unchanged.
TEST(StringUtils, EscapeJsonAlwaysGivesValidJson) {
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  texts.push_back("cam\r\nX-Forged: 1");
  texts.push_back("\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xb7");
  texts.push_back("\xc3");          // cut sequence
  texts.push_back("\xed\xa0\x80");  // surrogate
  texts.push_back("\xc0\xaf");      // overlong "/"
  texts.push_back(std::string("a\0b", 3));
  for (const std::string& text : texts) {
    const std::string json = "\"" + StringUtils::EscapeJson(text) + "\"";
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    ASSERT_FALSE(doc.HasParseError()) << json;
    ASSERT_TRUE(doc.IsString());
    const bool ascii = text.size() == 1 && static_cast<uint8_t>(text[0]) < 0x80;
    const bool utf8 = text == texts[257];
    if (ascii || utf8) {
      EXPECT_EQ(std::string(doc.GetString(), doc.GetStringLength()), text);
    }
  }
}
