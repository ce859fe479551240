// The live stream connection's decisions: attaching outputs, closing and
// restarting, recording-block notifications, and what it reports to a real
// notification endpoint.

#include "communication/connectionLive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "../../Torvane/communication/testNodes.h"
#include "aliases/alias.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/serverConnectionBase.h"
#include "pullFixture.h"
#include "recording/recorder.h"
#include "recording/recordingBlock.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"

using namespace std::chrono_literals;
using namespace pulltest;

namespace {

const char kSdp[] =
    "v=0\r\ns=S\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=64001f\r\na=control:v\r\n";

class FakeOutput : public ServerConnectionBase {
 public:
  FakeOutput(const std::string& address, std::shared_ptr<Alias> alias)
      : ServerConnectionBase(CommunicatorKind::RtpServerConnection, address) {
    setAlias(std::move(alias));
  }
  void onEvent(const CommunicatorId&, uint32_t, const std::string&,
               const std::shared_ptr<EventMetadata>&) override {}
  void streamChanged() override { ++changes; }
  int changes = 0;
};

std::shared_ptr<Alias> alias(const std::string& name, bool onDemand, bool buffer) {
  auto a = std::make_shared<Alias>(onDemand ? Alias::LiveRtsp : Alias::Live);
  a->name = name;
  a->closeStreamOnDisconnect = onDemand;
  a->buffer = buffer;
  return a;
}

class ConnectionLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = std::make_shared<ConnectionLive>("cam", false, true, "rtsp://u:pw@cam/live", "rtsp", "",
                                             80, "");
    source_ = std::make_shared<RecordingNode>(CommunicatorKind::RtspClient);
    buffer_ = std::make_shared<RtpBuffer>();
    live_->setSourceNode(source_);
    live_->setRtpBuffer(buffer_);
    getServerContext().liveConnections["cam"] = live_;
  }
  void TearDown() override { getServerContext().liveConnections.clear(); }

  std::shared_ptr<FakeOutput> attach(const std::string& address, std::shared_ptr<Alias> a) {
    auto output = std::make_shared<FakeOutput>(address, std::move(a));
    live_->onEvent(output->getId(), EventCode::NewClient, "",
                   std::make_shared<EventMetadataCommunicator>(output));
    live_->onEvent(output->getId(), EventCode::ClientPlay, "", nullptr);
    return output;
  }
  void ready() {
    live_->getSessionInfo()->setSdp(std::make_unique<Sdp>(kSdp));
    live_->onEvent(source_->getId(), EventCode::StreamReady, "", nullptr);
  }
  // Types of the notifications received, in order, once `count` arrived.
  std::vector<std::string> types(Notifications& n, size_t count) {
    loop_.runUntil([&] { return n.messages().size() >= count; }, 10s);
    loop_.runFor(100ms);
    std::vector<std::string> out;
    for (const auto& m : n.messages()) out.push_back(m.substr(10, m.find('"', 10) - 10));
    return out;
  }

  Loop loop_;
  std::shared_ptr<ConnectionLive> live_;
  std::shared_ptr<RecordingNode> source_;
  std::shared_ptr<RtpBuffer> buffer_;
};

TEST_F(ConnectionLiveTest, OutputsAttachAndLearnOfTheStream) {
  Notifications n;
  auto buffered = attach("10.0.0.1", alias("a1", false, true));
  auto direct = attach("10.0.0.2", alias("a2", false, false));
  auto aliasless = attach("10.0.0.3", nullptr);
  EXPECT_TRUE(buffered->isOutputAttached());
  EXPECT_TRUE(direct->isOutputAttached());
  EXPECT_FALSE(aliasless->isOutputAttached());
  EXPECT_EQ(buffer_->getSinkCount(), 1u);
  EXPECT_EQ(source_->getSinkCount(), 1u);
  ready();
  EXPECT_EQ(buffered->changes, 1);
  EXPECT_EQ(aliasless->changes, 1);
  const auto t = types(n, 3);
  EXPECT_EQ(t, (std::vector<std::string>{"InStreamStart", "OutStreamStart", "OutStreamStart"}));
  const auto out = n.messages("OutStreamStart");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("\"data\": {\"stream_name\":\"cam\",\"alias_name\":\"a1\",\"ip\":\"10.0.0.1\"}}"),
            std::string::npos);
  EXPECT_NE(n.messages("InStreamStart")[0].find(
                "\"h264_profile\":\"high\",\"h264_profile_constraints\":\"0\",\"h264_level\":\"3.1\""),
            std::string::npos);
}

TEST_F(ConnectionLiveTest, OnDemandOutputTakesTheStreamWithIt) {
  Notifications n;
  ready();
  auto onDemand = attach("10.0.0.1", alias("rtsp1", true, false));
  auto viewer = attach("10.0.0.2", alias("live1", false, true));
  live_->stopAliasOutputs("nobody");
  EXPECT_EQ(live_->getClients().size(), 2u);
  std::weak_ptr<ConnectionLive> weak = live_;
  live_.reset();
  weak.lock()->onEvent(onDemand->getId(), EventCode::ConnectionClosed, "gone", nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(getServerContext().liveConnections.empty());
  EXPECT_EQ(types(n, 6), (std::vector<std::string>{"InStreamStart", "OutStreamStart",
                                                   "OutStreamStart", "OutStreamStop",
                                                   "OutStreamStop", "InStreamStop"}));
}

TEST_F(ConnectionLiveTest, RemovalByTheApiBeatsKeepAliveAndFailuresRestartOnce) {
  Notifications n;
  auto keep = std::make_shared<ConnectionLive>("keep", true, true, "rtsp://cam/x", "rtsp", "", 80, "");
  keep->setTransport(std::make_shared<TcpClient>("127.0.0.1", 1));
  getServerContext().liveConnections["keep"] = keep;
  keep->onEvent({5, CommunicatorKind::TcpClient}, EventCode::Warning, "tcpClient - error connect to server", nullptr);
  EXPECT_TRUE(keep->restartPending());
  keep->onEvent({5, CommunicatorKind::TcpClient}, EventCode::Error, "again", nullptr);
  EXPECT_TRUE(keep->restartPending());
  // The API's removal closes it at once; the pending restart goes with it.
  keep->onEvent(httpApiCommunicatorId(), EventCode::StreamEnded, "", nullptr);
  EXPECT_EQ(getServerContext().liveConnections.count("keep"), 0u);
  std::weak_ptr<ConnectionLive> weak = keep;
  keep.reset();
  EXPECT_TRUE(weak.expired());
  // Without keep alive a failure removes the stream; it was never ready.
  live_->onEvent({6, CommunicatorKind::TcpClient}, EventCode::Warning, "w", nullptr);
  EXPECT_EQ(getServerContext().liveConnections.count("cam"), 0u);
  loop_.runFor(300ms);
  EXPECT_TRUE(n.messages().empty());
}

TEST_F(ConnectionLiveTest, RecordingBlocksBecomeNotifications) {
  Notifications n;
  auto block = std::make_shared<RecordingBlockData>();
  block->relativePath = "cam/1.rec";
  block->sdp = std::make_shared<Sdp>(kSdp);
  auto metadata = [&](int ended, bool withBlock) {
    auto m = std::make_shared<MetadataRecordingBlock>();
    m->recordingName = "r1";
    m->recordingEnded = ended;
    if (withBlock) m->blocks.push_back(block);
    return m;
  };
  const CommunicatorId recorder{7, CommunicatorKind::Recorder};
  live_->onEvent(recorder, EventCode::RecordingBlockStart, "", metadata(0, true));
  live_->onEvent(recorder, EventCode::RecordingBlockNewFrame, "", metadata(0, true));
  live_->onEvent(recorder, EventCode::RecordingBlockCreated, "", metadata(0, true));
  live_->onEvent(recorder, EventCode::RecordingBlockStart, "", metadata(1, true));
  live_->onEvent(recorder, EventCode::RecordingBlockCreated, "", metadata(1, false));
  live_->onEvent(recorder, EventCode::RecordingBlockCreated, "", nullptr);
  EXPECT_EQ(types(n, 6),
            (std::vector<std::string>{"RecordingBlockStart", "RecordingBlockNewFrame",
                                      "RecordingBlockCreated", "RecordingBlockCreated",
                                      "RecordingStop", "RecordingStop"}));
  EXPECT_NE(n.messages("RecordingStop")[0].find("\"data\": {\"stream_name\":\"cam\", \"recording_name\":\"r1\"}}"),
            std::string::npos);
  EXPECT_NE(n.messages("RecordingBlockStart")[0].find(
                "\"data\": {\"stream_name\":\"cam\",\"recording_name\":\"r1\",\"recording_file_path\":\"cam\\/1.rec\""),
            std::string::npos);
}

TEST_F(ConnectionLiveTest, DescriptionsHideThePassword) {
  EXPECT_EQ(live_->describe(), "rtspUrl: rtsp://u:***@cam/live, protocol: rtsp");
  EXPECT_EQ(live_->rtspUrl(), "rtsp://u:***@cam/live");
  ConnectionLive proxied("p", false, false, "rtsp://cam/x", "http", "proxy", 8080, "");
  EXPECT_EQ(proxied.describe(), "rtspUrl: rtsp://cam/x, protocol: http, proxyAddress: proxy, proxyPort: 8080");
}

TEST_F(ConnectionLiveTest, RenewRequestReachesTheRtspSource) {
  auto client = std::make_shared<RtspClient>("rtsp://cam/live", 0, 0, "", "", "av", 1,
                                             live_->getSessionInfo());
  auto transport = std::make_shared<RecordingNode>(CommunicatorKind::TcpClient);
  client->setSource(transport);
  live_->setSourceNode(client);
  live_->onEvent({9, CommunicatorKind::Recorder}, EventCode::RenewStream, "", nullptr);
  ASSERT_EQ(transport->received.size(), 1u);
  EXPECT_EQ(transport->received[0].payload.rfind("SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0", 0), 0u);
}

TEST_F(ConnectionLiveTest, RestartMakesAFreshChainWithTheRecorders) {
  Notifications n;
  // A source that refuses: every attempt ends at once.
  auto s = addPulledStream("refused", "rtsp://127.0.0.1:1/live", true);
  MipLevels levels = {{"x/%time.rec", 60, 60, 0, 0}};
  auto recorder = std::make_shared<Recorder>("rec", levels, 0, -1, 0, 0, s.live->getSessionInfo());
  recorder->addListener(s.live);
  s.client->addSink(recorder);
  s.live->getRecorders()["rec"] = recorder;
  std::weak_ptr<ConnectionLive> first = s.live;
  ASSERT_TRUE(loop_.runUntil([&] { return first.lock()->restartPending(); }, 10s));
  s.live.reset();
  recorder.reset();
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        auto& r = getServerContext().liveConnections;
        return r.count("refused") && r["refused"] != first.lock();
      },
      15s));
  auto fresh = getServerContext().liveConnections["refused"];
  ASSERT_EQ(fresh->getRecorders().count("rec"), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<TcpClient>(fresh->getTransport()));
  EXPECT_EQ(std::dynamic_pointer_cast<RtspClient>(fresh->getSourceNode())->getStatistics().restart_count, 1u);
  EXPECT_TRUE(first.expired());
  // The old recorder's closing report carried no segment: nothing to notify.
  loop_.runFor(200ms);
  EXPECT_TRUE(n.messages().empty());
}

}  // namespace
