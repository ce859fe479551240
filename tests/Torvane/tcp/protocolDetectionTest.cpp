/*
 * Checks detection as plain function calls, without sockets or an event loop. Two tests share the
 * case table, one asking once per request and the other after each byte; the rest cover the log
 * preview and the handler table. That handler table outlives a test, so whatever is replaced in it
 * has to be put back.
 */
#include <gtest/gtest.h>

#include "detectionCases.h"
#include "tcp/protocolDetection.h"

namespace {

TEST(ProtocolDetection, DecisionTable) {
  for (const auto& c : detectionCases()) {
    const ProtocolDetection d = detectProtocol(c.request);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    if (c.outcome == ProtocolDetection::HandOver) {
      EXPECT_EQ(d.kind, c.kind) << c.name;
    }
    EXPECT_EQ(d.gracefulShutdown, c.graceful) << c.name;
    EXPECT_EQ(d.reasonSuffix, c.suffix) << c.name;
  }
}

// Bytes arriving one by one, each call searching only what is new: the same
// decision once the head is complete, and none before it.
TEST(ProtocolDetection, IncrementalScanGivesTheSameDecision) {
  for (const auto& c : detectionCases()) {
    if (c.request.size() > 4096) continue;
    const ProtocolDetection whole = detectProtocol(c.request);
    std::string buffer;
    size_t scanned = 0;
    ProtocolDetection d;
    for (char byte : c.request) {
      buffer += byte;
      // Here scanned is the length before the new byte, so the search has to look back past it:
      // the last byte of "HELLO\r\n\r\n" arrives with scanned at 8, but the line ends that close
      // the head start at index 5.
      d = detectProtocol(buffer, scanned);
      scanned = buffer.size();
      if (d.outcome != ProtocolDetection::NeedMore) break;
    }
    EXPECT_EQ(buffer, c.request.substr(0, buffer.size())) << c.name;
    // The loop stopped at the end of the head, so for rows with a body this also shows that the
    // bytes behind it do not change the decision.
    EXPECT_EQ(d.outcome, whole.outcome) << c.name;
    EXPECT_EQ(d.reasonSuffix, whole.reasonSuffix) << c.name;
  }
}

TEST(ProtocolDetection, RequestLinePreview) {
  EXPECT_EQ(requestLinePreview("GET / HTTP/1.1\r\nCookie: a\r\n\r\n"), "GET / HTTP/1.1");
  EXPECT_EQ(requestLinePreview("GET / HTTP/1.1\nCookie: a\n\n"), "GET / HTTP/1.1");
  EXPECT_EQ(requestLinePreview(""), "");
  // The explicit size 5 keeps the zero byte, which would otherwise end the string after "a".
  EXPECT_EQ(requestLinePreview(std::string("a\0b\r\n", 5)), "[binary]");
  EXPECT_EQ(requestLinePreview(std::string(200, 'z')), std::string(200, 'z'));
  EXPECT_EQ(requestLinePreview(std::string(201, 'z')), std::string(200, 'z') + "...");
}

TEST(ProtocolDetection, FactoryTableCanBeReplacedAndRestored) {
  auto factory = [](const std::string&, const std::shared_ptr<ServerConnectionBase>&) {
    return std::shared_ptr<ServerConnectionBase>();
  };
  for (ProtocolKind kind : {ProtocolKind::Rtsp, ProtocolKind::WebSocket, ProtocolKind::HttpTunnel}) {
    // The unary plus turns the captureless lambda into a plain function pointer, which can be
    // stored and compared. The setter returns the entry it replaces, which is what makes restoring
    // possible.
    ProtocolHandlerFactory before = setProtocolHandlerFactory(kind, +factory);
    EXPECT_EQ(protocolHandlerFactory(kind), +factory);
    EXPECT_EQ(setProtocolHandlerFactory(kind, before), +factory);
    EXPECT_EQ(protocolHandlerFactory(kind), before);
  }
  EXPECT_EQ(protocolHandlerFactory(static_cast<ProtocolKind>(7)), nullptr);
}

}  // namespace
