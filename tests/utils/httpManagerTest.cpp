#include "utils/httpManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "../support/loopbackPort.h"
#include "utils/logger.h"
#include "redactCases.h"

extern char** environ;

namespace {

// The local peer: Debian's python3 running httpPeer.py; it ends when its
// standard input closes.
class HttpPeer {
 public:
  HttpPeer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/utils/httpPeer.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[32] = {0};
    if (f && fgets(line, sizeof line, f)) port = atoi(line);
    if (f) fclose(f);
  }
  ~HttpPeer() {
    if (stdinFd >= 0) close(stdinFd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  int port = 0;

 private:
  pid_t pid = -1;
  int stdinFd = -1;
};

class HttpManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    HttpManager::Init();
    peer = new HttpPeer();
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
    HttpManager::Cleanup();
  }
  void SetUp() override {
    ASSERT_GT(peer->port, 0) << "the HTTP peer did not start";
    HttpManager::TrimCache(0);
    Logger::SetLevel(Logger::Info);
  }
  void TearDown() override { Logger::SetLevel(Logger::Info); }
  static HttpPeer* peer;
};
HttpPeer* HttpManagerTest::peer = nullptr;

TEST_F(HttpManagerTest, GetSendsUserAgentAndReturnsEverything) {
  auto r = HttpManager::Get(peer->Url("/headers"), "", 10);
  EXPECT_EQ(r->curlCode, 0);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("User-Agent: Brindlecast"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("If-None-Match"), std::string::npos);
  ASSERT_FALSE(r->headers.empty());
  EXPECT_EQ(r->headers.front().rfind("HTTP/1.", 0), 0u);
  EXPECT_EQ(r->headers.back(), "\r\n");

  auto notFound = HttpManager::Get(peer->Url("/status/404"));
  EXPECT_EQ(notFound->curlCode, 0);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "status body");
}

TEST_F(HttpManagerTest, PostBodiesAndEmptyPostIsGet) {
  auto r = HttpManager::Post(peer->Url("/echo"), "{\"a\":1}", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST\napplication/json\n{\"a\":1}");
  auto empty = HttpManager::Post(peer->Url("/echo"), "", "application/json");
  EXPECT_EQ(empty->body, "GET\n-\n");
}

TEST_F(HttpManagerTest, EtagCacheTurns304IntoTheStoredAnswer) {
  const std::string url = peer->Url("/etag/abc");
  auto first = HttpManager::Get("  " + url + " \n");  // cached under the trimmed URL
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "answer 1");
  EXPECT_EQ(HttpManager::CacheSize(), 1u);
  auto second = HttpManager::Get(url);
  EXPECT_EQ(second->status, 200) << "a 304 comes back as the stored answer";
  EXPECT_EQ(second->body, "answer 1") << "the peer answered 304, not a second full answer";
  EXPECT_EQ(second->headers, first->headers);

  HttpManager::TrimCache(0);
  EXPECT_EQ(HttpManager::CacheSize(), 0u);
  auto third = HttpManager::Get(url);
  EXPECT_EQ(third->body, "answer 2") << "no If-None-Match after the cache was emptied";

  HttpManager::Get(peer->Url("/noquote-etag"));
  EXPECT_EQ(HttpManager::CacheSize(), 1u) << "an unquoted tag is not stored";

  for (int i = 0; i < 6; ++i) HttpManager::Get(peer->Url("/etag/t" + std::to_string(i)));
  EXPECT_EQ(HttpManager::CacheSize(), 5u);
}

TEST_F(HttpManagerTest, TransferErrorsKeepStatus500) {
  // A port that was free a moment ago: the connection is refused.
  testing::internal::CaptureStdout();
  auto refused = HttpManager::Get("http://127.0.0.1:" + std::to_string(tvtest::freePort()) + "/");
  const auto start = std::chrono::steady_clock::now();
  auto late = HttpManager::Get(peer->Url("/slow"), "", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused->curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(late->curlCode, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(late->status, 500);
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_NE(log.find("[ Warning ] Curl error: 7 - "), std::string::npos) << log;
  EXPECT_NE(log.find("[ Warning ] Curl error: 28 - "), std::string::npos) << log;
}

TEST_F(HttpManagerTest, OnlyWebProtocolsAndBoundedRedirects) {
  auto fine = HttpManager::Get(peer->Url("/redirect/3"));
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "arrived");
  auto endless = HttpManager::Get(peer->Url("/redirect/30"));
  EXPECT_EQ(endless->curlCode, CURLE_TOO_MANY_REDIRECTS);
  auto toFile = HttpManager::Get(peer->Url("/to-file"));
  EXPECT_NE(toFile->curlCode, CURLE_OK);
  EXPECT_EQ(toFile->body.find("root:"), std::string::npos);
  auto direct = HttpManager::Get("file:///etc/passwd");
  EXPECT_EQ(direct->curlCode, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(direct->body.empty());
}

TEST_F(HttpManagerTest, BodiesPastTheCapAbortTheTransfer) {
  struct Case {
    const char* path;
    size_t cap;
    bool tooLarge;
  } cases[] = {
      {"/bytes/1000", 1000, false},
      {"/bytes/1001", 1000, true},
      {"/endless", HttpManager::kMaxJsonBody, true},
      {"/endless", HttpManager::kMaxBody, true},  // the default every caller gets
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto r = c.cap == HttpManager::kMaxBody ? HttpManager::Get(peer->Url(c.path))
                                            : HttpManager::Get(peer->Url(c.path), "", 10, nullptr, c.cap);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r->bodyTooLarge, c.tooLarge) << c.path;
    if (c.tooLarge) {
      EXPECT_NE(r->curlCode, CURLE_OK) << c.path;
      EXPECT_TRUE(r->body.empty()) << c.path;
      EXPECT_NE(r->curlCode, CURLE_OPERATION_TIMEDOUT) << c.path << ": aborted, not read to the time-out";
      EXPECT_NE(log.find("[ Warning ] Http body larger than " + std::to_string(c.cap) + " bytes, transfer aborted"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), 1000u);
    }
  }
}

TEST_F(HttpManagerTest, TraceLinesNeverShowCredentials) {
  Logger::SetLevel(Logger::Trace);
  testing::internal::CaptureStdout();
  HttpManager::Get("http://admin:s3cret@127.0.0.1:" + std::to_string(peer->port) + "/headers");
  HttpManager::Post(peer->Url("/echo"), "{\"rtsp_url\":\"rtsp://root:pa55@10.0.0.9/stream\"}",
                    "application/json");
  // What the proxy sends on: credential query arguments and a JSON body's
  // password, with or without a blank in front.
  HttpManager::Get(peer->Url("/headers?user=u&password=qu3ry&x=1"));
  HttpManager::Post(peer->Url("/echo"), "{\"user\":\"u\",\"password\":\"b0dy1\"}", "application/json");
  HttpManager::Post(peer->Url("/echo"), " {\"password\": \"b0dy2\"}", "application/json");
  HttpManager::Post(peer->Url("/echo"), std::string(1001, 'b'), "text/plain");
  HttpManager::Post(peer->Url("/echo"), std::string(1000, 'c'), "text/plain");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[ Trace   ] Http GET: http://127.0.0.1:" + std::to_string(peer->port) +
                     "/headers\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("pa55"), std::string::npos);
  for (const char* secret : {"qu3ry", "b0dy1", "b0dy2"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("Http GET: " + peer->Url("/headers?user=u&password=***&x=1") + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("{\"user\":\"u\",\"password\":\"********\"}\n"), std::string::npos) << log;
  EXPECT_NE(log.find("rtsp://10.0.0.9/stream"), std::string::npos);
  EXPECT_NE(log.find(std::string(1000, 'b') + "...\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string(1001, 'b')), std::string::npos);
  EXPECT_NE(log.find(std::string(1000, 'c') + "\n"), std::string::npos);

  Logger::SetLevel(Logger::Debug);
  testing::internal::CaptureStdout();
  HttpManager::Get(peer->Url("/headers"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no trace line below trace level";
}

TEST(HttpManager, RedactCredentialsTable) {
  for (const auto& c : redactCases()) {
    EXPECT_EQ(HttpManager::RedactCredentials(c.in), c.dropped) << c.in;
    for (const char* secret : {"Zp1", "Zp2", "Zp3", "Zp4"})
      EXPECT_EQ(HttpManager::BodyForLog(c.in).find(secret), std::string::npos) << c.in;
  }
  // A peer's body cannot forge a log line.
  EXPECT_EQ(HttpManager::BodyForLog("bad\nERROR forged\r\x01"), "bad\\nERROR forged\\r\\x01");
}

TEST(HttpManager, EncodingAndHeaderLines) {
  EXPECT_EQ(HttpManager::UrlEncode("a b/c~d.e_f-g"), "a%20b%2Fc~d.e_f-g");
  EXPECT_EQ(HttpManager::UrlEncode(""), "");
  std::string name = "old", value = "old";
  HttpManager::ParseHeader("Content-Type: image/gif\r\n", name, value);
  EXPECT_EQ(name, "Content-Type");
  EXPECT_EQ(value, "image/gif");
  HttpManager::ParseHeader("Location: http://h:8/x\r\n", name, value);
  EXPECT_EQ(value, "http://h:8/x");
  name = value = "untouched";
  HttpManager::ParseHeader("HTTP/1.1 200 OK\r\n", name, value);
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(value, "untouched");
}

}  // namespace
