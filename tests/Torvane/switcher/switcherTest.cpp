// The stream switcher on the program's event loop with live streams of the
// test: registered ConnectionLive objects whose source and transport nodes the
// test drives. Output description, switch points, renumbering of the output,
// refusals, outputs, removal and the watchdog.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "../../support/tempDir.h"
#include "../communication/rtpPackets.h"
#include "../communication/testNodes.h"
#include "../recording/recordingFileCases.h"
#include "../tcp/loopFixture.h"
#include "communication/communicatorId.h"
#include "communication/connectionLive.h"
#include "communication/connectionSwitcher.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/serverConnectionBase.h"
#include "recording/outputStream.h"
#include "recording/recordingPublisher.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/eventTimer.h"

namespace {

using namespace std::chrono_literals;
using rtptest::kIdr;
using rtptest::kSlice;

// 640x360 High profile (the SPS), H.264 on 96 and AAC 16 kHz mono on 97.
const std::string kSpropHigh = "Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g,aO88sA==";
// Another picture size in Baseline profile.
const std::string kSpropOther = "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==";

std::string sdpText(const std::string& sprop, uint32_t audioRate = 16000, bool audio = true,
                    const std::string& videoPt = "96", const std::string& audioPt = "97") {
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:rtsp://127.0.0.1/x\r\n"
      "m=video 0 RTP/AVP " + videoPt + "\r\na=rtpmap:" + videoPt + " H264/90000\r\n"
      "a=fmtp:" + videoPt + " packetization-mode=1;sprop-parameter-sets=" + sprop + "\r\n"
      "a=control:trackID=1\r\n";
  if (audio) {
    text += "m=audio 0 RTP/AVP " + audioPt + "\r\na=rtpmap:" + audioPt + " MPEG4-GENERIC/" +
            std::to_string(audioRate) + "/1\r\na=fmtp:" + audioPt +
            " streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408\r\na=control:trackID=2\r\n";
  }
  return text;
}

// One live stream of the registry, fed by the test.
struct TestLive {
  TestLive(const std::string& name, const std::string& sdp) {
    source = std::make_shared<RecordingNode>(CommunicatorKind::RtspClient);
    transport = std::make_shared<RecordingNode>(CommunicatorKind::TcpClient);
    live = std::make_shared<ConnectionLive>(name, false, false, "rtsp://127.0.0.1/" + name, "rtsp", "", 80, "");
    live->setSourceNode(source);
    live->setTransport(transport);
    source->addListener(live);
    transport->addListener(live);
    live->getSessionInfo()->setSdp(std::make_unique<Sdp>(sdp));
    live->getSessionInfo()->setVideoSsrc("1a2b3c4d");
    getServerContext().liveConnections[name] = live;
  }
  void ready() { live->onEvent(source->getId(), EventCode::StreamReady, "", nullptr); }
  void send(const std::shared_ptr<InterleavedMessageContainer>& c) { source->sendMessageToSinks(*c); }
  void video(uint32_t ts, const std::vector<uint8_t>& payload) { send(packets.video(ts, payload)); }
  void audio(uint32_t ts) { send(packets.audio(ts)); }

  std::shared_ptr<RecordingNode> source;
  std::shared_ptr<RecordingNode> transport;
  std::shared_ptr<ConnectionLive> live;
  rtptest::Source packets;
};

// An output as the RTSP server or the stream output hands itself over.
class TestOutput : public ServerConnectionBase {
 public:
  explicit TestOutput(int32_t kind = CommunicatorKind::RtpServerConnection)
      : ServerConnectionBase(kind, "127.0.0.1") {}
  void onEvent(const CommunicatorId&, uint32_t, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    if (c.message) received.push_back(std::make_shared<InterleavedMessage>(*c.message));
  }
  void streamChanged() override { ++changes; }
  std::vector<std::shared_ptr<InterleavedMessage>> rtp(bool video) const {
    std::vector<std::shared_ptr<InterleavedMessage>> out;
    for (const auto& m : received)
      if (m->isRtp() && (video ? m->isVideoRtp() : m->isAudioRtp())) out.push_back(m);
    return out;
  }
  std::vector<std::shared_ptr<InterleavedMessage>> received;
  int changes = 0;
};

class SwitcherTest : public tcptest::LoopTest {
 protected:
  void cleanup() override {
    output.reset();
    switcher.reset();
    getServerContext().clearRegistries();
  }
  void makeSwitcher(const std::string& defaultAudio = "snd") {
    switcher = std::make_shared<ConnectionSwitcher>("sw", SwitcherStream{defaultAudio, SwitcherStream::Live});
    getServerContext().switcherConnections["sw"] = switcher;
  }
  void attachOutput() {
    output = std::make_shared<TestOutput>();
    output->addListener(std::static_pointer_cast<Connection>(switcher));
    output->notifyListeners(EventCode::NewClient, "", std::make_shared<EventMetadataCommunicator>(output));
    output->notifyListeners(EventCode::ClientPlay, "");
  }
  static SwitcherStreamItem item(const std::string& video, const std::string& audio = "") {
    SwitcherStreamItem i;
    i.video = {video, SwitcherStream::Live};
    i.audio = {audio, SwitcherStream::Live};
    i.repeat = 1;
    return i;
  }

  std::shared_ptr<ConnectionSwitcher> switcher;
  std::shared_ptr<TestOutput> output;
};

TEST(SwitcherSdp, OutputDescriptionRenumbersOnlyPayloadTokens) {
  struct Case {
    const char* name;
    std::string videoPt, audioPt;
    std::string sprop;
  };
  // The sprop of the second case holds "97" and "96": parameter values must not change.
  const Case cases[] = {
      {"video 97, audio 96", "97", "96", kSpropHigh},
      {"digits in parameter values", "97", "96", "Z2QAHqy0BQF/y4C1BgYGpQ97AAAwABAAADADKPFi96,aO88sA=="},
      {"three-digit payload types", "100", "101", kSpropHigh},
      {"already 96 and 97", "96", "97", kSpropHigh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto video = std::make_shared<RtspSessionInfo>();
    video->setSdp(std::make_unique<Sdp>(sdpText(c.sprop, 16000, true, c.videoPt, c.audioPt)));
    video->setSessionId("abc");
    video->setVideoSsrc("11");
    video->setAudioSsrc("22");
    auto output = std::make_shared<RtspSessionInfo>();
    ConnectionSwitcher::outputSdp(output, video, video);
    ASSERT_NE(output->getSdp(), nullptr);
    const std::string expected =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + c.sprop + "\r\n"
        "a=control:streamid=0\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
        "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1408\r\na=control:streamid=1\r\n";
    EXPECT_EQ(output->getSdp()->getText(), expected);
    EXPECT_EQ(output->getSessionId(), "abc");
    EXPECT_EQ(output->getVideoSsrc(), "11");
    EXPECT_EQ(output->getAudioSsrc(), "22");
    // The source's own description takes the new controls too.
    EXPECT_EQ(video->getSdp()->getVideoControl(), "streamid=0");
    EXPECT_EQ(video->getSdp()->getAudioControl(), "streamid=1");
  }

  // Video first, audio later from another source: the output keeps its video
  // section and appends the audio with the next number.
  auto video = std::make_shared<RtspSessionInfo>();
  video->setSdp(std::make_unique<Sdp>(sdpText(kSpropHigh, 16000, false, "98")));
  auto audio = std::make_shared<RtspSessionInfo>();
  audio->setSdp(std::make_unique<Sdp>(sdpText(kSpropOther, 48000, true, "96", "96")));
  auto output = std::make_shared<RtspSessionInfo>();
  ConnectionSwitcher::outputSdp(output, video, output);
  EXPECT_FALSE(output->getSdp()->hasChannel(TrackAudio));
  ConnectionSwitcher::outputSdp(output, output, audio);
  const std::string text = output->getSdp()->getText();
  EXPECT_NE(text.find("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=fmtp:97 "), std::string::npos)
      << text;
  EXPECT_NE(text.find(kSpropHigh), std::string::npos);
}

TEST(SwitcherSdp, SessionDescriptionJson) {
  auto session = std::make_shared<RtspSessionInfo>();
  EXPECT_EQ(ConnectionSwitcher::sessionDescriptionJson(session, 3), "{}");
  // 1920x1080 High profile, level 4.0.
  session->setSdp(std::make_unique<Sdp>(
      "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOvjyyLA\r\n"
      "a=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=control:trackID=2\r\n"));
  EXPECT_EQ(ConnectionSwitcher::sessionDescriptionJson(session, 1),
            "{\"video\":{\"resolution\":\"1920x1088\",\"sample_rate\":\"90000\",\"h264_profile\":\"high\","
            "\"h264_profile_constraints\":\"0\",\"h264_level\":\"4.0\"}}");
  EXPECT_EQ(ConnectionSwitcher::sessionDescriptionJson(session, 2),
            "{\"audio\":{\"sample_rate\":\"48000\",\"channel_count\":2}}");
  const std::string both = ConnectionSwitcher::sessionDescriptionJson(session, 3);
  EXPECT_NE(both.find("\"},\"audio\":{"), std::string::npos) << both;
}

// A video switch from A to B takes place at B's first key frame; before it, B
// is dropped and A goes on; A is let go once no slot uses it; the output is one
// stream (sequence, SSRC, payload type, rising timestamps).
TEST_F(SwitcherTest, VideoSwitchesAtTheNewInputsKeyFrame) {
  TestLive a("a", sdpText(kSpropHigh)), b("b", sdpText(kSpropHigh)), snd("snd", sdpText(kSpropHigh));
  a.ready();
  b.ready();
  snd.ready();
  makeSwitcher();
  attachOutput();
  // Nothing passes before the first key frame of any input.
  ASSERT_TRUE(switcher->switchStreams(item("a"), nullptr, -1));
  EXPECT_EQ(switcher->getSwitchPending(), 7u);
  a.video(1000, kSlice);
  EXPECT_TRUE(output->received.empty());
  a.video(4000, kIdr);
  a.video(7000, kSlice);
  ASSERT_NE(switcher->getActiveVideo(), nullptr);
  EXPECT_EQ(switcher->getActiveVideo()->name, "a");
  EXPECT_EQ(output->rtp(true).size(), 2u);
  // Audio of the default stream, then the switcher is ready and says so.
  snd.audio(500);
  ASSERT_NE(switcher->getActiveAudio(), nullptr);
  EXPECT_EQ(switcher->getActiveAudio()->name, "snd");
  EXPECT_TRUE(switcher->isReady());
  EXPECT_EQ(output->changes, 1);
  EXPECT_EQ(output->rtp(false).size(), 1u) << "the master audio reaches the output";
  EXPECT_EQ(switcher->getSessionInfo()->getSdp()->getVideoControl(), "streamid=0");

  // Switch to B: its packets before its key frame are dropped, A goes on.
  ASSERT_TRUE(switcher->switchStreams(item("b"), nullptr, -1));
  EXPECT_EQ(switcher->getPendingVideo()->name, "b");
  b.video(90000, kSlice);
  a.video(10000, kSlice);
  EXPECT_EQ(output->rtp(true).size(), 3u);
  EXPECT_EQ(a.source->getSinkCount(), 1u);
  b.video(93000, kIdr);
  b.video(96000, kSlice);
  a.video(13000, kSlice);  // no longer passed
  EXPECT_EQ(switcher->getActiveVideo()->name, "b");
  EXPECT_EQ(switcher->getPendingVideo(), nullptr);
  EXPECT_EQ(a.source->getSinkCount(), 0u) << "A is detached";
  EXPECT_EQ(a.transport->getListenerCount(), 1u) << "only A's own connection still listens";

  const auto video = output->rtp(true);
  ASSERT_EQ(video.size(), 5u);
  EXPECT_TRUE(video[3]->isKeyframe());
  for (size_t i = 1; i < video.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(video[i]->getSequenceNumber() - video[i - 1]->getSequenceNumber()), 1u);
    EXPECT_EQ(video[i]->getSsrc(), video[0]->getSsrc());
    EXPECT_GT(static_cast<int32_t>(video[i]->getTimestamp() - video[i - 1]->getTimestamp()), 0);
    EXPECT_EQ(video[i]->getPayloadType(), 96u);
  }
  EXPECT_EQ(video[0]->getSsrc(), 0x1a2b3c4du) << "the SSRC the output session announces";
  EXPECT_EQ(video[3]->getTimestamp() - video[2]->getTimestamp(), 3000u)
      << "handled in the same instant, B's key frame goes one frame of A after A's last";
  EXPECT_EQ(video[4]->getTimestamp() - video[3]->getTimestamp(), 3000u) << "B's own spacing is kept";
  EXPECT_EQ(output->rtp(false)[0]->getPayloadType(), 97u);

  // The same live stream again: nothing new is opened.
  ASSERT_TRUE(switcher->switchStreams(item("b"), nullptr, -1));
  EXPECT_EQ(switcher->getPendingVideo(), nullptr);
}

// Each switch here comes a moment after the old camera's last picture, so the
// new one goes a frame after it, ahead of the time it is handled. However
// many switches come, no picture lies further ahead of its handling time than
// the bound and a frame: a player's delay would otherwise grow at each.
TEST_F(SwitcherTest, SwitchesInQuickSuccessionKeepTheOutputWithinAFrameOfItsTime) {
  TestLive a("a", sdpText(kSpropHigh)), b("b", sdpText(kSpropHigh)), snd("snd", sdpText(kSpropHigh));
  for (TestLive* live : {&a, &b, &snd}) live->ready();
  makeSwitcher();
  attachOutput();
  ASSERT_TRUE(switcher->switchStreams(item("a"), nullptr, -1));
  uint32_t at[2] = {1000, 500000};
  a.video(at[0], kIdr);
  a.video(at[0] += 3000, kSlice);
  // Where the output's first video report puts a packet, microseconds.
  const auto placed = [&](const std::shared_ptr<InterleavedMessage>& packet) {
    for (const auto& m : output->received)
      if (m->isVideoRtcp()) return senderReportTime(m->getNtpTime(), m->getTimestamp(), packet->getTimestamp(), 90000);
    return int64_t{-1};
  };
  constexpr int64_t kFrameMicros = 3000 * int64_t{1000000} / 90000;
  std::vector<std::string> ahead;
  for (int i = 0; i < 20; ++i) {
    const int next = (i + 1) % 2;
    TestLive& camera = next ? b : a;
    ASSERT_TRUE(switcher->switchStreams(item(next ? "b" : "a"), nullptr, -1));
    const int64_t handled = nowMicros();
    camera.video(at[next] += 3000, kIdr);
    ASSERT_EQ(switcher->getActiveVideo()->name, next ? "b" : "a");
    const int64_t lead = placed(output->rtp(true).back()) - handled;
    // The test's own instant: a few milliseconds on a busy host.
    if (lead > ConnectionSwitcher::kMaxAheadMicros + kFrameMicros + 10000)
      ahead.push_back("switch " + std::to_string(i) + ": " + std::to_string(lead) + " us");
  }
  EXPECT_TRUE(ahead.empty()) << ::testing::PrintToString(ahead);
  const auto video = output->rtp(true);
  ASSERT_EQ(video.size(), 22u);
  for (size_t i = 1; i < video.size(); ++i)
    EXPECT_GT(static_cast<int32_t>(video[i]->getTimestamp() - video[i - 1]->getTimestamp()), 0) << i;
}

// Inputs that send sender reports keep their sound with their picture across
// switches, however much later a camera's pictures arrive than its sound
// (encoder delay, B-frames) and wherever its clock stands: by the output's
// first reports (all a player has to line the tracks up), each input's
// picture and sound lie as far apart as the input's own reports put them.
// A new picture goes at the time it comes, after the latest one; sound that
// would begin before the old sound ends is dropped up to there.
TEST_F(SwitcherTest, InputsArePlacedWhereTheirSenderReportsPutThem) {
  TestLive a("a", sdpText(kSpropHigh)), b("b", sdpText(kSpropHigh)), c("c", sdpText(kSpropHigh));
  for (TestLive* live : {&a, &b, &c}) live->ready();
  makeSwitcher();
  attachOutput();
  const int64_t t0 = nowMicros();
  const auto video = [](int64_t micros) { return static_cast<uint32_t>(micros * 90000 / 1000000); };
  const auto audio = [](int64_t micros) { return static_cast<uint32_t>(micros * 16000 / 1000000); };
  // Each camera's timestamps begin elsewhere; c's clock is an hour ahead.
  struct Camera {
    TestLive* live;
    uint32_t videoBase, audioBase;
    int64_t clock;
  };
  const Camera cams[] = {{&a, 1000, 5000, t0}, {&b, 700000, 90000, t0}, {&c, 40000, 7000, t0 + 3600000000LL}};
  const auto open = [&](const Camera& cam) {
    ASSERT_TRUE(switcher->switchStreams(item(cam.live->live->getStreamName(), cam.live->live->getStreamName()),
                                        nullptr, -1));
    cam.live->send(rtptest::Source::report(1, cam.videoBase, static_cast<uint64_t>(cam.clock)));
    cam.live->send(rtptest::Source::report(3, cam.audioBase, static_cast<uint64_t>(cam.clock)));
  };
  // Where the output's first reports put its packets, microseconds.
  const auto placed = [&](const std::shared_ptr<InterleavedMessage>& packet) {
    for (const auto& m : output->received) {
      if (m->isRtcp() && (packet->isVideoRtp() ? m->isVideoRtcp() : m->isAudioRtcp()))
        return senderReportTime(m->getNtpTime(), m->getTimestamp(), packet->getTimestamp(),
                                packet->isVideoRtp() ? 90000 : 16000);
    }
    return int64_t{-1};
  };
  constexpr int64_t kTick = 1000000 / 16000;

  // a: sound 20 ms after the picture it belongs with; sound packets of 64 ms.
  open(cams[0]);
  a.video(cams[0].videoBase, kIdr);
  a.video(cams[0].videoBase + video(40000), kSlice);
  a.audio(cams[0].audioBase + audio(20000));
  a.audio(cams[0].audioBase + audio(84000));
  ASSERT_EQ(switcher->getActiveAudio()->name, "a");
  auto pictures = output->rtp(true);
  auto sounds = output->rtp(false);
  ASSERT_EQ(pictures.size(), 2u);
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_NEAR(placed(sounds[0]) - placed(pictures[0]), 20000, kTick);
  EXPECT_NEAR(placed(sounds[1]) - placed(pictures[0]), 84000, kTick);

  // b: its picture after a's latest; its sound 130 ms after its picture.
  open(cams[1]);
  b.video(cams[1].videoBase + video(200000), kIdr);
  b.audio(cams[1].audioBase + audio(330000));
  ASSERT_EQ(switcher->getActiveAudio()->name, "b");
  pictures = output->rtp(true);
  sounds = output->rtp(false);
  ASSERT_EQ(pictures.size(), 3u);
  ASSERT_EQ(sounds.size(), 3u);
  EXPECT_GT(placed(pictures[2]), placed(pictures[1]));
  EXPECT_LT(placed(pictures[2]) - placed(pictures[1]), 1000000);
  EXPECT_NEAR(placed(sounds[2]) - placed(pictures[2]), 130000, kTick);

  // c: its sound from 50 ms after its picture would begin before b's ends
  // (a packet of 64 ms after it): dropped until a packet comes after that.
  open(cams[2]);
  c.video(cams[2].videoBase + video(500000), kIdr);
  for (int64_t ms = 550; ms < 550 + 64 * 6; ms += 64) c.audio(cams[2].audioBase + audio(ms * 1000));
  ASSERT_EQ(switcher->getActiveAudio()->name, "c");
  pictures = output->rtp(true);
  sounds = output->rtp(false);
  ASSERT_EQ(pictures.size(), 4u);
  ASSERT_GE(sounds.size(), 4u);
  const size_t dropped = 6 - (sounds.size() - 3);
  EXPECT_GT(dropped, 0u);
  EXPECT_GE(placed(sounds[3]) - placed(sounds[2]), 64000 - kTick);
  EXPECT_LT(placed(sounds[3]) - placed(sounds[2]), 128000);
  EXPECT_NEAR(placed(sounds[3]) - placed(pictures[3]), 50000 + 64000 * static_cast<int64_t>(dropped), kTick);
  for (const auto* list : {&pictures, &sounds})
    for (size_t i = 1; i < list->size(); ++i)
      EXPECT_GT(static_cast<int32_t>((*list)[i]->getTimestamp() - (*list)[i - 1]->getTimestamp()), 0);
}

// A pending input that is not ready holds every packet back; a refused audio
// half leaves the acceptable video half unused.
TEST_F(SwitcherTest, RefusalsChangeNoSlot) {
  TestLive a("a", sdpText(kSpropHigh)), snd("snd", sdpText(kSpropHigh)), other("other", sdpText(kSpropOther)),
      loud("loud", sdpText(kSpropHigh, 48000)), mute("mute", sdpText(kSpropHigh, 16000, false)),
      late("late", sdpText(kSpropHigh));
  a.ready();
  snd.ready();
  other.ready();
  loud.ready();
  mute.ready();
  makeSwitcher();
  attachOutput();
  ASSERT_TRUE(switcher->switchStreams(item("a"), nullptr, -1));
  a.video(3000, kIdr);
  snd.audio(100);
  ASSERT_TRUE(switcher->isReady());

  struct Case {
    const char* name;
    SwitcherStreamItem request;
  };
  const Case cases[] = {
      {"missing stream", item("nope")},
      {"not ready", item("late")},
      {"other picture size", item("other")},
      {"acceptable video, other sample rate", item("a2", "loud")},
      {"acceptable video, audio without audio", item("a2", "mute")},
      {"missing audio", item("a2", "nope")},
  };
  TestLive a2("a2", sdpText(kSpropHigh));
  a2.ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(switcher->switchStreams(c.request, nullptr, -1));
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getActiveVideo()->name, "a");
    EXPECT_EQ(switcher->getActiveAudio()->name, "snd");
    EXPECT_EQ(a2.source->getSinkCount(), 0u);
  }
  EXPECT_NE(log().find("Switcher - video stream switch: stream \"late\" is not ready yet"), std::string::npos);
  EXPECT_NE(log().find("Switcher - audio stream switch: stream \"mute\" doesn't contain audio"), std::string::npos);

  // A secondary audio that cannot be opened refuses the request; cleared, the
  // next request drops the secondary slot at the next audio packet.
  switcher->setSecondaryAudio(std::make_shared<SwitcherStream>(SwitcherStream{"nope", SwitcherStream::Live}), 0.5f,
                              1.0f);
  EXPECT_FALSE(switcher->switchStreams(item("a2"), nullptr, -1));
  EXPECT_EQ(switcher->getPendingVideo(), nullptr);
  TestLive second("second", sdpText(kSpropHigh));
  second.ready();
  switcher->setSecondaryAudio(std::make_shared<SwitcherStream>(SwitcherStream{"second", SwitcherStream::Live}), 0.5f,
                              1.0f);
  ASSERT_TRUE(switcher->switchStreams(item(""), nullptr, -1));
  ASSERT_NE(switcher->getPendingSecondaryAudio(), nullptr);
  second.audio(100);
  EXPECT_EQ(switcher->getActiveSecondaryAudio()->name, "second");
  switcher->setSecondaryAudio(nullptr, 1.0f, 1.0f);
  ASSERT_TRUE(switcher->switchStreams(item(""), nullptr, -1));
  snd.audio(900);
  EXPECT_EQ(switcher->getActiveSecondaryAudio(), nullptr);
  EXPECT_EQ(second.source->getSinkCount(), 0u);

  // A pending input that stops being ready holds everything back.
  ASSERT_TRUE(switcher->switchStreams(item("a2"), nullptr, -1));
  const size_t before = output->received.size();
  getServerContext().liveConnections.erase("a2");
  a.video(6000, kSlice);
  snd.audio(1000);
  EXPECT_EQ(output->received.size(), before);
}

// A stop of a stream the switcher uses removes it on the next loop turn; a
// stop of one it has left does not; two close requests make one removal.
TEST_F(SwitcherTest, RemovalOnlyByInputsInUse) {
  TestLive a("a", sdpText(kSpropHigh)), b("b", sdpText(kSpropHigh)), snd("snd", sdpText(kSpropHigh));
  a.ready();
  b.ready();
  snd.ready();
  makeSwitcher();
  ASSERT_TRUE(switcher->switchStreams(item("a"), nullptr, -1));
  a.video(3000, kIdr);
  snd.audio(100);
  ASSERT_TRUE(switcher->switchStreams(item("b"), nullptr, -1));
  b.video(3000, kIdr);
  ASSERT_EQ(switcher->getActiveVideo()->name, "b");

  // A's transport ends after the switch: the switcher is no longer its listener,
  // and a late report of it is ignored too.
  a.transport->notifyListeners(EventCode::StreamEnded, "rtspClient - stream end notification received");
  switcher->onEvent(a.transport->getId(), EventCode::StreamEnded, "late", nullptr);
  runPast(1ms);  // a removal goes by a timer of no delay: one armed by these has fired
  EXPECT_EQ(getServerContext().switcherConnections.count("sw"), 1u);

  // Outputs of other kinds closing change nothing.
  auto socket = std::make_shared<TestOutput>(CommunicatorKind::WsServerConnection);
  switcher->onEvent(socket->getId(), EventCode::ConnectionClosed, "gone", nullptr);

  std::weak_ptr<ConnectionSwitcher> weak = switcher;
  switcher->closeSwitcher();
  switcher->closeSwitcher();
  EXPECT_TRUE(switcher->closePending());
  switcher.reset();
  EXPECT_FALSE(weak.expired()) << "removal waits for the loop";
  runUntil([&] { return weak.expired(); }, 2s);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(getServerContext().switcherConnections.count("sw"), 0u);

  // The stop of an input in use.
  makeSwitcher();
  ASSERT_TRUE(switcher->switchStreams(item("b"), nullptr, -1));
  weak = switcher;
  switcher.reset();
  b.transport->notifyListeners(EventCode::StreamEnded, "rtspClient - stream end notification received");
  runUntil([&] { return weak.expired(); }, 2s);
  EXPECT_TRUE(weak.expired());
}

// The times the sender reports of one medium give, as a player re-basing its
// clock on each report sees them: a report whose target (the handling time,
// or the input's own report time) is late, or on time after a late one,
// moves the mapping by at most a few milliseconds, well under a frame, so
// decode times never step back; clock drift is followed; a jump of a second
// or more sets the mapping anew.
TEST(SenderReportClockTest, LateTargetsNeverStepThePlayersClockBack) {
  constexpr int64_t kStart = 1700000000000000;  // microseconds since 1970
  constexpr uint32_t kRate = 16000;
  constexpr int64_t kSlew = SenderReportClock::kSlewMicros;
  struct Report {
    int64_t mediaMicros;    // the packet's place on the output's time line
    int64_t targetLate;     // how far after that its target lies
    int64_t expectedShift;  // report time minus the packet's place
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"on time", {{0, 0, 0}, {5000000, 0, 0}, {10000000, 0, 0}}},
      // A stall of 84 ms at one report, then on time again.
      {"one late report", {{0, 0, 0}, {5000000, 84000, kSlew}, {10000000, 0, 0}}},
      // The first report late: later ones pull the mapping back a step at a time.
      {"late start", {{0, 84000, 84000}, {5000000, 0, 84000 - kSlew}, {10000000, 0, 84000 - 2 * kSlew}}},
      // The input's clock runs 2 ms slow per 5 s: followed within one report.
      {"drift", {{0, 0, 0}, {5000000, 2000, 2000}, {10000000, 4000, 4000}, {15000000, 6000, 6000}}},
      // The timestamps jump a minute ahead: the target is taken as it is.
      {"jump", {{0, 0, 0}, {5000000, -60000000, -60000000}, {10000000, -60000000, -60000000}}},
  };
  const auto timestamp = [](int64_t micros) { return 123456789u + static_cast<uint32_t>(micros * kRate / 1000000); };
  for (const Case& c : cases) {
    SenderReportClock clock;
    for (const Report& r : c.reports) {
      const int64_t place = kStart + r.mediaMicros;
      EXPECT_EQ(clock.follow(timestamp(r.mediaMicros), kRate, place + r.targetLate) - place, r.expectedShift)
          << c.name << " at " << r.mediaMicros;
    }
  }
  // The mapping both ways, across the wrap of the timestamps past 2^32.
  SenderReportClock wrap;
  EXPECT_FALSE(wrap.timeOf(0, 90000));
  EXPECT_EQ(wrap.set(0xFFFFF000u, kStart), kStart);
  EXPECT_EQ(wrap.timeOf(0xFFFFF000u + 90000u, 90000), kStart + 1000000);
  EXPECT_EQ(wrap.timestampAt(kStart + 1000000, 90000), 0xFFFFF000u + 90000u);
  EXPECT_EQ(wrap.timestampAt(kStart - 1000000, 90000), 0xFFFFF000u - 90000u);
  EXPECT_EQ(wrap.follow(0xFFFFF000u + 450000u, 90000, kStart + 5000000 + 30000), kStart + 5000000 + kSlew);
}

// Outputs: attached on code 5 with the last sender reports; the watchdog
// removes a switcher whose inputs send nothing.
TEST_F(SwitcherTest, OutputsAndWatchdog) {
  TestLive a("a", sdpText(kSpropHigh)), snd("snd", sdpText(kSpropHigh));
  a.ready();
  snd.ready();
  makeSwitcher();
  ASSERT_TRUE(switcher->switchStreams(item("a"), nullptr, -1));
  a.video(3000, kIdr);
  snd.audio(100);
  attachOutput();
  ASSERT_EQ(output->received.size(), 2u);
  EXPECT_TRUE(output->received[0]->isRtcp());
  EXPECT_EQ(output->received[0]->getChannel(), 1u);
  EXPECT_EQ(output->received[1]->getChannel(), 3u);
  EXPECT_TRUE(output->isOutputAttached());
  output->notifyListeners(EventCode::ConnectionClosed, "closed");
  EXPECT_TRUE(switcher->getClients().empty());

  switcher->startWatchdog();
  std::weak_ptr<ConnectionSwitcher> weak = switcher;
  switcher.reset();
  // Media keeps it; silence ends it after the next tick past 4 whole seconds.
  const auto end = std::chrono::steady_clock::now() + 6s;
  uint32_t ts = 6000;
  while (std::chrono::steady_clock::now() < end) {
    a.video(ts, kSlice);
    snd.audio(ts);
    ts += 3000;
    runFor(100ms);
  }
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(runUntil([&] { return weak.expired(); }, 12s));
  EXPECT_NE(log().find("Switcher - no video data received for 5s."), std::string::npos);
}

// Playlists drive the switcher through its own requests: a time-out or the
// end of the active video moves to the next item, an automation item keeps
// the video and opens its slot, and automation requests fill only that slot.
// A recording input whose description announces audio that its file does not
// carry: the switcher's playback of it reads ahead only as far as its video
// reaches, not the whole file at once.
TEST_F(SwitcherTest, RecordingInputReadsAheadOnlyAsFarAsItsPacketsReach) {
  tvtest::TempDir dir{"tv-sw-rec"};
  std::string& prefix = getServerContext().recordings_prefix;
  const std::string saved = prefix;
  prefix = dir.path;
  std::vector<recording_cases::Packet> packets;
  for (int f = 0; f < 60 * 25; ++f) {
    const bool key = f % 25 == 0;
    packets.push_back({recording_cases::frame(0, 1 + 3600 * f, static_cast<uint16_t>(f), key ? kIdr : kSlice), key,
                       static_cast<uint64_t>(f) * 40000});
  }
  std::ofstream(dir.file("silent.rec"), std::ios::binary)
      << recording_cases::build(4, 0, 1700000000000000ull, 0, 2, sdpText(kSpropHigh), packets, true).bytes;

  makeSwitcher();
  SwitcherStreamItem recording = item("silent.rec");
  recording.video.type = SwitcherStream::Recording;
  recording.audio = recording.video;  // one input for both halves: its audio never comes
  ASSERT_TRUE(switcher->switchStreams(recording, nullptr, -1));
  int64_t furthest = 0;
  const auto input = [&] { return switcher->getPendingVideo() ? switcher->getPendingVideo() : switcher->getActiveVideo(); };
  runUntil(
      [&] {
        const auto info = input();
        const OutputStream* output = info && info->publisher ? info->publisher->outputStream() : nullptr;
        if (output && output->queuedAhead() != 0) {
          const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
          furthest = std::max(furthest, output->queuedAhead() - now);
        }
        return false;
      },
      1500ms);
  EXPECT_GT(furthest, 0);
  EXPECT_LT(furthest, OutputStream::kMaxLeadMicros + 2000000);
  prefix = saved;
}

TEST_F(SwitcherTest, PlaylistItemsAndAutomationRequests) {
  TestLive a("a", sdpText(kSpropHigh)), b("b", sdpText(kSpropHigh)), snd("snd", sdpText(kSpropHigh));
  a.ready();
  b.ready();
  snd.ready();
  makeSwitcher();
  attachOutput();
  auto playlist = std::make_shared<SwitcherPlaylist>();
  playlist->name = "p";
  playlist->playType = SwitcherPlaylist::PlayAllLoop;
  playlist->items = {item("a"), item("b"), item("")};
  playlist->items[0].timeout = 1;  // microseconds: over at the next packet of the active video
  playlist->items[2].video = {"news", SwitcherStream::Automation};
  playlist->items[2].repeat = 0;
  switcher->playlistSwitch(playlist);
  ASSERT_EQ(switcher->playlists().currentPlaylist(), playlist);
  EXPECT_TRUE(switcher->playlistQueue().empty());
  EXPECT_EQ(switcher->getPendingVideo()->name, "a");

  a.video(4000, kIdr);
  snd.audio(500);
  EXPECT_EQ(switcher->getActiveVideo()->name, "a");
  std::this_thread::sleep_for(2ms);
  a.video(7000, kSlice);  // the time-out
  ASSERT_NE(switcher->getPendingVideo(), nullptr);
  EXPECT_EQ(switcher->getPendingVideo()->name, "b");
  b.video(93000, kIdr);
  EXPECT_EQ(switcher->getActiveVideo()->name, "b");
  EXPECT_EQ(switcher->playlists().playPosition(), 1);

  // Packets of an input that is not the active video end nothing.
  InterleavedMessageContainer end;
  end.attributes.endOfStream = true;
  a.source->sendMessageToSinks(end);
  EXPECT_EQ(switcher->playlists().playPosition(), 1);
  // The end of the active video: the automation item, which opens nothing.
  b.source->sendMessageToSinks(end);
  EXPECT_EQ(switcher->playlists().playPosition(), 2);
  EXPECT_EQ(switcher->getActiveVideo()->name, "b");
  EXPECT_EQ(switcher->getPendingVideo(), nullptr);

  switcher->automationSwitchStream("weather", item("a"));  // not the slot of this item
  EXPECT_EQ(switcher->getPendingVideo(), nullptr);
  switcher->automationSwitchStream("news", item("a"));
  ASSERT_NE(switcher->getPendingVideo(), nullptr);
  EXPECT_EQ(switcher->getPendingVideo()->name, "a");
  a.video(10000, kIdr);
  EXPECT_EQ(switcher->getActiveVideo()->name, "a");
  EXPECT_EQ(switcher->playlists().playPosition(), 2) << "an automation request is no item end";
}

}  // namespace
