// Pulling a real RTSP source through RTSP tunnelled over HTTP: the stream
// factory's "http" protocol against GStreamer's RTSP server, which serves the
// tunnel on its RTSP port.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/apiRoutes.h"
#include "http/httpClient.h"
#include "pullFixture.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"

using namespace std::chrono_literals;
using namespace pulltest;

namespace {

class TunnelPullTest : public ::testing::Test {
 protected:
  void TearDown() override { getServerContext().liveConnections.clear(); }
  std::shared_ptr<ConnectionLive> registered(const std::string& name) {
    auto& registry = getServerContext().liveConnections;
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
  }
  Loop loop_;
};

TEST_F(TunnelPullTest, StreamWithProtocolHttpIsPulledThroughTheTunnel) {
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source.waitLine("PORT ", 20s);
  ASSERT_FALSE(port.empty());
  const ApiReply reply = addStream(sourceUrl(port), "tunnelled", "http", "", 80, false, true, "av", "");
  ASSERT_EQ(reply.status, 200);
  auto live = registered("tunnelled");
  ASSERT_NE(live, nullptr);
  auto tunnel = std::dynamic_pointer_cast<HttpClient>(live->getTransport());
  ASSERT_NE(tunnel, nullptr) << "the stream's transport is the tunnel client";
  ASSERT_TRUE(loop_.runUntil([&] { return live->isReady() && tunnel->getReceivedBytes() > 50000; }, 30s));
  EXPECT_TRUE(tunnel->isTunnelUp());
  EXPECT_TRUE(tunnel->hasPostLeg());
  Sdp* sdp = live->getSessionInfo()->getSdp();
  ASSERT_NE(sdp, nullptr);
  EXPECT_TRUE(sdp->hasChannel(1));
  EXPECT_TRUE(sdp->hasChannel(2));
  // A restart's copy gets a fresh tunnel client of its own.
  {
    ConnectionLive copy(*live);
    auto fresh = std::dynamic_pointer_cast<HttpClient>(copy.getTransport());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, tunnel);
    EXPECT_NE(fresh->getSessionCookie(), tunnel->getSessionCookie());
    EXPECT_FALSE(fresh->hasGetLeg());
  }
  // The source saw the whole handshake through the tunnel.
  for (const char* method : {"REQUEST OPTIONS", "REQUEST DESCRIBE", "REQUEST SETUP", "REQUEST PLAY"})
    EXPECT_GE(source.count(method), 1u) << method;
}

}  // namespace
