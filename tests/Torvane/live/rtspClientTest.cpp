// The RTSP client against a scripted transport: the requests it writes, how
// it answers replies and challenges, what it passes down and reports.

#include "rtsp/rtspClient.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../communication/rtpPackets.h"
#include "../communication/testNodes.h"
#include "../tcp/loopFixture.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"

namespace {

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=4d001e;sprop-parameter-sets=Z00AHpWoKA9k,aO48gA==\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:stream=1\r\n";

std::string videoOnly(const std::string& control) {
  return "v=0\r\ns=S\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1\r\na=control:" + control + "\r\n";
}

std::string reply(int status, const std::string& headers, const std::string& body = "") {
  std::string text = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
                     "\r\nCSeq: 1\r\n" + headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string firstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

class RtspClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    getServerContext().eventBase = base_;
  }
  void TearDown() override {
    transport_.reset();
    client_.reset();
    getServerContext().eventBase = nullptr;
    event_base_free(base_);
  }

  void make(const std::string& url, const std::string& user = "", const std::string& password = "",
            const std::string& tracks = "av", uint64_t rangeStart = 0, uint64_t rangeEnd = 0) {
    session_ = std::make_shared<RtspSessionInfo>();
    client_ = std::make_shared<RtspClient>(url, rangeStart, rangeEnd, user, password, tracks,
                                           rangeStart || rangeEnd ? 0 : 1, session_);
    transport_ = std::make_shared<RecordingNode>(CommunicatorKind::TcpClient);
    sink_ = std::make_shared<RecordingNode>();
    listener_ = std::make_shared<RecordingListener>();
    client_->setSource(transport_);
    transport_->addSink(client_);
    client_->addSink(sink_);
    client_->addListener(listener_);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : transport_->received)
      if (r.what == "back" && !r.payload.empty()) out.push_back(r.payload);
    return out;
  }
  std::string lastRequest() const { return requests().empty() ? "" : requests().back(); }
  void feed(const std::string& bytes) { transport_->sendDataToSinks(DataMessage(bytes)); }
  void feed(const std::vector<uint8_t>& bytes) {
    feed(std::string(bytes.begin(), bytes.end()));
  }
  std::vector<SeenEvent> events(uint32_t code) const {
    std::vector<SeenEvent> out;
    for (const auto& e : listener_->events)
      if (e.event == code) out.push_back(e);
    return out;
  }
  // OPTIONS, DESCRIBE, SETUP video, SETUP audio answered with 200.
  void handshake(const std::string& sdp = kSdp) {
    client_->play();
    feed(reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER\r\n"));
    feed(reply(200, "Content-Base: rtsp://127.0.0.1:8554/live/\r\nContent-Type: application/sdp\r\n", sdp));
    feed(reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D\r\nSession: abc123;timeout=60\r\n"));
    if (session_->getSdp() && session_->getSdp()->hasChannel(2))
      feed(reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=00AA\r\nSession: abc123\r\n"));
  }

  event_base* base_ = nullptr;
  std::shared_ptr<RtspSessionInfo> session_;
  std::shared_ptr<RtspClient> client_;
  std::shared_ptr<RecordingNode> transport_;
  std::shared_ptr<RecordingNode> sink_;
  std::shared_ptr<RecordingListener> listener_;
};

TEST_F(RtspClientTest, HandshakeRequestsAreExact) {
  make("rtsp://cam.example:8554/live");
  handshake();
  const auto r = requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0],
            "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n"
            "User-Agent: Kestrova Media Server\r\n\r\n");
  EXPECT_EQ(r[1],
            "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n"
            "User-Agent: Kestrova Media Server\r\nBlocksize: 65535\r\n\r\n");
  EXPECT_EQ(r[2],
            "SETUP rtsp://127.0.0.1:8554/live/stream=0 RTSP/1.0\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nCSeq: 3\r\n"
            "User-Agent: Kestrova Media Server\r\nBlocksize: 65535\r\n\r\n");
  EXPECT_EQ(r[3],
            "SETUP rtsp://127.0.0.1:8554/live/stream=1 RTSP/1.0\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nCSeq: 4\r\n"
            "User-Agent: Kestrova Media Server\r\nSession: abc123\r\nBlocksize: 65535\r\n\r\n");
  // A live source is not asked to seek: no Range.
  EXPECT_EQ(r[4],
            "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 5\r\n"
            "User-Agent: Kestrova Media Server\r\nSession: abc123\r\nBlocksize: 65535\r\n\r\n");
  EXPECT_EQ(session_->getSessionId(), "abc123");
  EXPECT_EQ(session_->getVideoSsrc(), "1a2b3c4d");
  EXPECT_EQ(session_->getAudioSsrc(), "00aa");
  // Ready once, after the last SETUP, before PLAY went out.
  ASSERT_EQ(events(EventCode::StreamReady).size(), 1u);
  EXPECT_TRUE(client_->hasKeepAliveTimer());
  EXPECT_EQ(session_->getSdp()->getControl(1), "stream=0");
}

// A part of a stored clip is asked for with its range; the restart copy asks again.
TEST_F(RtspClientTest, StoredClipPlayCarriesItsRange) {
  struct Case {
    uint64_t start, end;
    const char* range;
  };
  for (const Case& c : {Case{10500000, 20000000, "Range: npt=10.500-20.000\r\n"},
                        Case{0, 2500000, "Range: npt=0.000-2.500\r\n"},
                        Case{5000000, 0, "Range: npt=5.000-\r\n"}}) {
    SCOPED_TRACE(c.range);
    make("rtsp://cam/clip", "", "", "av", c.start, c.end);
    handshake();
    ASSERT_EQ(firstLine(lastRequest()), "PLAY rtsp://127.0.0.1/clip RTSP/1.0");
    EXPECT_EQ(lastRequest().find("\r\n", 0) + 2, lastRequest().find(c.range)) << lastRequest();
  }
}

TEST_F(RtspClientTest, TransportAnsweringInsideTheSendIsHandled) {
  make("rtsp://cam/live");
  // Each request is answered before sendToSource returns, with a media frame
  // right behind the PLAY reply.
  transport_->hook = [this] {
    const Received& last = transport_->received.back();
    if (last.what != "back") return;
    const std::string method = last.payload.substr(0, last.payload.find(' '));
    std::string answer;
    if (method == "OPTIONS") answer = reply(200, "");
    if (method == "DESCRIBE") answer = reply(200, "Content-Base: rtsp://cam/live/\r\n", kSdp);
    if (method == "SETUP") answer = reply(200, "Session: s9\r\n");
    if (method == "PLAY") {
      auto frame = rtptest::frameBytes(0, 1000, 1, true, rtptest::kIdr, 96);
      answer = reply(200, "") + std::string(frame.begin(), frame.end());
    }
    if (!answer.empty()) transport_->sendDataToSinks(DataMessage(answer));
  };
  client_->play();
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_EQ(firstLine(requests().back()), "PLAY rtsp://127.0.0.1/live RTSP/1.0");
  EXPECT_EQ(sink_->containers.size(), 1u);
  EXPECT_EQ(listener_->events.size(), 1u);  // StreamReady only
}

TEST_F(RtspClientTest, ControlsResolveAgainstTheBase) {
  struct Case {
    const char* base;
    const char* control;
    const char* expected;
  } cases[] = {
      {"rtsp://h:8554/live/", "trackID=1", "rtsp://h:8554/live/trackID=1"},
      {"rtsp://h:8554/live", "trackID=1", "rtsp://h:8554/live/trackID=1"},
      {"rtsp://h/live/", "/other/track", "rtsp://h/other/track"},
      {"rtsp://h/live/", "*", "rtsp://h/live"},
      {"rtsp://u:pw@h/live/", "trackID=2", "rtsp://h/live/trackID=2"},
      {"rtsp://h/live/", "rtsp://u:pw@x:554/abs/trackID=1", "rtsp://x:554/abs/trackID=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RtspClient::resolveControl(c.base, c.control), c.expected) << c.base << " + " << c.control;
}

TEST_F(RtspClientTest, AbsoluteControlWithCredentialsNeverReachesTheRequestLine) {
  make("rtsp://viewer:secret@cam:8554/live", "viewer", "secret", "video");
  client_->play();
  feed(reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n"));
  feed(reply(200, "", videoOnly("rtsp://viewer:secret@cam:8554/live/trackID=1")));
  const std::string setup = lastRequest();
  EXPECT_EQ(firstLine(setup), "SETUP rtsp://cam:8554/live/trackID=1 RTSP/1.0");
  EXPECT_NE(setup.find("interleaved=0-1"), std::string::npos);
  for (const auto& request : requests()) {
    EXPECT_EQ(request.find("secret"), std::string::npos) << request;
    // No challenge was made: no credentials at all.
    EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
  }
  EXPECT_EQ(session_->getSdp()->getControl(1), "/live/trackID=1");
}

TEST_F(RtspClientTest, OptionsReplyWithoutPublicStillDescribes) {
  make("rtsp://cam/live");
  client_->play();
  feed(reply(200, ""));
  EXPECT_EQ(firstLine(lastRequest()), "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0");
}

TEST_F(RtspClientTest, DigestChallengeIsAnsweredOnceWithTheStreamPath) {
  make("rtsp://cam/live", "viewer", "secret");
  client_->play();
  feed(reply(401, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n"));
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].find("Authorization"), r[1].find("Authorization: Digest username=\"viewer\""));
  EXPECT_NE(r[1].find("CSeq: 2"), std::string::npos);
  feed(reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n"));
  feed(reply(200, "Content-Base: rtsp://cam/live/\r\n", kSdp));
  // SETUP goes to the track but authenticates with the stream's path.
  EXPECT_EQ(firstLine(lastRequest()), "SETUP rtsp://cam/live/stream=0 RTSP/1.0");
  EXPECT_NE(lastRequest().find("uri=\"/live\""), std::string::npos);
  // A second refusal in a row ends the stream with its status.
  feed(reply(401, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\"\r\n"));
  feed(reply(401, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\"\r\n"));
  auto ended = events(EventCode::StreamEnded);
  ASSERT_EQ(ended.size(), 1u);
  auto error = std::dynamic_pointer_cast<MetadataError>(ended[0].data);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 401);
  EXPECT_EQ(ended[0].text.rfind("rtspClient - communication error:\nRTSP/1.0 401", 0), 0u);
}

// A user name or password with CR, LF or a double quote never reaches a
// request: the challenge is refused like credentials the source refused.
TEST_F(RtspClientTest, CredentialsThatWouldBreakTheHeaderAreNeverSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"viewer", "sec\r\nX-Injected: 1"}, {"viewer", "a\nb"},     {"viewer", "a\"b"},
      {"vie\"wer", "secret"},              {"vi\rewer", "secret"}};
  for (const auto& [user, password] : cases) {
    for (const char* scheme : {"Digest realm=\"cam\", nonce=\"n1\"", "Basic realm=\"cam\""}) {
      SCOPED_TRACE(user + " / " + password + " / " + scheme);
      make("rtsp://cam/live", user, password);
      client_->play();
      feed(reply(401, std::string("WWW-Authenticate: ") + scheme + "\r\n"));
      ASSERT_EQ(requests().size(), 1u);
      EXPECT_EQ(requests()[0].find("Authorization"), std::string::npos);
      auto ended = events(EventCode::StreamEnded);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(std::dynamic_pointer_cast<MetadataError>(ended[0].data)->status, 401);
    }
  }
  // The same credentials taken from the URL (percent-decoded there).
  make("rtsp://viewer:a%0D%0AX:1@cam/live");
  client_->play();
  feed(reply(401, "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(events(EventCode::StreamEnded).size(), 1u);
}

// A source that accepts and then stalls during the set-up is reported once
// (and the client gives up); a finished set-up is not timed out.
TEST_F(RtspClientTest, ASourceSilentDuringTheSetUpIsReportedOnce) {
  const auto saved = RtspClient::handshakeTimeout();
  RtspClient::handshakeTimeout() = std::chrono::milliseconds(200);
  make("rtsp://cam/live");
  client_->play();
  feed(reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n"));  // DESCRIBE is never answered
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (events(EventCode::Warning).empty() && std::chrono::steady_clock::now() < limit)
    tcptest::runPast(base_, std::chrono::milliseconds(5));
  // Once: past another handshake time nothing more is reported.
  tcptest::runPast(base_, RtspClient::handshakeTimeout() + std::chrono::milliseconds(1));
  auto warnings = events(EventCode::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "rtspClient - connection timeout");
  EXPECT_EQ(std::dynamic_pointer_cast<MetadataError>(warnings[0].data)->status, 500);
  EXPECT_TRUE(client_->isStopped());

  make("rtsp://cam/live");
  handshake();
  tcptest::runPast(base_, RtspClient::handshakeTimeout() + std::chrono::milliseconds(1));
  EXPECT_TRUE(events(EventCode::Warning).empty());
  RtspClient::handshakeTimeout() = saved;
}

// The PLAY reply's RTP-Info ties the tracks' clocks to one instant: kept per
// track in the session record, whether the source names a track by its full
// URL or by its control, and not taken from entries naming no track or no time.
TEST_F(RtspClientTest, PlayReplyRtpTimesAreKeptPerTrack) {
  struct Case {
    std::string rtpInfo;
    bool video, audio;
    uint32_t videoTime, audioTime;
  } cases[] = {
      {"url=rtsp://127.0.0.1:8554/live/stream=0;seq=1;rtptime=4000000000, "
       "url=rtsp://127.0.0.1:8554/live/stream=1;seq=2;rtptime=7",
       true, true, 4000000000u, 7},
      {"url=stream=1;seq=2;rtptime=9, url=stream=0;seq=1", false, true, 0, 9},
      {"url=rtsp://127.0.0.1:8554/live/xstream=0;rtptime=5, url=rtsp://other/stream=2;rtptime=6", false, false, 0,
       0},
      {"", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtpInfo);
    make("rtsp://127.0.0.1:8554/live");
    handshake();
    feed(reply(200, c.rtpInfo.empty() ? std::string() : "RTP-Info: " + c.rtpInfo + "\r\n"));
    EXPECT_EQ(session_->hasPlayRtpTime(0), c.video);
    EXPECT_EQ(session_->hasPlayRtpTime(1), c.audio);
    EXPECT_EQ(session_->getPlayRtpTime(0), c.videoTime);
    EXPECT_EQ(session_->getPlayRtpTime(1), c.audioTime);
  }
}

// A source that refuses the renewal (GStreamer answers 451) goes on streaming.
TEST_F(RtspClientTest, RefusedRenewKeepsTheStream) {
  make("rtsp://cam/live");
  handshake();
  client_->renewStream();
  EXPECT_EQ(lastRequest(),
            "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\r\n"
            "User-Agent: Kestrova Media Server\r\nSession: abc123\r\n"
            "Content-Type: text/parameters\r\nContent-Length: 19\r\n\r\nRenew-Stream: yes\r\n");
  feed(reply(200, ""));  // the PLAY reply
  feed(reply(451, ""));
  EXPECT_TRUE(events(EventCode::StreamEnded).empty());
  EXPECT_TRUE(events(EventCode::Error).empty());
  // The client still takes replies: a later renewal is answered as usual.
  client_->renewStream();
  feed(reply(200, ""));
  EXPECT_TRUE(events(EventCode::StreamEnded).empty());
}

TEST_F(RtspClientTest, MediaIsPassedDownAndCounted) {
  make("rtsp://cam/live");
  handshake();
  feed(reply(200, "Range: npt=0.000-\r\n"));
  std::string bytes;
  auto add = [&](const std::vector<uint8_t>& f) { bytes.append(f.begin(), f.end()); };
  add(rtptest::frameBytes(0, 1000, 1, true, rtptest::kIdr, 96));
  add(rtptest::frameBytes(0, 4600, 2, true, rtptest::kSlice, 96));
  add(rtptest::frameBytes(2, 500, 3, true, rtptest::kAac, 97));
  // One arrival split in the middle of a frame.
  feed(bytes.substr(0, 30));
  feed(bytes.substr(30));
  ASSERT_EQ(sink_->containers.size(), 3u);
  EXPECT_TRUE(sink_->containers[0]->message->isKeyframe());
  EXPECT_TRUE(sink_->containers[0]->attributes.binary);
  EXPECT_GT(sink_->containers[1]->attributes.time, sink_->containers[0]->attributes.time);
  const StreamStatistics s = client_->getStatistics();
  EXPECT_EQ(s.keyframe_count, 1u);
  EXPECT_EQ(s.video_frame_count, 2u);
  EXPECT_EQ(s.audio_frame_count, 1u);
  EXPECT_TRUE(listener_->events.size() == 1);  // StreamReady only
}

TEST_F(RtspClientTest, WrongPayloadTypeStopsTheClientButSenderReportTypeIsSkipped) {
  make("rtsp://cam/live");
  handshake();
  feed(rtptest::frameBytes(0, 1000, 1, true, rtptest::kIdr, 72));
  EXPECT_TRUE(listener_->events.size() == 1);
  EXPECT_FALSE(client_->isStopped());
  feed(rtptest::frameBytes(0, 1000, 2, true, rtptest::kIdr, 96));
  EXPECT_EQ(sink_->containers.size(), 1u);
  feed(rtptest::frameBytes(0, 4000, 3, true, rtptest::kSlice, 97));
  auto errors = events(EventCode::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "rtspClient - invalid input data: invalid channel or pt");
  EXPECT_TRUE(client_->isStopped());
  feed(rtptest::frameBytes(0, 8000, 4, true, rtptest::kSlice, 96));
  EXPECT_EQ(sink_->containers.size(), 1u);
}

TEST_F(RtspClientTest, ByeOnEveryTrackEndsTheStreamOnce) {
  make("rtsp://cam/live");
  handshake();
  const std::vector<uint8_t> byeVideo = {'$', 1, 0, 8, 0x81, 0xCB, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
  std::vector<uint8_t> byeAudio = byeVideo;
  byeAudio[1] = 3;
  feed(byeVideo);
  EXPECT_TRUE(events(EventCode::StreamEnded).empty());
  feed(byeAudio);
  feed(byeAudio);
  auto ended = events(EventCode::StreamEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].text, "rtspClient - stream end notification received");
  EXPECT_FALSE(ended[0].data);
}

TEST_F(RtspClientTest, BadInputIsReported) {
  make("rtsp://cam/live");
  client_->play();
  feed(std::string("hello"));
  auto warnings = events(EventCode::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "rtspClient - unknown message type: message - hello");
  // Out of step: later input is neither kept nor reported again.
  for (int i = 0; i < 100; ++i) feed(std::string(1000, 'x'));
  EXPECT_EQ(client_->bufferedBytes(), 0u);
  EXPECT_EQ(events(EventCode::Warning).size(), 1u);

  make("rtsp://cam/live");
  client_->play();
  feed("RTSP/1.0 200 OK\r\n" + std::string(10001, 'x'));
  auto errors = events(EventCode::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "rtspClient - invalid input data");
  for (int i = 0; i < 100; ++i) feed(std::string(1000, 'x'));
  EXPECT_EQ(client_->bufferedBytes(), 0u);
  EXPECT_EQ(events(EventCode::Error).size(), 1u);

  make("rtsp://cam/live");
  client_->play();
  feed(rtptest::frameBytes(0, 1000, 1, true, rtptest::kIdr, 96));
  errors = events(EventCode::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "rtspClient - invalid input data: no sdp found");
}

TEST_F(RtspClientTest, KeepAliveTicks) {
  // Cameras end a session after 60 s without a request (the RTSP default):
  // a keep-alive each 30 s holds it with one to spare. Tests shorten it.
  EXPECT_EQ(RtspClient::keepAliveInterval(), std::chrono::seconds(30));
  make("rtsp://cam/live");
  handshake();
  auto payload = std::make_shared<UserDataCommunicatorWeak>(client_);
  // Playing, nothing arrived: a time-out warning, and again on the next tick.
  RtspClient::onTimeout(payload);
  RtspClient::onTimeout(payload);
  auto warnings = events(EventCode::Warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].text, "rtspClient - connection timeout");
  EXPECT_EQ(std::dynamic_pointer_cast<MetadataError>(warnings[0].data)->status, 500);
  feed(reply(200, ""));  // PLAY
  feed(rtptest::frameBytes(0, 1000, 1, true, rtptest::kIdr, 96));
  RtspClient::onTimeout(payload);
  EXPECT_EQ(firstLine(lastRequest()), "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0");
  // A tick for a client that has gone does nothing.
  RtspClient::onTimeout(std::make_shared<UserDataCommunicatorWeak>(std::weak_ptr<CommunicatorBase>()));
}

TEST_F(RtspClientTest, SetUpOnlyClientKeepsItsSessionAliveFromTheFirstTick) {
  make("rtsp://cam/live");
  client_->start();
  feed(reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n"));
  feed(reply(200, "Content-Base: rtsp://cam/live/\r\n", kSdp));
  feed(reply(200, "Session: s1\r\n"));
  feed(reply(200, "Session: s1\r\n"));
  EXPECT_EQ(firstLine(lastRequest()), "SETUP rtsp://cam/live/stream=1 RTSP/1.0");
  auto payload = std::make_shared<UserDataCommunicatorWeak>(client_);
  RtspClient::onTimeout(payload);
  EXPECT_EQ(firstLine(lastRequest()), "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0");
  feed(reply(200, ""));
  RtspClient::onTimeout(payload);
  EXPECT_TRUE(events(EventCode::Warning).empty());
  // PLAY goes out at once once the set-up is done.
  client_->play();
  EXPECT_EQ(firstLine(lastRequest()), "PLAY rtsp://127.0.0.1/live RTSP/1.0");
}

TEST_F(RtspClientTest, RestartCopyCountsOnAndStartsAfresh) {
  make("rtsp://cam/live");
  handshake();
  feed(reply(200, ""));
  for (uint16_t i = 0; i < 10; ++i) feed(rtptest::frameBytes(0, 1000 + 3600u * i, i, true, rtptest::kIdr, 96));
  ASSERT_EQ(client_->getStatistics().keyframe_count, 10u);
  const uint64_t before = client_->getStatistics().last_restart_time;
  auto session = std::make_shared<RtspSessionInfo>();
  auto copy = std::make_shared<RtspClient>(*client_, session);
  auto transport = std::make_shared<RecordingNode>(CommunicatorKind::TcpClient);
  copy->setSource(transport);
  const StreamStatistics s = copy->getStatistics();
  EXPECT_EQ(s.keyframe_count, 10u);
  EXPECT_EQ(s.restart_count, 1u);
  EXPECT_GE(s.last_restart_time, before);
  copy->play();
  ASSERT_EQ(transport->received.size(), 1u);
  EXPECT_EQ(transport->received[0].payload.rfind("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n", 0), 0u);
}

TEST_F(RtspClientTest, AudioOnlySourcePulledWithBothTracks) {
  make("rtsp://cam/live");
  client_->play();
  feed(reply(200, ""));
  const std::string audioOnly =
      "v=0\r\ns=S\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
      "a=control:trackID=2\r\n";
  feed(reply(200, "", audioOnly));
  EXPECT_EQ(firstLine(lastRequest()), "SETUP rtsp://cam/live/trackID=2 RTSP/1.0");
  EXPECT_NE(lastRequest().find("interleaved=2-3"), std::string::npos);
  feed(reply(200, "Session: s\r\n"));
  EXPECT_EQ(events(EventCode::StreamReady).size(), 1u);
}

}  // namespace
