#include "utils/endpointUrl.h"

#include <gtest/gtest.h>

#include <string>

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
    {"rtsp://u:p1:p2@host", "rtsp", "host", "", "", "u", "p1", Scheme::Basic},
    {"rtsp://u::p@host", "rtsp", "host", "", "", "u", "", Scheme::Basic},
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

}  // namespace
