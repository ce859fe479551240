// The RTSP server connection against an in-process byte transport: requests
// in, replies and interleaved frames out, and a stream connection of the test
// that adopts the client and feeds it media. The program's event loop runs
// (alias timers), no socket is involved.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "../communication/rtpPackets.h"
#include "../communication/testNodes.h"
#include "../tcp/loopFixture.h"
#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "communication/dataMessage.h"
#include "communication/metadataError.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "utils/runtimeError.h"

namespace {

using rtptest::kIdr;
using rtptest::kSlice;

// Two tracks, whose control names trackID=1 and trackID=2 return in the SETUP and RTP-Info URLs.
// The clock rates, 90000 for video and 48000 for audio, enter the time conversion in the PLAY
// reply.
const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=control:trackID=2\r\n";
// Ends in a slash so that an alias name can follow directly; used bare in a DESCRIBE it asks for
// the alias with the empty name.
const char kUrl[] = "rtsp://127.0.0.1:554/";

// Stands for the TCP connection below the handler: records what is written
// and reports its end when the test says so.
class Transport : public CommunicatorBase {
 public:
  Transport() : CommunicatorBase(CommunicatorKind::TcpServerConnection) {}
  // Text output of the handler. One message may hold both a reply and the end of the output, so
  // the payload is logged first. ended is tested before it is set here, so afterEnd reports a
  // further call, not the ending one.
  void onSourceData(const DataMessage& m, const std::shared_ptr<UserData>&) override {
    if (ended) afterEnd = true;
    if (!m.empty()) {
      replies.push_back(m.payload);
      log.push_back("reply");
    }
    if (m.attributes.endOfStream) {
      ended = true;
      log.push_back("end");
    }
  }
  // Media comes through here, apart from the text replies. A container with endOfStream sets
  // mediaEnded and is not stored, so frames.size() counts packets.
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    if (c.attributes.endOfStream) {
      mediaEnded = true;
      return;
    }
    frames.push_back(std::make_shared<InterleavedMessageContainer>(c));
  }
  // Plays the socket's end. The event reaches the RTSP connection because connect() registers it
  // as a listener, and the connection then reports its own close.
  void closeSocket(const std::string& reason = "tcpServerConnection(127.0.0.1) - connection shutdown") {
    notifyListeners(EventCode::ConnectionClosed, reason);
  }
  // Gives an empty string when nothing was written, so a test fails on its expectation instead of
  // calling back() on an empty vector.
  std::string lastReply() const { return replies.empty() ? std::string() : replies.back(); }

  std::vector<std::string> replies;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<InterleavedMessageContainer>> frames;
  bool ended = false;
  bool afterEnd = false;
  bool mediaEnded = false;
};

// A live stream as the test wants it: adopts clients, links them to its media
// node on ClientPlay, drops them when they close.
class TestStream : public Connection {
 public:
  // The SDP makes the stream describable, and the two SSRC strings must come back unchanged in the
  // Transport header of the SETUP replies.
  explicit TestStream(const std::string& name) : Connection(Connection::Live, name, "") {
    sessionInfo->setSdp(std::make_unique<Sdp>(kSdp));
    sessionInfo->setVideoSsrc("1a2b3c4d");
    sessionInfo->setAudioSsrc("5e6f7a8b");
  }
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    // The base class handles the event first; nothing in this class adds to clients, so adoption
    // happens there.
    Connection::onEvent(source, event, text, data);
    // The NewClient payload holds the client: not kept, so a dropped client goes.
    events.push_back({source, event, text, event == EventCode::NewClient ? nullptr : data});
    if (event == EventCode::ClientPlay) {
      // A client asking to play is linked to the media node by its id; from then on what the test
      // sends from media reaches it.
      auto it = clients.find(source.id);
      if (it != clients.end()) media->addSink(it->second);
    }
    // The event is stored above before the entry goes, so a test can still read the reason once
    // the client has been released.
    if (event == EventCode::ConnectionClosed || event == EventCode::StreamEnded) clients.erase(source.id);
  }
  // While this is false a DESCRIBE stays unanswered until streamChanged() is called on the client.
  bool isReady() override { return ready; }
  size_t count(uint32_t event) const {
    size_t n = 0;
    for (const auto& e : events) n += e.event == event;
    return n;
  }
  // Points into events, so a later event or events.clear() makes it invalid. Null when there is no
  // such event.
  const SeenEvent* first(uint32_t event) const {
    for (const auto& e : events)
      if (e.event == event) return &e;
    return nullptr;
  }

  bool ready = true;
  std::vector<SeenEvent> events;
  std::shared_ptr<RecordingNode> media = std::make_shared<RecordingNode>();
  std::shared_ptr<CommunicatorBase> pusher;  // a pushed stream owns its source
};

// extra holds whole header lines with their own line ends. Content-Length is added for a non-empty
// body, and the empty line that closes the header is written in either case.
std::string request(const std::string& method, const std::string& uri, int cseq,
                    const std::string& extra = "", const std::string& body = "") {
  std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

class RtspServerTest : public tcptest::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // The services are global to the program, so their state before the test is kept and put back
    // in cleanup().
    savedServices_ = rtspStreamServices();
    getServerContext().aliasFactory = std::make_shared<AliasFactory>();
    RtspStreamServices& s = rtspStreamServices();
    // The lookup goes to the fixture's streams map, so an alias can resolve to what addStream()
    // put there; null makes the server answer 404 Stream Not Found.
    s.findLive = [this](const std::string& name) -> std::shared_ptr<Connection> {
      auto it = streams.find(name);
      return it == streams.end() ? nullptr : it->second;
    };
    // Stands for opening a pull source and gives the canned refusal. Its 409 is not what the
    // client sees: the server answers 400 Cannot create stream.
    s.addStream = [this](const Alias&) { return addStreamReply; };
    // An accepted ANNOUNCE ends here. The new stream replaces an entry of the same name, which is
    // why the refusal test compares both pushesOpened and the map entry.
    s.openPush = [this](const std::shared_ptr<RtspServerConnection>& pusher, const Alias& alias,
                        const std::string&) -> std::shared_ptr<Connection> {
      ++pushesOpened;
      auto stream = std::make_shared<TestStream>(alias.streamName);
      // The SDP set by the constructor is removed, so that a later non-null SDP proves it came
      // from the ANNOUNCE.
      stream->getSessionInfo()->setSdp(nullptr);
      stream->media = nullptr;
      stream->pusher = pusher;
      // The stream has to listen to the pusher to be told of StreamReady and StreamEnded.
      pusher->addListener(stream);
      streams[alias.streamName] = stream;
      return stream;
    };
    s.findSwitcher = nullptr;
    s.openRecording = nullptr;
    s.addRecorder = nullptr;
  }
  void cleanup() override {
    // Connections and streams go while the services they were used with are still in place.
    // Restoring the services then drops the lambdas, which capture this fixture and must not
    // outlive it.
    clients.clear();
    streams.clear();
    rtspStreamServices() = savedServices_;
    getServerContext().aliasFactory.reset();
  }

  std::shared_ptr<TestStream> addStream(const std::string& name) {
    auto stream = std::make_shared<TestStream>(name);
    streams[name] = stream;
    return stream;
  }
  AliasFactory& aliases() { return *getServerContext().aliasFactory; }

  struct Client {
    std::shared_ptr<Transport> transport;
    // Weak, so that holding a Client does not keep the connection alive, and get() turning null
    // shows that its owners let it go.
    std::weak_ptr<RtspServerConnection> rtsp;
    std::shared_ptr<RtspServerConnection> get() const { return rtsp.lock(); }
  };
  Client connect() {
    auto transport = std::make_shared<Transport>();
    auto rtsp = std::make_shared<RtspServerConnection>("127.0.0.1");
    // Wires the two both ways: replies and frames go down through the sink link, request text
    // comes up through the source link, and the transport's events arrive through the listener
    // link.
    rtsp->holdReference(transport);
    rtsp->addSink(transport);
    transport->setSource(rtsp);
    transport->addListener(rtsp);
    // The registry holds a connection that no stream has adopted yet; a successful DESCRIBE moves
    // it out.
    serverConnections[rtsp->getId().id] = rtsp;
    Client c{transport, rtsp};
    clients.push_back(c);
    return c;
  }
  // Feeds text or raw frame bytes upwards as if read from the socket. The tests check replies
  // straight after it returns.
  static void send(const Client& c, const std::string& text) { c.transport->sendToSource(DataMessage(text)); }

  // OPTIONS, DESCRIBE and a SETUP per asked track; PLAY when play is set.
  Client playing(const std::string& aliasName, const std::string& videoTransport,
                 const std::string& audioTransport, bool play = true, const std::string& range = "") {
    // CSeq numbers are fixed by step, not counted: a skipped track leaves a gap, and PLAY is 5. An
    // empty transport string means the track is not set up.
    Client c = connect();
    send(c, request("OPTIONS", kUrl + aliasName, 1));
    send(c, request("DESCRIBE", kUrl + aliasName, 2));
    if (!videoTransport.empty())
      send(c, request("SETUP", kUrl + aliasName + "/trackID=1", 3, "Transport: " + videoTransport + "\r\n"));
    if (!audioTransport.empty())
      send(c, request("SETUP", kUrl + aliasName + "/trackID=2", 4, "Transport: " + audioTransport + "\r\n"));
    if (play) send(c, request("PLAY", kUrl + aliasName, 5, range));
    return c;
  }

  std::map<std::string, std::shared_ptr<Connection>> streams;
  std::vector<Client> clients;
  RtspStreamServices::Reply addStreamReply{409, "Stream name already exists"};
  int pushesOpened = 0;

 private:
  RtspStreamServices savedServices_;
};

// ---------------------------------------------------------------------------

TEST_F(RtspServerTest, PlaysLiveStreamOnTheClientsChannelsAfterAKeyFrame) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = connect();

  // OPTIONS comes first because the handshake has a fixed sequence: a DESCRIBE without it ends the
  // connection.
  send(c, request("OPTIONS", std::string(kUrl) + "cam", 1));
  const std::string options = c.transport->lastReply();
  // rfind with position 0 tests for a prefix, which leaves the changing date out of the
  // comparison.
  EXPECT_EQ(options.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, GET_PARAMETER, "
                          "PLAY, ANNOUNCE, RECORD, SETUP, SET_PARAMETER, TEARDOWN\r\n"
                          "Server: Kestrova Media Server\r\nDate: ", 0), 0u)
      << options;

  send(c, request("DESCRIBE", std::string(kUrl) + "cam", 2));
  const std::string describe = c.transport->lastReply();
  EXPECT_NE(describe.find("Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1:554/cam\r\n"),
            std::string::npos);
  EXPECT_NE(describe.find("Content-Length: " + std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp),
            std::string::npos);
  // Adopted by the stream, out of the registry.
  EXPECT_EQ(c.get()->getAttachState(), RtspServerConnection::Attached);
  EXPECT_EQ(serverConnections.count(c.get()->getId().id), 0u);
  EXPECT_EQ(stream->getClients().size(), 1u);
  EXPECT_EQ(stream->count(EventCode::NewClient), 1u);

  // The channels asked for differ from 0-1, so an answer or a packet that ignored them would show.
  send(c, request("SETUP", std::string(kUrl) + "cam/trackID=1", 3,
                  "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
  const std::string setupVideo = c.transport->lastReply();
  EXPECT_NE(setupVideo.find("Transport: RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=1a2b3c4d;mode=\"PLAY\"\r\n"),
            std::string::npos);
  std::smatch session;
  // session[0] is the whole header line, not just the ten characters, so the later checks require
  // the same id and timeout in the second SETUP and in the PLAY reply.
  ASSERT_TRUE(std::regex_search(setupVideo, session, std::regex("Session: ([0-9A-Za-z]{10}); timeout=60\r\n")));
  // No channels are named, so the server picks; 2-3 is expected for the second track.
  send(c, request("SETUP", std::string(kUrl) + "cam/trackID=2", 4, "Transport: RTP/AVP/TCP;unicast\r\n"));
  EXPECT_NE(c.transport->lastReply().find("interleaved=2-3;ssrc=5e6f7a8b"), std::string::npos);
  EXPECT_NE(c.transport->lastReply().find(session[0].str()), std::string::npos);

  const size_t repliesBeforePlay = c.transport->replies.size();
  send(c, request("PLAY", std::string(kUrl) + "cam", 5));
  EXPECT_EQ(c.transport->replies.size(), repliesBeforePlay);  // owed until media is there
  EXPECT_EQ(stream->count(EventCode::ClientPlay), 1u);

  rtptest::Source source;
  auto& media = *stream->media;
  // These two must leave no trace: the reply below names times 9000 and 2000, not 3000 or 1000,
  // and neither packet is among the frames.
  media.sendMessageToSinks(*source.audio(1000));       // before the key frame: not held
  media.sendMessageToSinks(*source.video(3000, kSlice));  // waits for a key frame
  auto idr = source.video(9000, kIdr);
  media.sendMessageToSinks(*idr);
  EXPECT_EQ(c.transport->replies.size(), repliesBeforePlay);  // audio has not begun yet
  auto audio = source.audio(2000);
  media.sendMessageToSinks(*audio);

  ASSERT_EQ(c.transport->replies.size(), repliesBeforePlay + 1);
  const std::string play = c.transport->lastReply();
  // Each track by the URL the player set it up with.
  EXPECT_EQ(play.rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\nRTP-Info: url=rtsp://127.0.0.1:554/cam/trackID=1;seq=" +
                           std::to_string(idr->message->getSequenceNumber()) +
                           ";rtptime=9000, url=rtsp://127.0.0.1:554/cam/trackID=2;seq=" +
                           std::to_string(audio->message->getSequenceNumber()) +
                           ";rtptime=2000\r\nRange: npt=now-\r\nServer: Kestrova Media Server\r\n" +
                           session[0].str(),
                       0),
            0u)
      << play;
  EXPECT_EQ(c.get()->getAttachState(), RtspServerConnection::Playing);

  media.sendMessageToSinks(*source.video(12600, kSlice));
  media.sendMessageToSinks(*rtptest::Source::report(1, 12600, 1700000000000000ull));
  media.sendMessageToSinks(*rtptest::Source::report(3, 2000, 1700000000000000ull));
  std::vector<int> channels;
  for (const auto& f : c.transport->frames) channels.push_back(f->message->getChannel());
  // In order: the key frame on 4, the audio on 2, the slice on 4, then the reports on the odd
  // channels, 5 for video and 3 for audio. The source's own channel numbers are mapped to those
  // from SETUP.
  EXPECT_EQ(channels, (std::vector<int>{4, 2, 4, 5, 3}));
  // The stream's own containers are untouched for its other clients.
  EXPECT_EQ(idr->message->getChannel(), rtptest::kVideo);
}

// Players try UDP first: the SETUP alone is refused with 461 and the
// connection stays, so the player asks again for interleaved TCP and plays.
TEST_F(RtspServerTest, UdpSetupIsRefusedAloneAndTheRetryOverTcpPlays) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  for (const std::string udp : {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP/UDP;unicast;client_port=5000-5001",
                                "RTP/AVP;multicast"}) {
    SCOPED_TRACE(udp);
    // A DESCRIBE uses up this kind of alias, so it is entered again for each transport tried.
    aliases().clear();
    ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
    Client c = connect();
    send(c, request("OPTIONS", std::string(kUrl) + "cam", 1));
    send(c, request("DESCRIBE", std::string(kUrl) + "cam", 2));
    send(c, request("SETUP", std::string(kUrl) + "cam/trackID=1", 3, "Transport: " + udp + "\r\n"));
    ASSERT_EQ(c.transport->replies.size(), 3u);
    // regex_match covers the full text: this refusal has CSeq and Date and nothing more, no
    // session and no body.
    EXPECT_TRUE(std::regex_match(c.transport->lastReply(),
                                 std::regex("RTSP/1\\.0 461 Unsupported Transport\r\nCSeq: 3\r\nDate: [^\r]+ GMT\r\n\r\n")))
        << c.transport->lastReply();
    EXPECT_FALSE(c.transport->ended);
    EXPECT_NE(log().find(") - bad request: unsupported transport protocol (only TCP is allowed)"), std::string::npos);
    // The refused SETUP left the handshake where it was, so the same track can be asked for again
    // with the next CSeq.
    send(c, request("SETUP", std::string(kUrl) + "cam/trackID=1", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;", 0),
              0u)
        << c.transport->lastReply();
    // The audio track may be refused the same way and set up after.
    send(c, request("SETUP", std::string(kUrl) + "cam/trackID=2", 5, "Transport: " + udp + "\r\n"));
    EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 5\r\n", 0), 0u);
    send(c, request("SETUP", std::string(kUrl) + "cam/trackID=2", 6, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
    EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 200 OK\r\nCSeq: 6\r\n", 0), 0u);
    send(c, request("PLAY", std::string(kUrl) + "cam", 7));
    EXPECT_FALSE(c.transport->ended);
    EXPECT_EQ(stream->count(EventCode::ClientPlay), 1u);
    // Closing makes the stream drop this client, and clearing the events lets the ClientPlay count
    // be 1 in the next round too.
    c.transport->closeSocket();
    stream->events.clear();
  }
}

// The first held audio packet is not taken at the key frame's instant. When
// the source's PLAY reply tied its clocks together, the audio entry names the
// audio time of the key frame's instant instead, so a player lines the tracks
// up as the source's sender reports will later do.
TEST_F(RtspServerTest, PlayReplyNamesTheAudioTimeOfTheKeyFramesInstant) {
  // tied says whether the source's PLAY reply gave times for both tracks; videoAtPlay and
  // audioAtPlay are those times of one instant, and audioTime is the rtptime expected for audio.
  struct Case {
    bool tied;
    uint32_t videoAtPlay, audioAtPlay;
    std::string audioTime;
  } cases[] = {
      {false, 0, 0, "2000"},
      {true, 4500, 100000, "102400"},             // 4500 video ticks later: 0.05 s, 2400 at 48 kHz
      {true, 13500, 100000, "97600"},             // the key frame before the source's instant
      {true, 4294963796u, 4294967000u, "6370"},  // 12500 ticks later, across both 32-bit wraps
  };
  // The key frame is at 9000. In the third case 9000 - 13500 is -4500 ticks or -0.05 s, so 100000
  // - 2400 = 97600. In the last the distance modulo 2^32 is 3500 + 9000 = 12500 ticks, or 6666 at
  // 48 kHz after dropping the fraction; 296 of them reach the wrap, leaving 6370.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.audioTime);
    // Names end in the expected time, which differs in the four cases, so no round finds the
    // stream or alias of another.
    auto stream = addStream("s" + k.audioTime);
    // Index 0 is the video track and 1 the audio. Untied, the audio entry falls back to the time
    // of the audio packet itself, 2000.
    if (k.tied) {
      stream->getSessionInfo()->setPlayRtpTime(0, k.videoAtPlay);
      stream->getSessionInfo()->setPlayRtpTime(1, k.audioAtPlay);
    }
    ASSERT_TRUE(aliases().addLiveAlias("cam" + k.audioTime, 30, false, "s" + k.audioTime, false, true));
    Client c = playing("cam" + k.audioTime, "RTP/AVP/TCP;unicast;interleaved=0-1",
                       "RTP/AVP/TCP;unicast;interleaved=2-3");
    rtptest::Source source;
    auto& media = *stream->media;
    auto idr = source.video(9000, kIdr);
    auto audio = source.audio(2000);
    media.sendMessageToSinks(*idr);
    media.sendMessageToSinks(*audio);
    ASSERT_EQ(c.get()->getAttachState(), RtspServerConnection::Playing);
    const std::string play = c.transport->lastReply();
    EXPECT_NE(play.find("/trackID=1;seq=" + std::to_string(idr->message->getSequenceNumber()) + ";rtptime=9000, "),
              std::string::npos)
        << play;
    // The sequence number is still that of the first audio packet; the time alone changes.
    EXPECT_NE(play.find("/trackID=2;seq=" + std::to_string(audio->message->getSequenceNumber()) + ";rtptime=" +
                        k.audioTime + "\r\n"),
              std::string::npos)
        << play;
  }
}

TEST_F(RtspServerTest, AudioOnlyClientStartsWithTheFirstAudioFrameAndGetsNoVideo) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = playing("cam", "", "RTP/AVP/TCP;unicast;interleaved=0-1");
  rtptest::Source source;
  // Without a video track a key frame does not start playback; the client remains Attached until
  // audio arrives.
  stream->media->sendMessageToSinks(*source.video(9000, kIdr));
  EXPECT_EQ(c.get()->getAttachState(), RtspServerConnection::Attached);
  stream->media->sendMessageToSinks(*source.audio(500));
  EXPECT_EQ(c.get()->getAttachState(), RtspServerConnection::Playing);
  EXPECT_NE(c.transport->lastReply().find("RTP-Info: url=rtsp://127.0.0.1:554/cam/trackID=2;seq="), std::string::npos);
  stream->media->sendMessageToSinks(*source.video(12600, kSlice));
  // One frame, the audio that started playback: both video packets were left out, though they came
  // from the same media node.
  ASSERT_EQ(c.transport->frames.size(), 1u);
  EXPECT_EQ(c.transport->frames[0]->message->getChannel(), 0);
  EXPECT_TRUE(c.transport->frames[0]->message->isAudioRtp());
}

TEST_F(RtspServerTest, DescribeOfAStreamNotReadyIsAnsweredWhenTheStreamChanges) {
  auto stream = addStream("s1");
  stream->ready = false;
  // The third argument is true here, so the alias outlives its first DESCRIBE and serves the three
  // clients of this test.
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, true, "s1", false, true));
  Client c = connect();
  send(c, request("OPTIONS", std::string(kUrl) + "cam", 1));
  send(c, request("DESCRIBE", std::string(kUrl) + "cam", 7));
  // The one reply is to OPTIONS. The DESCRIBE is owed, and its CSeq 7 has to be remembered for the
  // answer.
  EXPECT_EQ(c.transport->replies.size(), 1u);
  c.get()->streamChanged();
  ASSERT_EQ(c.transport->replies.size(), 2u);
  EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Type: application/sdp", 0), 0u);
  c.get()->streamChanged();  // nothing owed any more
  EXPECT_EQ(c.transport->replies.size(), 2u);

  // Two clients of one stream share its session id.
  stream->ready = true;
  // Stops before PLAY: three replies, with the SETUP answer and its Session header at index 2.
  Client d = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "", false);
  Client e = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "", false);
  std::smatch a, b;
  ASSERT_EQ(d.transport->replies.size(), 3u);
  ASSERT_EQ(e.transport->replies.size(), 3u);
  ASSERT_TRUE(std::regex_search(d.transport->replies[2], a, std::regex("Session: [^\r]*")));
  ASSERT_TRUE(std::regex_search(e.transport->replies[2], b, std::regex("Session: [^\r]*")));
  EXPECT_EQ(a.str(), b.str());
}

// Every refusal: the reply the client actually receives (written before the
// end of the output), or none, and the close reason once the transport ends.
TEST_F(RtspServerTest, RefusedRequestsGetTheirReplyBeforeTheConnectionEnds) {
  addStream("s1");
  const std::string udp = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";
  const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  const std::string pushSdp = std::string(kSdp);
  // Packetization mode 2 is not supported for a push, so this SDP is refused where kSdp, with mode
  // 1, is taken.
  const std::string mode2 = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=2\r\na=control:trackID=1\r\n";
  // Some faults close the connection without a reply. The last reply is then that to an earlier
  // request, which is why several rows expect 200 OK although their last request was refused.
  struct Case {
    std::string name;
    std::vector<std::string> requests;
    std::string reply;   // status line of the last reply, empty for none
    std::string reason;  // in the log once closed
  } cases[] = {
      {"describe first", {request("DESCRIBE", kUrl + std::string("live"), 1)}, "",
       ") - invalid rtsp handshake: received DESCRIBE in state UNKNOWN"},
      {"options twice", {request("OPTIONS", kUrl, 1), request("OPTIONS", kUrl, 2)}, "RTSP/1.0 200 OK",
       ") - invalid rtsp handshake: received OPTIONS in state OPTIONS"},
      {"unknown alias", {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("nope"), 2)},
       "RTSP/1.0 404 Alias Not Found", ") - bad request: alias \"nope\" not found"},
      {"stream gone", {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("gone"), 2)},
       "RTSP/1.0 404 Stream Not Found", ") - bad request: stream not found"},
      {"pull refused", {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("pull"), 2)},
       "RTSP/1.0 400 Cannot create stream", ") - cannot create stream: Stream name already exists"},
      {"audio push alias", {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("apush"), 2)},
       "RTSP/1.0 404 Stream Not Found", ") - bad request: stream not found"},
      {"play after a refused transport only",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("SETUP", kUrl + std::string("live/trackID=1"), 3, udp),
        request("PLAY", kUrl + std::string("live"), 4)},
       "RTSP/1.0 461 Unsupported Transport", ") - invalid rtsp handshake: received PLAY in state DESCRIBE"},
      {"interleaved channel beyond 254",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("SETUP", kUrl + std::string("live/trackID=1"), 3,
                "Transport: RTP/AVP/TCP;unicast;interleaved=2147483647-0\r\n")},
       "RTSP/1.0 461 Unsupported Transport",
       ") - bad request: interleaved channel out of range: 2147483647-0"},
      {"negative interleaved channel",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("SETUP", kUrl + std::string("live/trackID=1"), 3,
                "Transport: RTP/AVP/TCP;unicast;interleaved=-2\r\n")},
       "RTSP/1.0 461 Unsupported Transport", ") - bad request: interleaved channel out of range: -2"},
      {"unknown track",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("SETUP", kUrl + std::string("live/track9"), 3, tcp)},
       "RTSP/1.0 200 OK", ") - invalid rtsp handshake: invalid setup message"},
      {"play before setup",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("PLAY", kUrl + std::string("live"), 3)},
       "RTSP/1.0 200 OK", ") - invalid rtsp handshake: received PLAY in state DESCRIBE"},
      {"setup after play",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("SETUP", kUrl + std::string("live/trackID=1"), 3, tcp),
        request("PLAY", kUrl + std::string("live"), 4),
        request("SETUP", kUrl + std::string("live/trackID=2"), 5, tcp)},
       "RTSP/1.0 200 OK", ") - invalid rtsp handshake: received SETUP in state PLAY"},
      {"announce on a live alias",
       {request("OPTIONS", kUrl, 1), request("ANNOUNCE", kUrl + std::string("live"), 2, "", pushSdp)},
       "RTSP/1.0 405 Method Not Allowed", ") - bad request: alias \"live\" does not take a pushed stream"},
      {"record while playing",
       {request("OPTIONS", kUrl, 1), request("DESCRIBE", kUrl + std::string("live"), 2),
        request("SETUP", kUrl + std::string("live/trackID=1"), 3, tcp),
        request("RECORD", kUrl + std::string("live"), 4)},
       "RTSP/1.0 405 Method Not Allowed", ") - bad request: RECORD on a stream that is not pushed"},
      {"push alias without mip levels",
       {request("OPTIONS", kUrl, 1), request("ANNOUNCE", kUrl + std::string("nomip"), 2, "", pushSdp)},
       "RTSP/1.0 400 Invalid alias found", ") - invalid alias found. Mip levels have to be specified!"},
      {"push with packetization mode 2",
       {request("OPTIONS", kUrl, 1), request("ANNOUNCE", kUrl + std::string("up"), 2, "", mode2)},
       "RTSP/1.0 400 Unsupported packetization mode", ") - unsupported packetization mode"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Set up afresh for each case, since a DESCRIBE takes such an alias away.
    aliases().clear();
    ASSERT_TRUE(aliases().addLiveAlias("live", 30, false, "s1", false, true));
    // The alias exists but names a stream that findLive does not know: a 404 like that for an
    // unknown alias, with another status text.
    ASSERT_TRUE(aliases().addLiveAlias("gone", 30, false, "nothing", false, true));
    ASSERT_TRUE(aliases().addLiveRtspAlias("pull", 30, false, "s1", "rtsp://127.0.0.1:1/x", "rtsp", "",
                                           80, "av", ""));
    ASSERT_TRUE(aliases().addSwitcherAudioPushAlias("apush", 30, false, "sw"));
    // The empty list of mip levels is what gets this one refused; the next alias has one level, so
    // its push gets as far as the SDP check.
    ASSERT_TRUE(aliases().addRecordingPushAlias("nomip", 30, false, "s1", "r", -1, {}, ""));
    ASSERT_TRUE(aliases().addRecordingPushAlias("up", 30, false, "s1", "r", -1, {MipLevel{"/tmp/x", 0, 60, 0, 0}}, ""));
    // Taken before the requests so that the checks below can show that a refused push neither
    // opened a stream nor replaced s1.
    const int pushesBefore = pushesOpened;
    auto liveBefore = streams["s1"];

    Client c = connect();
    // Kept by value, as the connection may be gone by the time the registry is checked.
    const uint64_t id = c.get()->getId().id;
    for (const auto& r : k.requests) send(c, r);
    if (k.reply.empty()) {
      EXPECT_TRUE(c.transport->replies.empty());
    } else {
      ASSERT_FALSE(c.transport->replies.empty());
      EXPECT_EQ(c.transport->lastReply().rfind(k.reply + "\r\nCSeq: ", 0), 0u) << c.transport->lastReply();
    }
    // An error reply ends with its Date header and the empty line, so it has no body.
    if (k.reply.find("RTSP/1.0 200") == std::string::npos && !k.reply.empty()) {
      EXPECT_TRUE(std::regex_search(c.transport->lastReply(),
                                    std::regex("\r\nDate: \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n\r\n$")));
    }
    // The end follows the reply, nothing after it.
    ASSERT_TRUE(c.transport->ended);
    EXPECT_EQ(c.transport->log.back(), "end");
    EXPECT_FALSE(c.transport->afterEnd);
    // A refused push replaced nothing.
    EXPECT_EQ(pushesOpened, pushesBefore);
    EXPECT_EQ(streams["s1"], liveBefore);

    const size_t replies = c.transport->replies.size();
    send(c, request("GET_PARAMETER", kUrl, 9));  // ignored once ending
    EXPECT_EQ(c.transport->replies.size(), replies);
    c.transport->closeSocket();
    // Closed with the reason: logged when detached, told to the stream when attached.
    const std::string reason = "rtspServerConnection(127.0.0.1" + k.reason;
    auto s1 = std::static_pointer_cast<TestStream>(streams["s1"]);
    // Points into events, so the text is compared before the events are cleared below.
    const SeenEvent* closed = s1->first(EventCode::ConnectionClosed);
    const bool told = closed && closed->text == reason;
    EXPECT_TRUE(told || log().find(reason) != std::string::npos) << reason;
    s1->events.clear();
    // Skipped when the connection has been released or was adopted; a detached one must have left
    // the registry when it closed.
    if (auto rtsp = c.get(); rtsp && rtsp->getAttachState() == RtspServerConnection::Detached) {
      EXPECT_EQ(serverConnections.count(id), 0u);
    }
    clients.clear();
  }
  // The refused ANNOUNCE did not use up the viewers' alias.
  aliases().clear();
  // A DESCRIBE removes such an alias, but an ANNOUNCE it does not accept must not, or a stray push
  // would lock viewers out.
  ASSERT_TRUE(aliases().addLiveAlias("live", 30, false, "s1", false, true));
  Client c = connect();
  send(c, request("OPTIONS", kUrl, 1));
  send(c, request("ANNOUNCE", kUrl + std::string("live"), 2, "", pushSdp));
  EXPECT_EQ(aliases().getAliases().count("live"), 1u);
}

TEST_F(RtspServerTest, TeardownIsAnsweredBeforeTheEnd) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "");
  send(c, request("TEARDOWN", std::string(kUrl) + "cam", 6));
  EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 200 OK\r\nCSeq: 6\r\nDate: ", 0), 0u);
  EXPECT_EQ(c.transport->log.back(), "end");
  EXPECT_EQ(stream->count(EventCode::ConnectionClosed), 0u);  // still writing
  // Media that still arrives is not sent any more.
  rtptest::Source source;
  stream->media->sendMessageToSinks(*source.video(9000, kIdr));
  EXPECT_TRUE(c.transport->frames.empty());
  c.transport->closeSocket();
  ASSERT_EQ(stream->count(EventCode::ConnectionClosed), 1u);
  // The reason is the one kept from the request, not the text that closeSocket() passes.
  EXPECT_EQ(stream->first(EventCode::ConnectionClosed)->text, "rtspServerConnection(127.0.0.1) - TEARDOWN received");
  EXPECT_TRUE(stream->getClients().empty());
  EXPECT_EQ(c.get(), nullptr);  // released with the stream's entry
}

TEST_F(RtspServerTest, ParameterRequestsAndPercentDecodedNames) {
  addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("a b", 30, false, "s1", false, true));
  Client c = connect();
  send(c, request("OPTIONS", kUrl, 1));
  send(c, request("SET_PARAMETER", kUrl, 2));
  // SET_PARAMETER is taken without a reply, so the count stays at the one for OPTIONS.
  EXPECT_EQ(c.transport->replies.size(), 1u);
  send(c, request("GET_PARAMETER", kUrl, 3));
  const std::string get = c.transport->lastReply();
  EXPECT_EQ(get.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: ", 0), 0u);
  // No SETUP has happened yet, so there is no session to name; Server is left out of this reply as
  // well.
  EXPECT_EQ(get.find("Server:"), std::string::npos);
  EXPECT_EQ(get.find("Session:"), std::string::npos);
  send(c, request("DESCRIBE", std::string(kUrl) + "a%20b", 4));
  EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Type", 0), 0u);
  EXPECT_TRUE(aliases().getAliases().empty());  // a non-persistent alias serves once

  Client d = connect();
  send(d, request("OPTIONS", kUrl, 1));
  send(d, request("DESCRIBE", std::string(kUrl) + "a%20b", 2));
  EXPECT_EQ(d.transport->lastReply().rfind("RTSP/1.0 404 Alias Not Found", 0), 0u);
  Client e = connect();
  send(e, request("OPTIONS", kUrl, 1));
  send(e, request("DESCRIBE", kUrl, 2));  // ends in "/": the empty name
  EXPECT_NE(log().find("bad request: alias \"\" not found"), std::string::npos);
}

TEST_F(RtspServerTest, RequestSizeLimitAndBoundedLogPreview) {
  Client c = connect();
  const std::string head = "OPTIONS " + std::string(kUrl) + " RTSP/1.0\r\nX: ";
  // Fills the unfinished request to exactly 10000 bytes, which is still accepted; the single byte
  // after it goes over the limit. There is no empty line, so the request stays incomplete.
  send(c, head + std::string(10000 - head.size(), 'a'));
  EXPECT_FALSE(c.transport->ended);
  send(c, "\x01");
  EXPECT_TRUE(c.transport->ended);
  c.transport->closeSocket();
  const std::string text = log();
  const size_t at = text.find(") - invalid input data: message - ");
  ASSERT_NE(at, std::string::npos);
  const size_t lineEnd = text.find('\n', at);
  EXPECT_LT(lineEnd - at, 400u);  // a preview, not the request
  EXPECT_EQ(serverConnections.size(), 0u);
}

TEST_F(RtspServerTest, DateIsUniversalTime) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  // New York is hours away from UTC all year, so a date made from local time would fail the hour
  // compared below.
  setenv("TZ", "America/New_York", 1);
  tzset();
  const std::string date = RtspServerConnection::httpDate();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char expected[64];
  std::strftime(expected, sizeof expected, "%d %b %Y %H:", &utc);
  // The time zone is process-wide: the old value is put back, or the variable removed if there was
  // none, and tzset() makes that take effect for later tests.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(date.rfind(expected, 0), 0u) << date;
  EXPECT_EQ(date.substr(date.size() - 4), " GMT");
}

// H.264 with B-frames: measured from a reference picture right after a drain,
// the B-frames that follow it step back. They go out at once, in the order
// they came, never behind a later picture.
TEST_F(RtspServerTest, BFramesGoOutInArrivalOrder) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "");
  rtptest::Source source;
  auto& media = *stream->media;
  media.sendMessageToSinks(*source.video(90000, kIdr));
  ASSERT_EQ(c.get()->getAttachState(), RtspServerConnection::Playing);
  // The drain makes the next picture the one the pace is measured from. That is picture 4, so 2, 1
  // and 3 lie before it.
  c.transport->notifyListeners(EventCode::OutputDrained, "");
  const size_t before = c.transport->frames.size();
  // Decode order: the last picture of a group of four comes first and the three presented before
  // it follow.
  const int order[] = {4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11};
  for (int f : order) media.sendMessageToSinks(*source.video(90000 + 3600 * f, kSlice));
  // An empty queue with 12 frames out shows that none was held back; the loop below then checks
  // their order.
  EXPECT_EQ(c.get()->getPaceQueueSize(), 0u);
  ASSERT_EQ(c.transport->frames.size(), before + std::size(order));
  for (size_t i = 0; i < std::size(order); ++i)
    EXPECT_EQ(c.transport->frames[before + i]->message->getTimestamp(), 90000u + 3600 * order[i]) << i;
}

// A live client that stops reading: after a second of video it waits in the
// queue, a key frame more than two seconds on empties it; without key frames
// the queue stops at its bound and the client resumes at the next key frame.
TEST_F(RtspServerTest, SlowClientQueueIsBoundedAndResumesAtAKeyFrame) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "");
  rtptest::Source source;
  auto& media = *stream->media;
  uint32_t ts = 90000;
  media.sendMessageToSinks(*source.video(ts, kIdr));
  ASSERT_EQ(c.get()->getAttachState(), RtspServerConnection::Playing);
  auto rtsp = c.get();
  // 25 frames a second, a key frame every second.
  for (int i = 1; i <= 50; ++i) {
    ts += 3600;
    media.sendMessageToSinks(*source.video(ts, i % 25 == 0 ? kIdr : kSlice));
  }
  // The first key frame and the 25 frames up to exactly one second pass; frames 26 to 50 wait. The
  // key frame at 50 is exactly two seconds on, which is not enough to empty the queue.
  EXPECT_EQ(c.transport->frames.size(), 26u);  // one second went out at once
  EXPECT_EQ(rtsp->getPaceQueueSize(), 25u);
  // At frame 75, three seconds on, the key frame clears the waiting pictures and is then the one
  // entry in the queue.
  for (int i = 51; i <= 75; ++i) {
    ts += 3600;
    media.sendMessageToSinks(*source.video(ts, i % 25 == 0 ? kIdr : kSlice));
  }
  EXPECT_NE(log().find("s1 - connection too slow, packets dropped"), std::string::npos);
  EXPECT_EQ(rtsp->getPaceQueueSize(), 1u);  // refilled from that key frame

  // No key frames and big packets: the queue stops at its bound.
  const std::vector<uint8_t> big = [] {
    std::vector<uint8_t> p(1400, 0x11);
    // 0x41 is the header of a non-IDR slice, so these packets are no point to resume at.
    p[0] = 0x41;
    return p;
  }();
  // 3000 packets of 1400 bytes offer about 4.2 MB. The bound is checked after each one, so that
  // even a brief excess fails the test.
  for (int i = 0; i < 3000; ++i) {
    ts += 3600;
    media.sendMessageToSinks(*source.video(ts, big));
    ASSERT_LE(rtsp->getPaceQueueBytes(), RtspServerConnection::kMaxPaceQueueBytes);
  }
  // Once packets are dropped, later pictures may lack their references, so the client waits for a
  // key frame.
  EXPECT_TRUE(rtsp->isSkippingToKeyframe());
  EXPECT_GT(rtsp->getDroppedVideoPackets(), 0u);
  // The drain sends what is queued; the next key frame resumes the picture.
  const size_t before = c.transport->frames.size();
  c.transport->notifyListeners(EventCode::OutputDrained, "");
  EXPECT_EQ(c.transport->frames.size(), before + 0 + rtsp->getPaceQueueSize());
  ts += 3600;
  // Still skipping: a slice is dropped even though the transport has just reported a drain.
  media.sendMessageToSinks(*source.video(ts, kSlice));
  EXPECT_EQ(c.transport->frames.size(), before);
  ts += 3600;
  media.sendMessageToSinks(*source.video(ts, kIdr));
  EXPECT_FALSE(rtsp->isSkippingToKeyframe());
  EXPECT_EQ(c.transport->frames.size(), before + 1);
  EXPECT_TRUE(c.transport->frames.back()->message->isKeyframe());
  // The drain is passed on to the stream once playing.
  EXPECT_EQ(stream->count(EventCode::OutputDrained), 1u);
}

TEST_F(RtspServerTest, FullTransportOutputSkipsToTheNextKeyFrame) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  rtptest::Source source;
  auto& media = *stream->media;
  media.sendMessageToSinks(*source.video(90000, kIdr));
  media.sendMessageToSinks(*source.audio(1000));
  ASSERT_EQ(c.get()->getAttachState(), RtspServerConnection::Playing);
  const size_t before = c.transport->frames.size();
  RuntimeError error = TV_RUNTIME_ERROR("output buffer full");
  // A Warning with code 503 tells the connection that the transport's output buffer is full. It
  // must not close the client, just hold back video.
  c.transport->notifyListeners(EventCode::Warning, "full", std::make_shared<MetadataError>(&error, 503));
  EXPECT_EQ(stream->count(EventCode::Warning), 0u);  // handled here, the client stays
  media.sendMessageToSinks(*source.video(93600, kSlice));
  media.sendMessageToSinks(*source.audio(2000));  // audio goes on
  // One more frame, the audio; the slice before it was dropped, as a picture it depends on may be
  // missing.
  EXPECT_EQ(c.transport->frames.size(), before + 1);
  // A key frame needs no earlier picture, so video resumes with it.
  media.sendMessageToSinks(*source.video(97200, kIdr));
  EXPECT_EQ(c.transport->frames.size(), before + 2);
}

TEST_F(RtspServerTest, RangeEndSendsEndOfStream) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  // This client asks for the first second, and the reply repeats that range; the live client
  // without a Range header is told npt=now- instead.
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "", true, "Range: npt=0-1\r\n");
  rtptest::Source source;
  auto& media = *stream->media;
  media.sendMessageToSinks(*source.video(90000, kIdr));
  EXPECT_NE(c.transport->lastReply().find("Range: npt=0.000-1.000\r\n"), std::string::npos)
      << c.transport->lastReply();
  // 45000 ticks are half a second and pass; 99000 are past the limit, so two frames arrive with
  // the key frame counted.
  media.sendMessageToSinks(*source.video(90000 + 45000, kSlice));
  media.sendMessageToSinks(*source.video(90000 + 99000, kSlice));  // 1.1 s: beyond the end
  EXPECT_EQ(c.transport->frames.size(), 2u);
  // The end comes as a media container with endOfStream, which Transport keeps apart from ended.
  EXPECT_TRUE(c.transport->mediaEnded);
}

TEST_F(RtspServerTest, ClientMissingATrackIsGivenUpAfterAThousandFrames) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  // Audio is set up but the test sends none, so PLAY cannot be answered and the video since the
  // key frame is held in memory.
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  rtptest::Source source;
  uint32_t ts = 90000;
  stream->media->sendMessageToSinks(*source.video(ts, kIdr));
  // Stops as soon as the output ends; 1001 slices after the key frame are the most the test
  // allows.
  for (int i = 0; i < 1001 && !c.transport->ended; ++i) {
    ts += 3600;
    stream->media->sendMessageToSinks(*source.video(ts, kSlice));
  }
  EXPECT_TRUE(c.transport->ended);
  EXPECT_NE(log().find("possible memory leak in message buffer: there is not enough number of "
                       "streams for client"),
            std::string::npos);
  EXPECT_EQ(c.transport->replies.size(), 4u);  // OPTIONS, DESCRIBE, two SETUP: no PLAY
}

TEST_F(RtspServerTest, PushThroughAPushAliasFeedsTheStreamAndItsViewers) {
  ASSERT_TRUE(aliases().addRecordingPushAlias("up", 30, false, "pushed", "r", -1,
                                              {MipLevel{"/tmp/x", 0, 60, 0, 0}}, ""));
  Client c = connect();
  send(c, request("OPTIONS", kUrl, 1));
  // The body is the SDP; request() adds its length, which tells the server where the body ends.
  send(c, request("ANNOUNCE", std::string(kUrl) + "up", 2, "Content-Type: application/sdp\r\n",
                  std::string(kSdp)));
  // ASSERT rather than EXPECT, as the map entry read below is null unless openPush ran.
  ASSERT_EQ(pushesOpened, 1);
  EXPECT_EQ(c.transport->lastReply().rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: Kestrova", 0), 0u);
  auto stream = std::static_pointer_cast<TestStream>(streams["pushed"]);
  ASSERT_NE(stream->getSessionInfo()->getSdp(), nullptr);
  send(c, request("SETUP", std::string(kUrl) + "up/trackID=1", 3,
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n"));
  // 255 stands for a track not set up: the pusher announced audio but sent a SETUP for video
  // alone.
  EXPECT_EQ(stream->getSessionInfo()->getVideoChannel(), 0);
  EXPECT_EQ(stream->getSessionInfo()->getAudioChannel(), 255);
  send(c, request("RECORD", std::string(kUrl) + "up", 4));
  // RECORD completes the push handshake, and the stream hears of it as StreamReady.
  EXPECT_EQ(stream->count(EventCode::StreamReady), 1u);

  auto viewer = std::make_shared<RecordingNode>();
  // The viewer is linked to the pusher's connection directly, since the pushed stream here has no
  // media node.
  c.get()->addSink(viewer);
  const auto idr = rtptest::frameBytes(0, 9000, 1, true, kIdr, 96);
  // Payload type 100 is not in the announced SDP, so this packet is skipped while the frames
  // around it are kept.
  const auto wrongType = rtptest::frameBytes(0, 12600, 2, true, kSlice, 100);
  const auto slice = rtptest::frameBytes(0, 16200, 3, true, kSlice, 96);
  std::string bytes(idr.begin(), idr.end());
  bytes.append(wrongType.begin(), wrongType.end());
  // Cuts inside a frame: the 4-byte interleaved header and one byte of the packet are there, so
  // the parser must keep them until the other part arrives.
  bytes.append(slice.begin(), slice.begin() + 5);  // the rest comes later
  send(c, bytes);
  EXPECT_EQ(viewer->containers.size(), 1u);
  send(c, std::string(slice.begin() + 5, slice.end()));
  ASSERT_EQ(viewer->containers.size(), 2u);
  EXPECT_GT(viewer->containers[0]->attributes.time, 0u);
  EXPECT_TRUE(c.transport->frames.empty());  // not echoed to the pusher
  // Two, not three: the packet of the wrong payload type is not counted.
  EXPECT_EQ(c.get()->getStatistics().video_frame_count, 2u);
  EXPECT_EQ(c.get()->getStatistics().keyframe_count, 1u);

  c.transport->closeSocket("tcpServerConnection(127.0.0.1) - EOF");
  // When a pusher closes, the stream itself has ended, so the event is StreamEnded.
  EXPECT_EQ(stream->count(EventCode::StreamEnded), 1u);
}

TEST_F(RtspServerTest, ReceiverReportsOfAPlayerAreNotSentAnywhere) {
  auto stream = addStream("s1");
  ASSERT_TRUE(aliases().addLiveAlias("cam", 30, false, "s1", false, true));
  Client c = playing("cam", "RTP/AVP/TCP;unicast;interleaved=0-1", "");
  // Sent from the player to the server on channel 1, the RTCP half of its interleaved pair 0-1.
  auto report = createRtcpSenderReport(1, 7, 1700000000000000ull, 1, 0, 2);
  // A binary frame and a text request in one read: the frame must be consumed to its exact length,
  // or the request after it is not recognised.
  send(c, std::string(reinterpret_cast<const char*>(report->getData()), report->getSize()) +
              request("GET_PARAMETER", kUrl, 8));
  EXPECT_TRUE(c.transport->frames.empty());
  EXPECT_NE(c.transport->lastReply().find("CSeq: 8"), std::string::npos);
}

}  // namespace
