#include "utils/httpAuth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <utility>
#include <vector>
#include <string>

#include "utils/md5.h"
#include "utils/textUtils.h"

namespace {

TEST(Base64, EncodeAndDecode) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  EXPECT_EQ(base64Decode("QUJD\nREVG"), "ABC");  // stops at the line break
  EXPECT_EQ(base64Decode("QQ"), "A");
  EXPECT_EQ(base64Decode("QUI"), "AB");
  EXPECT_EQ(base64Decode("Q"), "");
  EXPECT_EQ(base64Decode("=QUJD"), "");
  EXPECT_EQ(base64Decode("QUJD-_"), "ABC");
}

TEST(ConstantTimeEquals, ComparesWholeSecrets) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("a2Vsc286a2Vscw==", "a2Vsc286a2Vscw=="));
  EXPECT_FALSE(constantTimeEquals("a2Vsc286a2Vscw==", "a2Vsc286a2Vscw="));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("", "x"));
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

HttpAuth credentials(const std::string& user, const std::string& password) {
  HttpAuth auth;
  auth.user = user;
  auth.password = password;
  auth.scheme = HttpAuth::Scheme::Basic;  // as a URL with credentials sets it
  return auth;
}

TEST(HttpAuth, NothingIsSentBeforeTheServerAsks) {
  HttpAuth auth = credentials("Aladdin", "open sesame");
  EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/x"), "");
  auth.parseChallenge("Basic");  // the word alone changes nothing
  EXPECT_FALSE(auth.challenged());
  EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/x"), "");
  auth.parseChallenge("Negotiate abc=1");  // unknown schemes are ignored
  EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/x"), "");
  auth.parseChallenge("Basic realm=\"cam\"");
  EXPECT_EQ(auth.scheme, HttpAuth::Scheme::Basic);
  EXPECT_EQ(auth.params["realm"], "cam");
  EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/x"),
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(auth.basicCredentials(), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  auth.password.clear();
  EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "rtsp://h/x"), "");
}

TEST(HttpAuth, CredentialsWithLineBreaksOrQuotesAreNeverSent) {
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"u", "p\r\nX: 1"}, {"u\n", "p"}, {"u\"", "p"}, {"u", "p\""}}) {
    HttpAuth auth = credentials(user, password);
    EXPECT_FALSE(auth.credentialsFitHeader());
    for (const char* challenge : {"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n\""}) {
      auth.parseChallenge(challenge);
      EXPECT_EQ(auth.authorizationHeader("DESCRIBE", "/x"), "") << challenge;
    }
  }
  EXPECT_TRUE(credentials("u", "p:/?#@%").credentialsFitHeader());
}

TEST(HttpAuth, ChallengeParameters) {
  HttpAuth auth;
  auth.parseChallenge("Digest realm=\"r1\", nonce=\"n1\", opaque=\"o\", noequals");
  EXPECT_EQ(auth.scheme, HttpAuth::Scheme::Digest);
  EXPECT_EQ(auth.params.count(" nonce"), 0u);  // keys are trimmed
  EXPECT_EQ(auth.params["nonce"], "n1");
  EXPECT_EQ(auth.params["opaque"], "o");
  EXPECT_EQ(auth.params.count("noequals"), 0u);
  auth.parseChallenge("Digest realm=\"r2\", nonce=\"n2\", qop=\"auth,auth-int\"");
  EXPECT_EQ(auth.params["realm"], "r2");
  EXPECT_EQ(auth.params["opaque"], "o");  // kept from the first challenge
  EXPECT_EQ(auth.params["qop"], "auth");  // cut at the comma
}

// RFC 2617 section 3.5 (client nonce and count as in the example).
TEST(HttpAuth, DigestRfc2617Example) {
  HttpAuth auth = credentials("Mufasa", "Circle Of Life");
  auth.parseChallenge(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  auth.cnonce = "0a4f113b";
  EXPECT_EQ(auth.authorizationHeader("GET", "/dir/index.html"),
            "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
            "response=\"6629fae49393a05397450978507c4ef1\",qop=auth,nc=00000001,"
            "cnonce=\"0a4f113b\"\r\n");
}

// RFC 7616 section 3.9.1, the MD5 variant.
TEST(HttpAuth, DigestRfc7616Example) {
  HttpAuth auth = credentials("Mufasa", "Circle of Life");
  auth.parseChallenge(
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  auth.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const std::string line = auth.authorizationHeader("GET", "/dir/index.html");
  EXPECT_NE(line.find(",response=\"8ca523f5e9506fed4657c9700eebdbec\",qop=auth,nc=00000001,"),
            std::string::npos)
      << line;
}

TEST(HttpAuth, DigestCountsRequestsAndDrawsAFreshClientNonce) {
  HttpAuth auth = credentials("u", "p");
  auth.parseChallenge("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"");
  const std::string first = auth.cnonce;
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{16}"))) << first;
  EXPECT_NE(auth.authorizationHeader("DESCRIBE", "rtsp://h/x").find(",nc=00000001,"),
            std::string::npos);
  EXPECT_NE(auth.authorizationHeader("SETUP", "rtsp://h/x/trackID=1").find(",nc=00000002,"),
            std::string::npos);
  auth.parseChallenge("Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"");
  EXPECT_NE(auth.cnonce, first);
  EXPECT_NE(auth.authorizationHeader("PLAY", "rtsp://h/x").find(",nc=00000001,"),
            std::string::npos);
}

TEST(HttpAuth, DigestWithoutQop) {
  HttpAuth auth = credentials("Mufasa", "Circle Of Life");
  auth.parseChallenge("Digest realm=\"testrealm@host.com\", nonce=\"abc\"");
  const std::string ha1 = "939e7578ed9e3c518a452acee763bce9";  // RFC 2617's H(A1)
  const std::string response = md5Hex(ha1 + ":abc:" + md5Hex("GET:/x"));
  EXPECT_EQ(auth.authorizationHeader("GET", "/x"),
            "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
            "nonce=\"abc\",uri=\"/x\",response=\"" + response + "\"\r\n");
}

// A real HTTP server that challenges: Debian's Python standard library.
class ChallengingServer {
 public:
  explicit ChallengingServer(const std::string& mode) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script = QV_SOURCE_DIR "/tests/e2e/mediaServer/authServer.py";
      execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), "Mufasa",
            "Circle of Life", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char buf[32] = {};
    size_t n = 0;
    while (n < sizeof buf - 1) {
      const ssize_t r = read(out[0], buf + n, 1);
      if (r <= 0 || buf[n] == '\n') break;
      ++n;
    }
    close(out[0]);
    port_ = atoi(buf);
  }
  ~ChallengingServer() {
    if (stdin_ >= 0) close(stdin_);  // the server ends when its stdin closes
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

  // One GET on a fresh connection: {status, body}.
  std::pair<int, std::string> get(const std::string& path, const std::string& authLine,
                                  std::string* challenge) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {0, ""};
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + authLine +
                                "\r\n";
    (void)!write(fd, request.data(), request.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    if (reply.size() < 12) return {0, reply};
    if (challenge) *challenge = getHeaderValue(reply, "www-authenticate:", "\r\n", false);
    const size_t bodyAt = reply.find("\r\n\r\n");
    return {atoi(reply.c_str() + 9), bodyAt == std::string::npos ? "" : reply.substr(bodyAt + 4)};
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(HttpAuthAgainstAServer, AnswersEachSchemeTheServerAsksFor) {
  for (const std::string mode : {"basic", "digest", "digest-noqop"}) {
    SCOPED_TRACE(mode);
    ChallengingServer server(mode);
    ASSERT_GT(server.port(), 0);
    HttpAuth auth = credentials("Mufasa", "Circle of Life");
    std::string challenge;
    // Nothing goes out before the challenge.
    auto [status, body] = server.get("/dir/index.html", auth.authorizationHeader("GET", "/dir/index.html"), &challenge);
    ASSERT_EQ(status, 401) << body;
    EXPECT_EQ(body, "no credentials");
    auth.parseChallenge(challenge);
    for (const char* path : {"/dir/index.html", "/other?x=1"}) {
      std::tie(status, body) = server.get(path, auth.authorizationHeader("GET", path), nullptr);
      EXPECT_EQ(status, 200) << body;
    }
    if (mode == "digest") {
      EXPECT_NE(body.find("nc=00000002"), std::string::npos) << body;
    }
    // Wrong password: refused.
    HttpAuth wrong = credentials("Mufasa", "circle of life");
    wrong.parseChallenge(challenge);
    std::tie(status, body) = server.get("/x", wrong.authorizationHeader("GET", "/x"), nullptr);
    EXPECT_EQ(status, 401);
  }
}

}  // namespace
