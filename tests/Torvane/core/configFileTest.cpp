/*
 * Each case writes JSON text to a file in a temporary directory, has it parsed into the
 * process-wide context, and compares the return value, the error lines captured from the console
 * and the resulting fields. The context outlives every test, so it is reset around each test and
 * again before each table row. Further tests cover files that are no usable configuration and the
 * recognition of loopback addresses.
 */
#include "configFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "serverContext.h"
#include "utils/loopbackAddress.h"
#include "utils/serverLogger.h"

namespace {

// Puts back every field the cases look at, so that nothing set by one case is mistaken for the
// result of the next. The ports differ from those in the JSON: 1554 here against 4554 in the
// common keys, so finding 4554 shows that the parser stored it.
void resetConfiguration() {
  ServerContext& c = getServerContext();
  c.RTSP_address.clear();
  c.RTSP_port = 1554;
  c.API_address.clear();
  c.API_port = 8080;
  c.API_username = TV_API_DEFAULT_USERNAME;
  c.API_pass = TV_API_DEFAULT_PASSWORD;
  c.notification_url.clear();
  c.recordings_prefix = "/";
  c.stream_switching = false;
  c.mDNS_resolve = false;
  c.ice_servers.clear();
  c.io_read_async = true;
  c.io_read_thread_count = 1;
  c.io_read_memory_limit_mb = 1000;
  c.reader_stall_timeout_ms = 0;
  c.log_level = "info";
  c.log_timestamps = true;
  c.log_file_path.clear();
}

// The messages of the error lines written to the console, in order.
std::vector<std::string> errorMessages(const std::string& console) {
  std::vector<std::string> out;
  const std::string tag = "[ ERROR ] ";
  size_t at = 0;
  while ((at = console.find(tag, at)) != std::string::npos) {
    at += tag.size();
    // A message ends at the colour reset sequence and newline behind it; "[ ERROR ] bad" followed
    // by these yields "bad". Without them end is npos, and substr takes the rest of the text.
    const size_t end = console.find("\x1b[39m\n", at);
    out.push_back(console.substr(at, end - at));
    // Going on from the end of this message finds the next tag. With npos the next search fails at
    // once, which ends the loop.
    at = end;
  }
  return out;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfiguration();
    // mkdtemp overwrites the six X's with the name it picked, so this has to be a writable array,
    // not a pointer to a literal.
    char dir[] = "/tmp/tvconfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    resetConfiguration();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string write(const std::string& content) {
    const std::string path = dir_ + "/config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it. Every call replaces the content of the same file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Parses and returns the result; `errors` gets the error lines.
  bool parse(const std::string& path, std::vector<std::string>& errors) {
    // The capture has to be ended by GetCapturedStdout below, as googletest allows just one at a
    // time; an early return in between would break the next call.
    testing::internal::CaptureStdout();
    const bool ok = parseConfigFile(path);
    errors = errorMessages(testing::internal::GetCapturedStdout());
    return ok;
  }
  std::string dir_;
};

// Builds the whole expected line: "RTSP_port" and "integer" give: Config file error: invalid type
// of "RTSP_port" parameter. It should be integer.
std::string typeError(const std::string& key, const std::string& type) {
  return "Config file error: invalid type of \"" + key + "\" parameter. It should be " + type +
         ".";
}

TEST_F(ConfigFileTest, Cases) {
  // The two mandatory keys without braces, so that a case can append further keys before closing
  // the object.
  const std::string base = R"("RTSP_address":"127.0.0.1","RTSP_port":4554)";
  struct Case {
    std::string name;
    std::string json;
    bool ok;
    // Compared as a whole, so number, order and wording of the lines must match; empty means that
    // nothing may be logged.
    std::vector<std::string> errors;
    // May be null when the result and the error lines say enough. It also runs after a failed
    // parse, where it shows that a refused key left its field alone.
    std::function<void(const ServerContext&)> check;
  };
  // Integers must be written as such: 8080.0 and 8e3 are refused though their values are whole,
  // and 3000000000 exceeds the signed 32-bit maximum of 2147483647. One bad key does not keep
  // later ones from being reported.
  const std::vector<Case> cases = {
      {"only the mandatory keys give the defaults", "{" + base + "}", true, {},
       [](const ServerContext& c) {
         EXPECT_EQ(c.RTSP_address, "127.0.0.1");
         EXPECT_EQ(c.RTSP_port, 4554);
         EXPECT_EQ(c.API_address, "");
         EXPECT_EQ(c.API_port, 8080);
         // Written out rather than taken from the macros that the reset uses, so changing a
         // macro's value fails here.
         EXPECT_EQ(c.API_username, "kelpo");
         EXPECT_EQ(c.API_pass, "kelpo");
         EXPECT_EQ(c.notification_url, "");
         EXPECT_EQ(c.recordings_prefix, "/");
         EXPECT_FALSE(c.stream_switching);
         EXPECT_FALSE(c.mDNS_resolve);
         EXPECT_TRUE(c.ice_servers.empty());
         EXPECT_TRUE(c.io_read_async);
         EXPECT_EQ(c.io_read_thread_count, 1u);
         EXPECT_EQ(c.io_read_memory_limit_mb, 1000u);
         EXPECT_EQ(c.reader_stall_timeout_ms, 0u);  // the connections' own default
         EXPECT_EQ(c.log_level, "info");
         EXPECT_TRUE(c.log_timestamps);
         EXPECT_EQ(c.log_file_path, "");
       }},
      {"every key set",
       R"({"RTSP_address":"0.0.0.0","RTSP_port":1,"API_address":"::1","API_port":9,)"
       R"("API_username":"","API_pass":"","notification_url":"ws://127.0.0.1:1/n",)"
       R"("recordings_prefix":"/sd/","stream_switching":true,"mDNS_resolve":true,)"
       R"("io_read_async":false,"io_read_thread_count":0,"io_read_memory_limit_mb":0,)"
       R"("reader_stall_timeout_ms":2500,"log_level":"trace","log_timestamps":false,"log_file_path":"syslog",)"
       R"("proxy_address":"10.0.0.1","proxy_port":3128,"ice_servers":["a",5,"b"]})",
       true, {},
       [](const ServerContext& c) {
         EXPECT_EQ(c.RTSP_address, "0.0.0.0");
         EXPECT_EQ(c.API_address, "::1");
         EXPECT_EQ(c.API_port, 9);
         EXPECT_FALSE(c.apiAuthorizationEnabled());
         EXPECT_EQ(c.notification_url, "ws://127.0.0.1:1/n");
         EXPECT_EQ(c.recordings_prefix, "/sd/");
         EXPECT_TRUE(c.stream_switching);
         EXPECT_TRUE(c.mDNS_resolve);
         EXPECT_FALSE(c.io_read_async);
         // Zero is a valid value for the thread count and the memory limit; only negative numbers
         // are refused, as the cases below show.
         EXPECT_EQ(c.io_read_thread_count, 0u);
         EXPECT_EQ(c.io_read_memory_limit_mb, 0u);
         EXPECT_EQ(c.reader_stall_timeout_ms, 2500u);
         EXPECT_EQ(c.log_level, "trace");
         EXPECT_FALSE(c.log_timestamps);
         EXPECT_EQ(c.log_file_path, "syslog");
         // The number 5 between the strings is skipped without an error, and the others keep their
         // order.
         EXPECT_EQ(c.ice_servers, (std::vector<std::string>{"a", "b"}));
       }},
      {"port as a string", R"({"RTSP_address":"h","RTSP_port":"4554"})", false,
       {typeError("RTSP_port", "integer")}, nullptr},
      {"port with a fraction", "{" + base + R"(,"API_port":8080.0})", false,
       {typeError("API_port", "integer")},
       [](const ServerContext& c) { EXPECT_EQ(c.API_port, 8080); }},
      {"port beyond 32 bits", "{" + base + R"(,"API_port":3000000000})", false,
       {typeError("API_port", "integer")}, nullptr},
      {"port with an exponent", "{" + base + R"(,"API_port":8e3})", false,
       {typeError("API_port", "integer")}, nullptr},
      {"every bad key reported, in key order", R"({"RTSP_port":1,"log_timestamps":"yes"})", false,
       {"Config file error: missing mandatory parameter \"RTSP_address\".",
        typeError("log_timestamps", "boolean")},
       nullptr},
      {"missing port", R"({"RTSP_address":"h"})", false,
       {"Config file error: missing mandatory parameter \"RTSP_port\"."}, nullptr},
      {"null is of the wrong type", "{" + base + R"(,"API_address":null,"stream_switching":1})",
       false, {typeError("API_address", "string"), typeError("stream_switching", "boolean")},
       nullptr},
      {"ice_servers as a string is ignored", "{" + base + R"(,"ice_servers":"stun:x"})", true, {},
       [](const ServerContext& c) { EXPECT_TRUE(c.ice_servers.empty()); }},
      {"the first of a repeated key counts", R"({"RTSP_address":"first","RTSP_port":1,)"
                                             R"("RTSP_address":"second"})",
       true, {}, [](const ServerContext& c) { EXPECT_EQ(c.RTSP_address, "first"); }},
      {"a string is kept up to a NUL", "{" + base + R"(,"log_level":"de\u0000bug"})", true, {},
       [](const ServerContext& c) { EXPECT_EQ(c.log_level, "de"); }},
      {"a negative thread count is refused", "{" + base + R"(,"io_read_thread_count":-1})", false,
       {typeError("io_read_thread_count", "integer")},
       [](const ServerContext& c) { EXPECT_EQ(c.io_read_thread_count, 1u); }},
      {"a negative memory limit is refused", "{" + base + R"(,"io_read_memory_limit_mb":-5})",
       false, {typeError("io_read_memory_limit_mb", "integer")}, nullptr},
      {"a stall time in seconds with a fraction is refused", "{" + base + R"(,"reader_stall_timeout_ms":1.5})",
       false, {typeError("reader_stall_timeout_ms", "integer")},
       [](const ServerContext& c) { EXPECT_EQ(c.reader_stall_timeout_ms, 0u); }},
      {"open API on loopback without credentials",
       "{" + base + R"(,"API_address":"127.0.0.1","API_username":"","API_pass":""})", true, {},
       nullptr},
      {"API on any address with the built-in credentials", "{" + base + R"(,"API_address":"0.0.0.0"})",
       true, {}, [](const ServerContext& c) { EXPECT_TRUE(c.apiAuthorizationEnabled()); }},
      {"open API on a non-loopback address is refused",
       "{" + base + R"(,"API_address":"0.0.0.0","API_pass":""})", false,
       {"Config file error: the HTTP API on \"0.0.0.0\" needs \"API_username\" and \"API_pass\"; "
        "without them it may listen on a loopback address only."},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetConfiguration();
    std::vector<std::string> errors;
    // Parsing fills errors, so this must come before they are compared. A failed expectation does
    // not stop the loop, and the trace names the case.
    EXPECT_EQ(parse(write(c.json), errors), c.ok);
    EXPECT_EQ(errors, c.errors);
    if (c.check) c.check(getServerContext());
  }
}

// The text must be exactly one strict JSON object: a second object, a trailing comma, a comment, a
// cut-off value or an array or number at the root makes parsing return false, with no error line
// logged.
TEST_F(ConfigFileTest, UnusableFilesFailWithoutALineOfTheirOwn) {
  const std::vector<std::string> contents = {
      "", "  \n\t ", R"({"RTSP_address":"h","RTSP_port":1} {})", R"({"RTSP_address":)",
      R"(["RTSP_address"])", "42", R"({"RTSP_address":"h","RTSP_port":1,})",
      "// comment\n{}"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    std::vector<std::string> errors;
    EXPECT_FALSE(parse(write(content), errors));
    EXPECT_TRUE(errors.empty());
  }
  std::vector<std::string> errors;
  // Paths that cannot be read as a file behave like bad content: false, and no error line.
  EXPECT_FALSE(parse(dir_ + "/missing.json", errors));
  EXPECT_FALSE(parse(dir_, errors));  // a directory
  EXPECT_TRUE(errors.empty());
}

TEST(ConfigFile, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"0.0.0.0", "10.0.0.1", "::", "localhost", "", "128.0.0.1", "fe80::1"})
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

}  // namespace
