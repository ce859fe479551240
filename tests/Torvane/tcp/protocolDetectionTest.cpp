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

TEST(ProtocolDetection, RequestLinePreview) {
  EXPECT_EQ(requestLinePreview("GET / HTTP/1.1\r\nCookie: a\r\n\r\n"), "GET / HTTP/1.1");
  EXPECT_EQ(requestLinePreview("GET / HTTP/1.1\nCookie: a\n\n"), "GET / HTTP/1.1");
  EXPECT_EQ(requestLinePreview(""), "");
  EXPECT_EQ(requestLinePreview(std::string("a\0b\r\n", 5)), "[binary]");
  EXPECT_EQ(requestLinePreview(std::string(200, 'z')), std::string(200, 'z'));
  EXPECT_EQ(requestLinePreview(std::string(201, 'z')), std::string(200, 'z') + "...");
}

TEST(ProtocolDetection, FactoryTableCanBeReplacedAndRestored) {
  auto factory = [](const std::string&, const std::shared_ptr<ServerConnectionBase>&) {
    return std::shared_ptr<ServerConnectionBase>();
  };
  for (ProtocolKind kind : {ProtocolKind::Rtsp, ProtocolKind::WebSocket, ProtocolKind::HttpTunnel}) {
    ProtocolHandlerFactory before = setProtocolHandlerFactory(kind, +factory);
    EXPECT_EQ(protocolHandlerFactory(kind), +factory);
    EXPECT_EQ(setProtocolHandlerFactory(kind, before), +factory);
    EXPECT_EQ(protocolHandlerFactory(kind), before);
  }
  EXPECT_EQ(protocolHandlerFactory(static_cast<ProtocolKind>(7)), nullptr);
}

}  // namespace
