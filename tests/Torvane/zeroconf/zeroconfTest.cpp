// The mDNS resolver: names on the wire, response datagrams from a case table,
// and whole queries against a responder inside a private network namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "utils/serverLogger.h"
#include "zeroconf/zeroconf.h"
#include "zeroconfCases.h"

namespace {

TEST(Zeroconf, NamesAreEncodedAsLabels) {
  struct Case {
    std::string name;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"cam.local", true, std::string("\x03" "cam\x05" "local", 10) + std::string(1, '\0')},
      {"", true, std::string(1, '\0')},
      {".cam..local.", true, std::string("\x03" "cam\x05" "local", 10) + std::string(1, '\0')},
      {std::string(63, 'a'), true, "\x3f" + std::string(63, 'a') + std::string(1, '\0')},
      {std::string(64, 'a') + ".local", false, ""},
      {std::string(300, 'a'), false, ""},
      {[] {
         std::string n;
         for (int i = 0; i < 4; ++i) n += std::string(63, 'b') + ".";
         return n;
       }(),
       false, ""},
  };
  for (const Case& c : cases) {
    std::string buffer = "head";
    EXPECT_EQ(Zeroconf::encodeName(c.name, buffer), c.ok) << c.name;
    EXPECT_EQ(buffer, "head" + c.bytes) << c.name;
  }
}

TEST(Zeroconf, ResponsesAreReadOrRefused) {
  ServerLogger::setLevel("none");
  for (const mdns::ReplyCase& c : mdns::replyCases()) {
    SCOPED_TRACE(c.name);
    Zeroconf::Answer answer;
    ASSERT_EQ(Zeroconf::parseResponse(c.datagram, answer), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.name, c.owner);
    EXPECT_EQ(answer.address, c.address);
  }
  ServerLogger::setLevel("info");
}

// ---------------------------------------------------------------------------
// Whole queries. The resolver binds the fixed mDNS port and sends to the
// multicast group, so it runs in a child process inside a network namespace
// of its own: only loopback, with a route for multicast and a responder.

constexpr int kNoNamespace = 77;
constexpr int kNoLoopback = 78;

// Answers every query for cam.local with an AAAA record, an A record, an A
// record for Cam.local and one that is not authoritative, in that order.
void respond(std::atomic<bool>& stop, std::atomic<bool>& ready) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  ip_mreq m{};
  inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  group.sin_addr = m.imr_multiaddr;
  ready = true;
  const std::string query = mdns::labels("cam.local");
  std::string v6(16, '\0');
  v6[0] = '\xfe';
  v6[1] = '\x80';
  v6[15] = '\x01';
  const std::string replies[] = {
      mdns::header() + mdns::labels("cam.local") + mdns::record(28, v6),
      mdns::aRecord("cam.local", std::string("\x0a\x01\x02\x03", 4)),
      mdns::aRecord("Cam.local", std::string("\x0a\x09\x09\x09", 4)),
      mdns::header(0x8000) + mdns::labels("cam.local") + mdns::record(1, std::string("\x0a\0\0\x01", 4)),
  };
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    const std::string datagram(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // A query (flags 0) for cam.local; its own replies come back too.
    if (datagram.size() < 12 + query.size() || datagram[2] != 0 || datagram[3] != 0) continue;
    if (datagram.compare(12, query.size(), query) != 0) continue;
    for (const std::string& r : replies)
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }
  close(fd);
}

std::string describe(const std::vector<Zeroconf::Answer>& answers) {
  std::string text;
  for (const auto& a : answers) text += std::to_string(a.type) + " " + a.name + " " + a.address + ";";
  return text;
}

// Runs in the child: every query of the test, one line each.
std::string runQueries() {
  std::atomic<bool> stop{false}, ready{false};
  std::thread responder(respond, std::ref(stop), std::ref(ready));
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::ostringstream out;
  Zeroconf resolver;
  std::vector<Zeroconf::Answer> answers;
  auto timed = [&](const std::string& name, uint64_t timeout, unsigned maximum) {
    const auto start = std::chrono::steady_clock::now();
    resolver.resolve(name, timeout, answers, maximum);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    out << name << " max " << maximum << ": " << describe(answers) << " ms " << ms << "\n";
  };
  timed("cam.local", 600, 0);
  timed("cam.local", 5000, 1);
  timed("nobody.local", 300, 0);
  timed("cam.local", 0, 0);
  stop = true;
  responder.join();
  return out.str();
}

TEST(Zeroconf, QueriesAreAnsweredInsideAPrivateNetwork) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    if (std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
      _exit(kNoLoopback);
    ServerLogger::setLevel("none");
    const std::string report = runQueries();
    (void)!write(pipeFds[1], report.data(), report.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), kNoNamespace) << "network namespaces are not allowed here (unshare(CLONE_NEWNET) failed)";
  ASSERT_NE(WEXITSTATUS(status), kNoLoopback) << "the namespace's loopback could not be set up";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::istringstream lines(report);
  std::string all, maxOne, nobody, zero;
  std::getline(lines, all);
  std::getline(lines, maxOne);
  std::getline(lines, nobody);
  std::getline(lines, zero);
  // Every answer for exactly the name, whatever its type; not the one that
  // differs in case, not the one that is not authoritative.
  EXPECT_EQ(all.substr(0, all.find(" ms ")),
            "cam.local max 0: 28 cam.local fe80::1;1 cam.local 10.1.2.3;")
      << report;
  // The first answer ends a query that wants one, long before its time-out.
  EXPECT_EQ(maxOne.substr(0, maxOne.find(" ms ")), "cam.local max 1: 28 cam.local fe80::1;") << report;
  EXPECT_LT(std::atol(maxOne.substr(maxOne.find(" ms ") + 4).c_str()), 2500) << report;
  // Without answers the query lasts its time-out, and not much longer.
  EXPECT_EQ(nobody.substr(0, nobody.find(" ms ")), "nobody.local max 0: ") << report;
  const long nobodyMs = std::atol(nobody.substr(nobody.find(" ms ") + 4).c_str());
  EXPECT_GE(nobodyMs, 300) << report;
  EXPECT_LT(nobodyMs, 2000) << report;
  // No time-out: the query is sent and not waited for (a wait of its own
  // would be the others' at least, seconds on a loaded machine).
  EXPECT_LT(std::atol(zero.substr(zero.find(" ms ") + 4).c_str()), 1000) << report;
}

}  // namespace
