// Pulling a real RTSP source (GStreamer's RTSP server on loopback, H.264 and
// AAC) through the TCP client, the RTSP client, the key-frame buffer and the
// live stream connection, with notifications to a real WebSocket endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pullFixture.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"

using namespace std::chrono_literals;
using namespace pulltest;

namespace {

class PullTest : public ::testing::Test {
 protected:
  void TearDown() override { getServerContext().liveConnections.clear(); }

  bool playing(const PulledStream& s, size_t video = 25, size_t audio = 5) {
    return s.sink->count(InterleavedMessage::MediaVideo) >= video &&
           s.sink->count(InterleavedMessage::MediaAudio) >= audio && s.sink->keyframes() >= 1;
  }
  std::shared_ptr<ConnectionLive> registered(const std::string& name) {
    auto& registry = getServerContext().liveConnections;
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
  }

  Loop loop_;
};

struct AuthCase {
  const char* mode;
  const char* scheme;  // of the Authorization line after the challenge; "" for none
};

class PullAuthTest : public PullTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(PullAuthTest, PullsAndAuthenticatesOnlyAfterTheChallenge) {
  const AuthCase c = GetParam();
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py"), "--auth", c.mode});
  const std::string port = source.waitLine("PORT ", 20s);
  ASSERT_FALSE(port.empty());
  Notifications notifications;
  auto s = addPulledStream("cam", sourceUrl(port, "viewer:secret@"), false);
  ASSERT_TRUE(loop_.runUntil([&] { return playing(s); }, 20s));
  EXPECT_TRUE(s.live->isReady());
  EXPECT_EQ(s.log->count(EventCode::Warning) + s.log->count(EventCode::Error), 0u);

  // Requests: no credentials before the server asked, never in a request line.
  ASSERT_GE(s.tap->requests.size(), 5u);
  EXPECT_EQ(s.tap->requests[0].find("Authorization"), std::string::npos);
  bool authorized = false;
  for (const std::string& r : s.tap->requests) {
    EXPECT_EQ(r.substr(0, r.find("\r\n")).find("secret"), std::string::npos) << r;
    EXPECT_EQ(r.substr(0, r.find("\r\n")).find("viewer"), std::string::npos) << r;
    if (r.find(std::string("Authorization: ") + c.scheme) != std::string::npos) authorized = true;
  }
  EXPECT_EQ(authorized, std::string(c.scheme) != "");
  EXPECT_EQ(s.tap->count("SETUP"), 2u);
  EXPECT_EQ(s.tap->count("PLAY"), 1u);

  // The stream's description and its announcement.
  Sdp* sdp = s.live->getSessionInfo()->getSdp();
  ASSERT_NE(sdp, nullptr);
  EXPECT_TRUE(sdp->hasChannel(1));
  EXPECT_TRUE(sdp->hasChannel(2));
  ASSERT_TRUE(loop_.runUntil([&] { return !notifications.messages("InStreamStart").empty(); }, 10s));
  const std::string start = notifications.messages("InStreamStart")[0];
  EXPECT_NE(start.find("\"data\": {\"stream_name\":\"cam\", \"stream_list\":[{\"type\":\"video\","
                       "\"width\":320,\"height\":240,\"sample_rate\":90000,\"h264_profile\":\"baseline\""),
            std::string::npos)
      << start;
  EXPECT_NE(start.find("{\"type\":\"audio\",\"sample_rate\":16000,\"channel_count\":1}]}"),
            std::string::npos)
      << start;
  const StreamStatistics stats = s.client->getStatistics();
  EXPECT_GE(stats.video_frame_count, 25u);
  EXPECT_GE(stats.keyframe_count, 1u);
  EXPECT_EQ(stats.restart_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Auth, PullAuthTest,
                         ::testing::Values(AuthCase{"none", ""}, AuthCase{"basic", "Basic"},
                                           AuthCase{"digest", "Digest"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_F(PullTest, WrongPasswordEndsTheStreamWithTheRefusal) {
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py"), "--auth", "digest"});
  const std::string port = source.waitLine("PORT ", 20s);
  Notifications notifications;
  auto s = addPulledStream("cam", sourceUrl(port, "viewer:wrong@"), false);
  std::weak_ptr<ConnectionLive> weak = s.live;
  s.live.reset();
  ASSERT_TRUE(loop_.runUntil([&] { return s.log->count(EventCode::StreamEnded) > 0; }, 20s));
  EXPECT_EQ(s.log->events.back().status, 401);
  // Answered once, then given up; the stream without keep alive is gone.
  EXPECT_EQ(registered("cam"), nullptr);
  EXPECT_TRUE(weak.expired());
  loop_.runFor(300ms);
  EXPECT_TRUE(notifications.messages("InStreamStop").empty());  // it never became ready
}

TEST_F(PullTest, RtpTimestampWrapKeepsTimesRunning) {
  // The video timestamps start 1.5 s (at 90 kHz) before they wrap.
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py"), "--ts-offset",
               std::to_string(4294967295u - 135000u)});
  const std::string port = source.waitLine("PORT ", 20s);
  auto s = addPulledStream("cam", sourceUrl(port), false);
  bool wrapped = false;
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        bool high = false, low = false;
        for (const auto& p : s.sink->packets) {
          if (p.mediaType != 1 || !p.rtp) continue;
          high |= p.rtpTimestamp > 0xF0000000u;
          low |= p.rtpTimestamp < 0x10000000u;
        }
        wrapped = high && low;
        return wrapped && s.sink->count(1) > 150;
      },
      30s));
  EXPECT_EQ(s.log->count(EventCode::Error), 0u);
  // Message times of the video never run backwards across the wrap.
  uint64_t last = 0, first = 0;
  for (const auto& p : s.sink->packets) {
    if (p.mediaType != 1 || !p.rtp) continue;
    if (!first) first = p.time;
    EXPECT_GE(p.time, last);
    last = p.time;
  }
  EXPECT_GT(last - first, 2000000u);
  EXPECT_LT(last - first, 30000000u);
}

// The packets of one medium in arrival order.
std::vector<Packet> rtpOf(const PulledStream& s, uint32_t mediaType) {
  std::vector<Packet> out;
  for (const auto& p : s.sink->packets)
    if (p.mediaType == mediaType && p.rtp) out.push_back(p);
  return out;
}

// How often the medium's RTP timestamps ran backwards.
size_t stepsBack(const PulledStream& s, uint32_t mediaType) {
  size_t steps = 0;
  const auto packets = rtpOf(s, mediaType);
  for (size_t i = 1; i < packets.size(); ++i)
    steps += static_cast<int32_t>(packets[i].rtpTimestamp - packets[i - 1].rtpTimestamp) < 0;
  return steps;
}

// Two pulls of one source that shares its media among viewers: the second
// PLAY must not make the source seek, which would step the first pull's
// timestamps back.
TEST_F(PullTest, TwoPullsOfASharedSourceLeaveEachOtherAlone) {
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source.waitLine("PORT ", 20s);
  ASSERT_FALSE(port.empty());
  auto first = addPulledStream("cam1", sourceUrl(port), true);
  ASSERT_TRUE(loop_.runUntil([&] { return playing(first); }, 20s));
  auto second = addPulledStream("cam2", sourceUrl(port), true);
  ASSERT_TRUE(loop_.runUntil([&] { return playing(second); }, 20s));
  // Well past the second PLAY on the first pull.
  const size_t before = first.sink->count(InterleavedMessage::MediaVideo);
  ASSERT_TRUE(loop_.runUntil([&] { return first.sink->count(InterleavedMessage::MediaVideo) > before + 75; }, 20s));
  for (const PulledStream* s : {&first, &second}) {
    EXPECT_EQ(s->tap->count("PLAY"), 1u);
    for (const std::string& r : s->tap->requests) EXPECT_EQ(r.find("Range:"), std::string::npos) << r;
    EXPECT_EQ(s->log->count(EventCode::Error), 0u) << (s->log->events.empty() ? "" : s->log->events.back().text);
    EXPECT_EQ(s->client->getStatistics().restart_count, 0u);
    EXPECT_EQ(stepsBack(*s, InterleavedMessage::MediaVideo), 0u);
    EXPECT_EQ(stepsBack(*s, InterleavedMessage::MediaAudio), 0u);
  }
  EXPECT_EQ(registered("cam1"), first.live);
  EXPECT_EQ(registered("cam2"), second.live);
}

// A source whose timestamps step back (here it seeks its media to the start)
// goes on being pulled: times keep running forwards on both tracks.
TEST_F(PullTest, SourceSteppingBackKeepsThePullAndItsTimesRunning) {
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source.waitLine("PORT ", 20s);
  ASSERT_FALSE(port.empty());
  auto s = addPulledStream("cam", sourceUrl(port), false);
  ASSERT_TRUE(loop_.runUntil([&] { return playing(s, 100, 20); }, 20s));
  source.send("seek");
  ASSERT_TRUE(loop_.runUntil([&] { return source.count("SEEKED") > 0; }, 10s));
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        return stepsBack(s, InterleavedMessage::MediaVideo) > 0 && stepsBack(s, InterleavedMessage::MediaAudio) > 0;
      },
      20s))
      << "the source did not step back";
  const size_t atStep = s.sink->count(InterleavedMessage::MediaVideo);
  ASSERT_TRUE(loop_.runUntil([&] { return s.sink->count(InterleavedMessage::MediaVideo) > atStep + 75; }, 20s))
      << (s.log->events.empty() ? "" : s.log->events.back().text);
  EXPECT_EQ(s.log->count(EventCode::Error), 0u);
  EXPECT_EQ(registered("cam"), s.live);
  EXPECT_FALSE(s.client->isStopped());
  for (uint32_t media : {InterleavedMessage::MediaVideo, InterleavedMessage::MediaAudio}) {
    SCOPED_TRACE(media);
    const auto packets = rtpOf(s, media);
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].time, packets[i - 1].time) << i;
    // Across the step the times advance by about a frame, not by the step.
    EXPECT_LT(packets.back().time - packets.front().time, 60000000u);
  }
}

TEST_F(PullTest, LateJoinerGetsTheVideoSinceTheLastKeyFrame) {
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source.waitLine("PORT ", 20s);
  auto s = addPulledStream("cam", sourceUrl(port), false);
  ASSERT_TRUE(loop_.runUntil([&] { return s.sink->keyframes() >= 1 && s.sink->count(1) >= 60; }, 20s));
  // Join between two key frames (one per second at 25 frames per second).
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        for (auto it = s.sink->packets.rbegin(); it != s.sink->packets.rend(); ++it)
          if (it->mediaType == 1 && it->rtp) return !it->keyframe && s.buffer->getBuffer().getFrameCount(0) >= 5;
        return false;
      },
      10s));
  auto late = std::make_shared<MediaSink>();
  s.buffer->addSink(late);
  // The replay arrives within the call, starting with the key frame.
  ASSERT_GE(late->count(1), 5u);
  const Packet* firstVideo = nullptr;
  for (const auto& p : late->packets)
    if (p.mediaType == 1 && p.rtp) {
      firstVideo = &p;
      break;
    }
  ASSERT_NE(firstVideo, nullptr);
  EXPECT_TRUE(firstVideo->keyframe);
  const size_t replayed = late->count(1);
  ASSERT_TRUE(loop_.runUntil([&] { return late->count(1) > replayed + 10; }, 10s));
}

TEST_F(PullTest, EndOfStreamRestartsOnceAfterTheDelay) {
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source.waitLine("PORT ", 20s);
  Notifications notifications;
  auto s = addPulledStream("cam", sourceUrl(port), true);
  std::weak_ptr<ConnectionLive> first = s.live;
  ASSERT_TRUE(loop_.runUntil([&] { return playing(s); }, 20s));
  s.live.reset();
  source.send("eos");
  ASSERT_TRUE(loop_.runUntil([&] { return s.log->count(EventCode::StreamEnded) > 0; }, 20s));
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(s.log->events.back().text, "rtspClient - stream end notification received");
  ASSERT_TRUE(first.lock());
  EXPECT_TRUE(first.lock()->restartPending());
  // Replaced by a fresh copy after 5 s, which plays again.
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        auto now = registered("cam");
        return now && now != first.lock() && now->isReady();
      },
      30s));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 4500ms);
  EXPECT_TRUE(first.expired());
  auto current = registered("cam");
  EXPECT_EQ(getServerContext().liveConnections.size(), 1u);
  auto client = std::dynamic_pointer_cast<RtspClient>(current->getSourceNode());
  ASSERT_TRUE(client);
  ASSERT_TRUE(loop_.runUntil([&] { return client->getStatistics().video_frame_count > 25; }, 20s));
  EXPECT_EQ(client->getStatistics().restart_count, 1u);
  ASSERT_TRUE(loop_.runUntil([&] { return notifications.messages("InStreamStart").size() == 2; }, 10s));
  EXPECT_EQ(notifications.messages("InStreamStop").size(), 1u);
}

TEST_F(PullTest, KilledSourceRestartsWhenItIsBack) {
  auto source = std::make_unique<Peer>(
      std::vector<std::string>{"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source->waitLine("PORT ", 20s);
  auto s = addPulledStream("cam", sourceUrl(port), true);
  std::weak_ptr<ConnectionLive> first = s.live;
  ASSERT_TRUE(loop_.runUntil([&] { return playing(s); }, 20s));
  s.live.reset();
  source->stop(SIGKILL);  // the source dies at once
  ASSERT_TRUE(loop_.runUntil([&] { return s.log->count(EventCode::StreamEnded) > 0; }, 20s));
  EXPECT_EQ(s.log->events.back().text, "tcpClient - EOF");
  // The source comes back on the same port before the restart is due.
  source = std::make_unique<Peer>(std::vector<std::string>{
      "/usr/bin/python3", scriptPath("rtspSource.py"), "--port", port});
  ASSERT_EQ(source->waitLine("PORT ", 20s), port);
  ASSERT_TRUE(loop_.runUntil(
      [&] {
        auto now = registered("cam");
        return now && now != first.lock() && now->isReady();
      },
      30s));
  EXPECT_EQ(getServerContext().liveConnections.size(), 1u);
  EXPECT_EQ(source->count("REQUEST OPTIONS"), 1u);
  auto client = std::dynamic_pointer_cast<RtspClient>(registered("cam")->getSourceNode());
  ASSERT_TRUE(loop_.runUntil([&] { return client->getStatistics().video_frame_count > 25; }, 20s));
  EXPECT_EQ(client->getStatistics().restart_count, 1u);
}

}  // namespace
