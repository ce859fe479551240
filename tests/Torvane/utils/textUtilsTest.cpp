/*
 * Pins the edge cases of the string helpers: padding, quoting, replacing, counting, random
 * identifiers, previews, splitting, integer parsing and header lookup. The helpers share no state,
 * so the tests can run in any order. Most of the parsing tests loop over a table and print the
 * input text on failure. Where a helper writes to an output argument, the tests also fix what
 * happens to the value already in it.
 */
#include "utils/textUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/stringUtils.h"

namespace {

using Parts = std::vector<std::string>;

TEST(TextUtils, PadQuoteReplaceCount) {
  std::string seven = "7";
  EXPECT_EQ(StringUtils::PadLeft(seven, 3, '0'), "007");
  std::string four = "1234";
  EXPECT_EQ(StringUtils::PadLeft(four, 3, '0'), "1234");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again: it's becomes 'it'\''s'.
  EXPECT_EQ(StringUtils::ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(StringUtils::ShellQuote(""), "''");
  EXPECT_EQ(StringUtils::ReplaceAll("/rec/%date/%name_%date.bin", "%date", "2024"),
            "/rec/2024/%name_2024.bin");
  // Inserted text is not searched again: each of the three letters doubles once, giving six.
  // Rescanning would never end here.
  EXPECT_EQ(StringUtils::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(StringUtils::ReplaceAll("abc", "b", "b"), "abc");
  // An empty search text leaves the input alone, and counting an empty text below gives 0.
  EXPECT_EQ(StringUtils::ReplaceAll("abc", "", "x"), "abc");
  // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, and the one at 1 is not counted.
  EXPECT_EQ(StringUtils::CountOccurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(StringUtils::CountOccurrences("abc", "x"), 0u);
  EXPECT_EQ(StringUtils::CountOccurrences("abc", ""), 0u);
}

TEST(TextUtils, RandomIdentifiers) {
  const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Zero and negative lengths both give an empty string.
  EXPECT_EQ(randomAlphanumeric(0), "");
  EXPECT_EQ(randomAlphanumeric(-3), "");
  // 400 identifiers of 10 characters are 4000 draws from 62 characters, so with an even spread the
  // chance that one character never shows up, or that an identifier repeats, is negligible.
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    const std::string id = randomAlphanumeric(10);
    ASSERT_EQ(id.size(), 10u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      seen.insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(seen.size(), 62u);  // every character, lower case included
  EXPECT_EQ(ids.size(), 400u);  // no repeats
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(4).size(), 4u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

TEST(TextUtils, PrintablePreview) {
  const std::string text(300, 'x');
  // The limit applies to the text before the dots, so the result has 259 characters; a limit of 0
  // means no cut.
  EXPECT_EQ(printablePreview(text, 256), std::string(256, 'x') + "...");
  EXPECT_EQ(printablePreview(text, 0), text);
  EXPECT_EQ(printablePreview("OPTIONS * RTSP/1.0\r\n", 256), "OPTIONS * RTSP/1.0\r\n");
  // One byte outside the printable set replaces the whole text. CR and LF are accepted, but a tab
  // and UTF-8 bytes are not.
  EXPECT_EQ(printablePreview(std::string("a\x01z"), 256), "[binary]");
  EXPECT_EQ(printablePreview("a\tb", 0), "[binary]");
  EXPECT_EQ(printablePreview("caf\xc3\xa9", 0), "[binary]");
  EXPECT_TRUE(isPrintableText(""));
}

TEST(TextUtils, SplitByChar) {
  struct Case {
    std::string text;
    char delimiter;
    // 0 means no limit. Once the maximum is reached the rest is dropped, not joined to the last
    // part: "a,b,c" with 2 gives "a" and "b".
    unsigned maximum;
    Parts expected;
  } cases[] = {
      {"a,b,c", ',', 0, {"a", "b", "c"}},
      {"a,b,c", ',', 2, {"a", "b"}},
      {"a::b", ':', 0, {"a", "", "b"}},
      {"a:b:c", ':', 2, {"a", "b"}},
      {"", ',', 0, {}},
      {"a,", ',', 0, {"a"}},
      {",a", ',', 0, {"", "a"}},
      {"user:", ':', 2, {"user"}},
      {"RTSP/1.0 200 OK", ' ', 4, {"RTSP/1.0", "200", "OK"}},
  };
  for (const auto& c : cases) {
    // Parts are appended, so an element already in the vector must survive. An empty part at the
    // end is left out, while one at the start or in the middle is kept.
    Parts out = {"kept"};
    splitByChar(c.text, c.delimiter, out, c.maximum);
    Parts expected = {"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.text;
  }
}

// Leading spaces, a sign and trailing letters are accepted, so "12abc" gives 12. A value outside
// the 32-bit range fails instead of being clamped.
TEST(TextUtils, ParseInt32) {
  struct Case {
    std::string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},           {"  42", true, 42},         {"+7", true, 7},
      {"-15", true, -15},       {"12abc", true, 12},        {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},               {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
      {"", false, 0},           {"-", false, 0},            {"abc", false, 0},
      {" - 1", false, 0},
  };
  for (const auto& c : cases) {
    // 99 is not a value in the table, so finding it afterwards proves that a failed parse leaves
    // the output untouched.
    int32_t out = 99;
    EXPECT_EQ(parseInt32(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 99) << c.text;
  }
}

// Unlike splitByChar, this one keeps an empty last part, and an empty text yields one empty part
// rather than none.
TEST(TextUtils, SplitByString) {
  struct Case {
    std::string text, delimiter;
    Parts expected;
  } cases[] = {
      {"realm=\"x\", nonce=\"y\"", ", ", {"realm=\"x\"", "nonce=\"y\""}},
      {"abc", ", ", {"abc"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {"a,,b", ",", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    Parts out;
    EXPECT_EQ(splitByString(c.text, c.delimiter, out), c.expected) << c.text;
  }
}

TEST(TextUtils, GetHeaderValue) {
  const std::string head =
      "GET / HTTP/1.1\r\nX-Upgrade: first\r\nUpgrade:  WebSocket \r\nCSeq: 7\r\n\r\n";
  // The first occurrence anywhere counts, also inside another header's name.
  EXPECT_EQ(getHeaderValue(head, "upgrade:", "\r\n", true), "first");
  // Spaces around the value are trimmed, and the last argument chooses whether the value is also
  // lower-cased.
  EXPECT_EQ(getHeaderValue("Upgrade:  WebSocket \r\n", "upgrade:", "\r\n", false), "WebSocket");
  EXPECT_EQ(getHeaderValue("Upgrade:  WebSocket \r\n", "upgrade:", "\r\n", true), "websocket");
  EXPECT_EQ(getHeaderValue(head, "cseq:", "\r\n", false), "7");
  EXPECT_EQ(getHeaderValue(head, "session:", "\r\n", false), "");
  EXPECT_EQ(getHeaderValue(head, "CSeq:", "\r\n", false), "");  // keys are lower case
  // The terminator is a set of characters, not a sequence: the value stops at ";" although no CR
  // LF follows it directly.
  EXPECT_EQ(getHeaderValue("Session: abc;timeout=60\r\n", "session:", ";\r\n", false), "abc");
  EXPECT_EQ(getHeaderValue("Transport: x", "transport:", "\r\n", false), "x");  // to the end
  // A terminator inside the key itself: the value runs to the end.
  EXPECT_EQ(getHeaderValue("a;b=1;c", "a;b=", ";", false), "1;c");
  EXPECT_EQ(getHeaderValue("k=v", "k=", "=", false), "v");
}

}  // namespace
