#include "utils/endpointUrl.h"

#include <gtest/gtest.h>

#include <string>

#include "outsideJsonCases.h"
#include "../../utils/redactCases.h"

namespace {

using Scheme = HttpAuth::Scheme;

struct UrlCase {
  std::string text;
  std::string scheme, host, port, path, user, password;
  Scheme authScheme;
};

// Shared by the parsing test and the printing round trip.
const UrlCase kUrls[] = {
    {"rtsp://10.0.0.5:554/live/ch0", "rtsp", "10.0.0.5", "554", "/live/ch0", "", "", Scheme::None},
    {"rtsp://admin:s%40c%3Aret@10.0.0.5:554/live", "rtsp", "10.0.0.5", "554", "/live", "admin",
     "s@c:ret", Scheme::Basic},
    {"rtsp://camera", "rtsp", "camera", "", "", "", "", Scheme::None},
    {"rtsp://host/", "rtsp", "host", "", "", "", "", Scheme::None},
    {"camera:8554/live/", "", "camera", "8554", "/live", "", "", Scheme::None},
    {"trackID=1", "", "", "", "trackID=1", "", "", Scheme::None},
    {"/stream", "", "", "", "/stream", "", "", Scheme::None},
    {"rtsp://host//", "rtsp", "host", "", "/", "", "", Scheme::None},
    {"rtsp://user@host/x", "rtsp", "host", "", "/x", "", "", Scheme::None},
    {"rtsp://user:@host/x", "rtsp", "host", "", "/x", "", "", Scheme::None},
    {"rtsp://:pw@host/x", "rtsp", "host", "", "/x", "", "pw", Scheme::Basic},
    // The password is everything behind the first ':'.
    {"rtsp://u:p1:p2@host", "rtsp", "host", "", "", "u", "p1:p2", Scheme::Basic},
    {"rtsp://u::p@host", "rtsp", "host", "", "", "u", ":p", Scheme::Basic},
    // Unencoded '/', '?', '#' and '@' in a password; an '@' behind the host is path.
    {"rtsp://admin:ab/c@cam/x", "rtsp", "cam", "", "/x", "admin", "ab/c", Scheme::Basic},
    {"rtsp://admin:a?b#c@cam:8554/x", "rtsp", "cam", "8554", "/x", "admin", "a?b#c", Scheme::Basic},
    {"rtsp://u:p@ss@h:1/x@y", "rtsp", "h", "1", "/x@y", "u", "p@ss", Scheme::Basic},
    {"rtsp://host/p@x", "rtsp", "x", "", "", "", "", Scheme::None},
    {"rtsp://host:abc/x", "rtsp", "host", "abc", "/x", "", "", Scheme::None},
    {"rtsp://[::1]:554/x", "rtsp", "[", ":1]:554", "/x", "", "", Scheme::None},
    {"ws://h:9000", "ws", "h", "9000", "", "", "", Scheme::None},
    {"", "", "", "", "", "", "", Scheme::None},
};

TEST(EndpointUrl, Parse) {
  for (const UrlCase& c : kUrls) {
    SCOPED_TRACE(c.text);
    const EndpointUrl url(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.auth.user, c.user);
    EXPECT_EQ(url.auth.password, c.password);
    EXPECT_EQ(url.auth.scheme, c.authScheme);
  }
}

TEST(EndpointUrl, ParseKeepsWhatTheTextLacks) {
  EndpointUrl url("rtsp://cam:554/live");
  url.parse("trackID=2");  // with a scheme set, a bare word is a host
  EXPECT_EQ(url.host, "trackID=2");
  EXPECT_EQ(url.port, "554");
  EXPECT_EQ(url.path, "/live");
  url.parse("");
  EXPECT_EQ(url.host, "trackID=2");
}

TEST(EndpointUrl, PrintsCredentialsOnlyWhenAskedFor) {
  const EndpointUrl url("rtsp://admin:s%40c%3Aret@10.0.0.5:554/live");
  EXPECT_EQ(url.toString(EndpointUrl::All), "rtsp://admin:s%40c%3Aret@10.0.0.5:554/live");
  EXPECT_EQ(url.toString(-1), url.toString(EndpointUrl::All));
  EXPECT_EQ(url.toString(11), "rtsp://10.0.0.5/live");
  EXPECT_EQ(url.toString(EndpointUrl::Shown), "rtsp://10.0.0.5:554/live");
  EXPECT_EQ(url.toString(EndpointUrl::Host | EndpointUrl::Port), "10.0.0.5:554");
  EXPECT_EQ(url.toString(EndpointUrl::Credentials | 64), "admin:s%40c%3Aret@");
  // An empty user leaves the credentials out.
  EXPECT_EQ(EndpointUrl("rtsp://:pw@h/x").toString(-1), "rtsp://h/x");
  EXPECT_EQ(EndpointUrl("rtsp://a b:p~q@h").toString(-1), "rtsp://a%20b:p~q@h");
}

TEST(EndpointUrl, Port) {
  struct Case {
    std::string text;
    uint32_t port;
    bool parsed;
  } cases[] = {
      {"rtsp://host:abc/x", 554, false}, {"http://h/x", 80, false}, {"ws://h:9000", 9000, true},
      {"h/x", 80, false},                {"wss://h", 554, false},   {"https://h", 554, false},
      {"rtsp://h:99999", 99999, true},   {"rtsp://h:-1", 554, false},
      {"rtsp://h:4294967296", 554, false}, {"HTTP://h", 554, false},
  };
  for (const auto& c : cases) {
    const auto [port, parsed] = EndpointUrl(c.text).getPort();
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(parsed, c.parsed) << c.text;
  }
}

// Lists, replies and log lines mask exactly the password the connection uses,
// whatever it holds.
TEST(EndpointUrl, MaskHidesThePasswordParseTakes) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtsp://admin:secret@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:ab/c@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:a?b@cam/x?q=1", "rtsp://admin:***@cam/x?q=1"},
      {"rtsp://admin:a#b@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:a@b@cam:554/x", "rtsp://admin:***@cam:554/x"},
      {"rtsp://admin:a%2Fb@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:a:b@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://user:p@ss@cam:554/a?b=c", "rtsp://user:***@cam:554/a?b=c"},
      {"rtsp://:pw@cam", "rtsp://:***@cam"},
      {"user:pw@host", "user:***@host"},
      // parse() takes the text before an '@' as credentials, so it is masked too.
      {"rtsp://cam:554/x@y", "rtsp://cam:***@y"},
      {"rtsp://user@cam/x", "rtsp://user@cam/x"},
      {"rtsp://user:@cam/x", "rtsp://user:@cam/x"},
      {"rtsp://cam/x", "rtsp://cam/x"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EndpointUrl::mask(text), masked);
    const EndpointUrl url(text);
    if (!url.auth.password.empty()) {
      EXPECT_EQ(masked.find(url.auth.password), std::string::npos);
    }
    // Only the password went: the masked text still names the same place.
    const EndpointUrl shown(masked);
    EXPECT_EQ(shown.host, url.host);
    EXPECT_EQ(shown.port, url.port);
    EXPECT_EQ(shown.path, url.path);
    // Inside a longer text a URL is masked the same way.
    if (text.find("://") != std::string::npos) {
      EXPECT_EQ(maskUrlPasswords("a " + text + " b"), "a " + masked + " b");
    }
  }
}

// The one masking rule of both programs, with the password starred.
TEST(EndpointUrl, MaskUrlPasswordsInTextsAndJsonBodies) {
  for (const RedactCase& c : redactCases()) {
    const std::string masked = maskUrlPasswords(c.in);
    EXPECT_EQ(masked, c.starred) << c.in;
    for (const char* secret : {"Zp1", "Zp2", "Zp3", "Zp4"}) EXPECT_EQ(masked.find(secret), std::string::npos) << c.in;
  }
}

// A body too deep to be read as a document is still masked, as text.
TEST(EndpointUrl, MaskUrlPasswordsInBodiesTooDeepToParse) {
  for (const OutsideJsonCase& c : outsideJsonCases()) {
    const std::string masked = maskUrlPasswords(c.text);
    EXPECT_EQ(masked.find("u:p@"), std::string::npos) << c.name;
    if (c.text.find("u:p@") == std::string::npos) {
      EXPECT_EQ(masked, c.text) << c.name;
    }
  }
}

}  // namespace
