// The WebSocket stream output against an in-process WebSocket side (a node
// that records what the output sends) and a stream connection of the test
// that adopts it and feeds it media. The program's event loop runs (keep-alive
// timer, alias timers); no socket is involved.

#include <gtest/gtest.h>

#include "../communication/rtpPackets.h"
#include "../communication/testNodes.h"
#include "../tcp/loopFixture.h"
#include "../utils/outsideJsonCases.h"
#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "communication/dataMessage.h"
#include "communication/metadataError.h"
#include "rtp/rtpServerConnection.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "utils/runtimeError.h"

namespace {

using namespace std::chrono_literals;
using rtptest::kIdr;
using rtptest::kSlice;

// Both tracks of this description matter to the arithmetic in the tests: video timestamps run at
// 90000 ticks a second, audio at 16000. The text is also compared byte for byte with the second
// message a raw RTP client gets, and one test finds the parameter sets in it by exact match, so a
// change here must be made there too.
const char kSdp[] =
    "v=0\r\ns=test\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g,aO88sA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1408\r\na=control:trackID=2\r\n";

// Stands for the WebSocket connection below the output.
class Socket : public CommunicatorBase {
 public:
  Socket() : CommunicatorBase(CommunicatorKind::WsServerConnection) {}
  // Records payload and end-of-stream flag side by side, so index i of both vectors describes the
  // same message. With takes set it also writes true through the shared pointer of the attributes,
  // so a message must then carry one.
  void onSourceData(const DataMessage& m, const std::shared_ptr<UserData>&) override {
    messages.push_back(m.payload);
    endOfStream.push_back(m.attributes.endOfStream);
    if (takes) *m.attributes.shared = true;
  }
  // Drain and end play the socket's part towards the output, which hears them because connect()
  // registers it as a listener.
  void drain() { notifyListeners(EventCode::OutputDrained, ""); }
  void end(const std::string& reason) { notifyListeners(EventCode::ConnectionClosed, reason); }
  // Message types in order of sending.
  std::vector<int> types() const {
    // The type is the second byte of a message. It is widened through uint8_t so that no real type
    // can turn negative and be mistaken for -1, the mark for a message shorter than two bytes.
    std::vector<int> t;
    for (const auto& m : messages) t.push_back(m.size() >= 2 ? static_cast<uint8_t>(m[1]) : -1);
    return t;
  }
  std::vector<std::string> messages;
  std::vector<bool> endOfStream;
  bool takes = true;
};

// Plays the stream that takes over an output once its alias is accepted. Media goes from send()
// through the recording node to the outputs added as its sinks, and the events and close text that
// come back are kept for the tests.
class TestStream : public Connection {
 public:
  TestStream(const std::string& name, int32_t kind = Connection::Live) : Connection(kind, name, "") {
    sessionInfo->setSdp(std::make_unique<Sdp>(kSdp));
  }
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    // The base class handles the event first, so the look-ups below work on the client table as it
    // leaves it.
    Connection::onEvent(source, event, text, data);
    events.push_back(event);
    if (event == EventCode::ClientPlay) {
      // Media flows to a client only from its ClientPlay on; until then send() does not reach it.
      // An id that is not in the table is ignored.
      auto it = clients.find(source.id);
      if (it != clients.end()) media->addSink(it->second);
    }
    if (event == EventCode::ConnectionClosed) {
      // The reason is kept before the entry goes. Erasing it gives up the stream's hold on the
      // output, which the tests observe through an expired weak pointer.
      closeText = text;
      clients.erase(source.id);
    }
  }
  bool isReady() override { return ready; }
  // Has to be called before the client binds, because the description is sent during binding.
  void setDescription(const std::string& sdp) { sessionInfo->setSdp(std::make_unique<Sdp>(sdp)); }
  void send(const std::shared_ptr<InterleavedMessageContainer>& c) { media->sendMessageToSinks(*c); }

  bool ready = true;
  std::vector<uint32_t> events;
  std::string closeText;
  std::shared_ptr<RecordingNode> media = std::make_shared<RecordingNode>();
};

// Replaces process-wide state for each test: the stream services, the connection times and the
// alias factory. What SetUp() saves, cleanup() puts back, so a test may change the times freely.
class RtpServerConnectionTest : public tcptest::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    savedServices_ = rtspStreamServices();
    savedTimes_ = RtpServerConnection::times();
    getServerContext().aliasFactory = std::make_shared<AliasFactory>();
    RtspStreamServices& s = rtspStreamServices();
    // The look-up captures the fixture and reads its streams map at the time of the call. It must
    // not outlive the fixture, which is why cleanup() restores the saved services. An unknown name
    // gives null, which a client sees as "stream not found".
    s.findLive = [this](const std::string& name) -> std::shared_ptr<Connection> {
      auto it = streams.find(name);
      return it == streams.end() ? nullptr : it->second;
    };
    // Every attempt to create a stream is refused. The reply text reappears in the log line
    // expected for the "pull" alias.
    s.addStream = [](const Alias&) { return RtspStreamServices::Reply{409, "Stream name already exists"}; };
    // With no switcher look-up installed, a switcher alias ends like one whose stream does not
    // exist.
    s.findSwitcher = nullptr;
    s.openRecording = nullptr;
  }
  void cleanup() override {
    streams.clear();
    rtspStreamServices() = savedServices_;
    RtpServerConnection::times() = savedTimes_;
    getServerContext().aliasFactory.reset();
  }

  // Registers the stream and one alias for it. The alias is used up by the first client that names
  // it, so a test that binds a second client has to add another. A second call with the same name
  // replaces the stream in the map.
  std::shared_ptr<TestStream> addStream(const std::string& name, const std::string& alias = "a") {
    auto stream = std::make_shared<TestStream>(name);
    streams[name] = stream;
    getServerContext().aliasFactory->addLiveAlias(alias, 60, false, name, false, true);
    return stream;
  }
  // The socket is held strongly and the output weakly: expired() then tells whether the program
  // has let go of the connection. A test that keeps the result of lock() keeps the output alive
  // itself.
  struct Client {
    std::shared_ptr<Socket> socket;
    std::weak_ptr<RtpServerConnection> output;
  };
  // Wires both directions: the output sends to the socket as its sink, while client text and
  // socket events return through setSource() and addListener(). Once the local pointer is gone,
  // the entry in serverConnections keeps the output alive until a stream adopts it.
  Client connect() {
    auto socket = std::make_shared<Socket>();
    auto output = std::make_shared<RtpServerConnection>("127.0.0.1");
    output->holdReference(socket);
    serverConnections[output->getId().id] = output;
    output->addSink(socket, nullptr, true, true);
    socket->setSource(output);
    socket->addListener(output);
    return {socket, output};
  }
  // Client text travels from the socket up to its source, the output, within the call, so its
  // effects can be checked on the next line.
  static void say(const Client& c, const std::string& text) { c.socket->sendToSource(DataMessage(text)); }
  // Connects and binds to alias "a", which must exist and be unused. An empty format leaves the
  // output_format key out altogether, which selects raw RTP.
  Client bound(const std::string& format = "") {
    Client c = connect();
    say(c, "{\"type\": \"ALIAS_NAME\", \"data\": \"a\"" +
               (format.empty() ? std::string() : ", \"output_format\": \"" + format + "\"") + "}");
    return c;
  }

  std::map<std::string, std::shared_ptr<Connection>> streams;

 private:
  RtspStreamServices savedServices_;
  RtpServerConnection::Times savedTimes_;
};

// Each client message and what becomes of the connection.
TEST_F(RtpServerConnectionTest, ClientMessages) {
  struct Case {
    const char* name;
    std::string text;
    bool closes;
    std::string logged;  // after "rtpServerConnection(127.0.0.1) - "
  };
  // The stream's alias is one that no case names, so "nope" fails at the alias look-up and not for
  // want of a stream.
  addStream("cam", "persistent-unused");
  std::vector<Case> cases = {
      {"not JSON", "hello", true, "bad request: invalid JSON: hello"},
      {"not an object", "[1]", true, "bad request: invalid JSON: [1]"},
      {"unknown type", "{\"type\": \"PING\"}", false, "bad request: unknown message type: PING"},
      {"no type", "{}", false, "bad request: unknown message type: "},
      {"PONG before binding", "{\"type\": \"PONG\"}", false, ""},
      {"ALIAS_NAME without data", "{\"type\": \"ALIAS_NAME\"}", true,
       "bad request: missing, invalid type or empty ALIAS_NAME"},
      {"ALIAS_NAME with empty data", "{\"type\": \"ALIAS_NAME\", \"data\": \"\"}", true,
       "bad request: missing, invalid type or empty ALIAS_NAME"},
      {"ALIAS_NAME with a number", "{\"type\": \"ALIAS_NAME\", \"data\": 5}", true,
       "bad request: missing, invalid type or empty ALIAS_NAME"},
      {"unknown alias", "{\"type\": \"ALIAS_NAME\", \"data\": \"nope\"}", true,
       "bad request: alias not found, alias: nope"},
  };
  // Texts that are no object, nested past the bound or deep enough to have
  // overflowed a recursive parse, are refused like any other bad JSON.
  for (const OutsideJsonCase& c : outsideJsonCases()) {
    // Only the fixed start of the log line is expected here, without the text itself.
    if (!c.isObject) cases.push_back({c.name.c_str(), c.text, true, "bad request: invalid JSON: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = connect();
    say(client, c.text);
    // Both directions are checked: a bad message that should be tolerated, such as an unknown
    // type, must leave the output alive.
    EXPECT_EQ(client.output.expired(), c.closes);
    if (!c.logged.empty()) {
      EXPECT_NE(log().find("rtpServerConnection(127.0.0.1) - " + c.logged), std::string::npos) << log();
    }
    // Connections that survived their case are still owned by this table, so it is emptied before
    // the next one.
    serverConnections.clear();
  }
}

// Calls the parser directly, without a connection. Names match by exact case, so "mp4" gives 0
// like a missing key, and the number 2 is not taken for format 2 because the value must be a
// string.
TEST_F(RtpServerConnectionTest, OutputFormatIsReadFromTheFirstAliasNameOnly) {
  rapidjson::Document d;
  const std::pair<const char*, uint32_t> formats[] = {
      {"{\"output_format\": \"MP4\"}", 1}, {"{\"output_format\": \"MP4_FRAGMENTED\"}", 2},
      {"{\"output_format\": \"mp4\"}", 0}, {"{\"output_format\": 2}", 0}, {"{}", 0}};
  for (const auto& [text, format] : formats) {
    d.Parse(text);
    EXPECT_EQ(parseOutputFormat(d), format) << text;
  }
}

// Three aliases that exist but lead to no stream, each by another path: a name missing from the
// map, a pull that addStream refuses, and a switcher without a look-up. In each case the output
// must be gone and the alias consumed.
TEST_F(RtpServerConnectionTest, UnusableAliasesAndStreams) {
  auto& f = *getServerContext().aliasFactory;
  f.addLiveAlias("gone", 60, false, "nostream", false, true);
  f.addLiveRtspAlias("pull", 60, false, "live_9", "rtsp://127.0.0.1:1/x", "rtsp", "", 80, "av", "");
  f.addSwitcherAlias("sw", 60, false, "switcher", true);
  const std::pair<std::string, std::string> cases[] = {
      {"gone", "bad request: stream not found"},
      {"pull", "cannot create stream: Stream name already exists"},
      {"sw", "bad request: stream not found"},
  };
  for (const auto& [alias, logged] : cases) {
    SCOPED_TRACE(alias);
    Client c = connect();
    say(c, "{\"type\": \"ALIAS_NAME\", \"data\": \"" + alias + "\"}");
    EXPECT_TRUE(c.output.expired());
    EXPECT_NE(log().find("rtpServerConnection(127.0.0.1) - " + logged), std::string::npos);
    // The non-persistent alias was used up by the failed attempt.
    EXPECT_EQ(f.getAliases().count(alias), 0u);
  }
}

TEST_F(RtpServerConnectionTest, RawRtpStartsWithTheDescriptionThenTheFirstKeyFrame) {
  auto stream = addStream("cam");
  Client c = bound();
  // This pointer keeps the output alive to the end of the test, so its state can be read after the
  // stream has taken it over.
  auto output = c.output.lock();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->getState(), RtpServerConnection::Bound);
  // Binding hands ownership over: the stream holds the output in its client table and the entry
  // made by connect() is removed.
  EXPECT_EQ(serverConnections.count(output->getId().id), 0u) << "the stream owns it now";
  ASSERT_EQ(c.socket->messages.size(), 2u);
  EXPECT_EQ(c.socket->messages[0],
            std::string("\x02\x03", 2) +
                "{\"stream_metadata\": {\"video\": {\"sps\": \"Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g\","
                "\"pps\": \"aO88sA==\",\"width\": 640,\"height\": 360},\"audio\": {\"sample_rate\": 16000,"
                "\"channel_count\": 1,\"profile_level_id\": 2,\"audio_object_type\": 2}}}");
  // The description comes first as type 3, then the SDP text unchanged as type 0; both are sent
  // before any media.
  EXPECT_EQ(c.socket->messages[1], std::string("\x02\x00", 2) + kSdp);

  rtptest::Source source;
  stream->send(source.video(1000, kSlice));  // before any key frame: never sent
  stream->send(source.audio(500));
  stream->send(rtptest::Source::report(1, 1000, 1));
  EXPECT_EQ(c.socket->messages.size(), 2u);
  auto key = source.video(4000, kIdr);
  // Eight different bytes make the byte order visible: they must appear most significant first at
  // offsets 6 to 13 of the message.
  key->attributes.time = 0x0102030405060708ull;
  stream->send(key);
  stream->send(source.video(4000 + 9000, rtptest::kSps));  // parameter sets alone: relayed too
  stream->send(rtptest::Source::report(1, 4000, 2));       // RTCP: not sent
  stream->send(source.audio(16000));
  stream->send(source.audio(16000 + 1600));
  stream->send(source.video(4000 + 9000, kSlice));
  // Seven messages: the two from binding, the key frame, the parameter set, two audio packets and
  // the last picture. Neither the RTCP report nor anything sent ahead of the key frame shows up.
  ASSERT_EQ(c.socket->types(), (std::vector<int>{3, 0, 1, 1, 2, 2, 1}));
  const std::string& first = c.socket->messages[2];
  // A media message has 14 bytes in front: 2 and the type, four bytes of media time in
  // milliseconds, and eight bytes of the packet's time attribute. The first packet sent has media
  // time 0.
  EXPECT_EQ(first.substr(0, 14), std::string("\x02\x01\0\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08", 14));
  // The RTP packet follows without the four bytes of interleaved framing that precede it in the
  // container.
  EXPECT_EQ(first.substr(14), std::string(reinterpret_cast<const char*>(key->message->getData()) + 4,
                                          key->message->getSize() - 4));
  EXPECT_EQ(c.socket->messages[3].substr(2, 4), std::string("\0\0\0\x64", 4));  // the SPS: 9000 / 90 kHz
  // Each track counts from its own first packet sent. The audio at 500 was dropped and sets no
  // origin, so 16000 becomes zero and 17600 gives 1600 ticks.
  EXPECT_EQ(c.socket->messages[4].substr(2, 4), std::string("\0\0\0\0", 4));    // audio starts at 0 too
  EXPECT_EQ(c.socket->messages[5].substr(2, 4), std::string("\0\0\0\x64", 4));  // 1600 / 16 kHz = 100 ms
  EXPECT_EQ(c.socket->messages[6].substr(2, 4), std::string("\0\0\0\x64", 4));  // 9000 / 90 kHz
}

// The parameter sets are the source's text: whatever it holds, the stream
// description stays one JSON document that carries them unchanged.
TEST_F(RtpServerConnectionTest, StreamDescriptionEscapesTheSourcesParameterSets) {
  // The first pair holds quotes, braces and a backslash that would end the string or the object if
  // copied as they are. The second holds control characters, a zero byte and bytes past ASCII; its
  // explicit length of 7 keeps the zero from cutting it short.
  const std::string sets[][2] = {
      {"Z2Q\"}}{\"x\":\"", "aO8\\\""},
      {"Z2Q\x01\x1f\tA", std::string("aO8\0\x7f\xc3\xa9", 7)},
  };
  for (const auto& [sps, pps] : sets) {
    SCOPED_TRACE(sps);
    std::string sdp = kSdp;
    const std::string original = "Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g,aO88sA==";
    // Replaces both sets in one go, joined by the comma that separates them in the SDP.
    sdp.replace(sdp.find(original), original.size(), sps + "," + pps);
    auto stream = addStream("cam");
    stream->setDescription(sdp);
    Client c = bound();
    ASSERT_GE(c.socket->messages.size(), 1u);
    ASSERT_EQ(c.socket->types().front(), RtpServerConnection::TypeStreamDescription);
    const std::string text = c.socket->messages[0].substr(2);
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    ASSERT_FALSE(d.HasParseError()) << text;
    ASSERT_TRUE(d.IsObject() && d.HasMember("stream_metadata")) << text;
    const rapidjson::Value& metadata = d["stream_metadata"];
    ASSERT_TRUE(metadata.IsObject() && metadata.HasMember("video") && metadata.HasMember("audio")) << text;
    // Exact member counts here and for the video show that no text from the source has turned into
    // a key of its own.
    EXPECT_EQ(metadata.MemberCount(), 2u) << text;
    const rapidjson::Value& video = metadata["video"];
    EXPECT_EQ(video.MemberCount(), 4u) << text;
    EXPECT_EQ(std::string(video["sps"].GetString(), video["sps"].GetStringLength()), sps);
    // Bytes past ASCII come back as the code points of the same value.
    std::string expected;
    for (const char ch : pps) {
      const auto byte = static_cast<uint8_t>(ch);
      // Writes the byte's value as a two-byte UTF-8 sequence: 0xc3 becomes 0xc3 0x83, and 0xa9
      // becomes 0xc2 0xa9.
      if (byte < 0x80) expected += ch;
      else expected += {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f))};
    }
    EXPECT_EQ(std::string(video["pps"].GetString(), video["pps"].GetStringLength()), expected);
    streams.clear();
    serverConnections.clear();
    // The alias was used up by this round, and a fresh factory lets the next addStream() register
    // "a" again.
    getServerContext().aliasFactory = std::make_shared<AliasFactory>();
  }
}

TEST_F(RtpServerConnectionTest, MediaTimeRunsOnAcrossATimestampWrap) {
  auto stream = addStream("cam");
  Client c = bound();
  rtptest::Source source;
  stream->send(source.video(0xFFFFF000u, kIdr));
  stream->send(source.video(0x00000800u, kSlice));
  auto output = c.output.lock();
  // Ticks count from the first key frame, modulo 2^32: 0x800 - 0xFFFFF000 is 0x1800. Index 0 is
  // the video track, 1 the audio.
  EXPECT_EQ(output->getMediaTicks(0), 0x1800);
  // A picture sent in decode order (B-frames) keeps its own, earlier time.
  stream->send(source.video(0x00000700u, kSlice));
  EXPECT_EQ(output->getMediaTicks(0), 0x1700);
  stream->send(source.video(0x00000C00u, kSlice));
  EXPECT_EQ(output->getMediaTicks(0), 0x1C00);
  // A step back beyond a second is the source's clock stepping: the time goes on.
  stream->send(source.video(0x00000C00u - 90001, kSlice));
  // 90001 ticks are one more than a second at 90 kHz. The packet gets the latest time, 0x1C00, and
  // becomes the new reference, so the 3600 ticks of the next one are added to it.
  EXPECT_EQ(output->getMediaTicks(0), 0x1C00);
  stream->send(source.video(0x00000C00u - 90001 + 3600, kSlice));
  EXPECT_EQ(output->getMediaTicks(0), 0x1C00 + 3600);
  // Audio never reorders: any step back goes on from the latest time.
  stream->send(source.audio(48000));
  stream->send(source.audio(47000));
  // The step back is only 1000 ticks, yet the result stays at 0 and does not become -1000; the
  // tolerance for reordering is for video alone.
  EXPECT_EQ(output->getMediaTicks(1), 0);
}

TEST_F(RtpServerConnectionTest, LiveVideoIsHeldBackPastOneSecondAndDroppedAtAKeyFrameAfterTwo) {
  auto stream = addStream("cam");
  Client c = bound();
  auto output = c.output.lock();
  rtptest::Source source;
  stream->send(source.video(90000, kIdr));
  // Distances are measured from the picture at 90000, so this one is 90000 ticks ahead and the
  // next, at 90001, is the first past the limit.
  stream->send(source.video(90000 + 90000, kSlice));  // exactly 1.0 s: sent
  stream->send(source.video(90000 + 90001, kSlice));  // past 1.0 s: held
  stream->send(source.audio(100));                    // audio never waits
  EXPECT_EQ(c.socket->types(), (std::vector<int>{3, 0, 1, 1, 2}));
  EXPECT_EQ(output->getPaceQueueSize(), 1u);
  stream->send(source.video(90000 + 180000, kSlice));  // 2.0 s, not a key frame: held
  stream->send(source.video(90000 + 180001, kIdr));    // past 2.0 s at a key frame: the queue goes
  // The two pictures that waited are gone, and what remains is the key frame itself, which is
  // still too far ahead to be sent.
  EXPECT_EQ(output->getPaceQueueSize(), 1u);
  EXPECT_NE(log().find("cam - connection too slow, packets dropped"), std::string::npos);
  // A drain sends what waits, paced anew from it.
  c.socket->drain();
  EXPECT_EQ(output->getPaceQueueSize(), 0u);
  EXPECT_EQ(c.socket->types().back(), 1);
  // Five messages went out before and the held key frame makes six; the dropped pictures never
  // reach the socket.
  EXPECT_EQ(c.socket->messages.size(), 6u);
  // The drain is passed on to the stream after the output has used it.
  EXPECT_EQ(stream->events.back(), EventCode::OutputDrained);
}

// H.264 with B-frames: a picture sent before the pictures presented ahead of
// it. Measured from a reference picture right after a drain, the B-frames
// that follow it step back; they go out in the order they came, at once, and
// the client stays.
TEST_F(RtpServerConnectionTest, BFramesAreSentInArrivalOrderWithoutHoldingOrClosing) {
  auto stream = addStream("cam");
  Client c = bound();
  auto output = c.output.lock();
  rtptest::Source source;
  stream->send(source.video(90000, kIdr));
  // Clears the pacing reference, so picture 4, the next one sent, becomes it and pictures 2, 1 and
  // 3 lie before it.
  c.socket->drain();
  // Picture numbers in sending order, 3600 ticks or 40 ms apart. The furthest, 12, is 320 ms after
  // picture 4, well within the second that is sent at once.
  const int order[] = {4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11};
  for (int f : order) stream->send(source.video(90000 + 3600 * f, kSlice));
  ASSERT_FALSE(c.output.expired()) << log();
  EXPECT_EQ(output->getPaceQueueSize(), 0u);
  ASSERT_EQ(c.socket->messages.size(), 2u + 1 + std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) {
    const std::string& m = c.socket->messages[3 + i];
    // The RTP timestamp is at byte 4 of the packet, so at 14 + 4 = 18 of the message, most
    // significant byte first. The casts keep bytes above 127 from being sign-extended.
    const uint32_t ts = (uint32_t(uint8_t(m[18])) << 24) | (uint8_t(m[19]) << 16) | (uint8_t(m[20]) << 8) | uint8_t(m[21]);
    EXPECT_EQ(ts, 90000u + 3600 * order[i]) << i;
  }
}

// A client that reads too slowly for a stream whose key frames are far apart:
// the held video stops at its bound, and the client resumes at the next key
// frame after a drain.
TEST_F(RtpServerConnectionTest, PaceQueueIsBoundedAndResumesAtAKeyFrame) {
  auto stream = addStream("cam");
  Client c = bound();
  auto output = c.output.lock();
  rtptest::Source source;
  uint32_t ts = 90000;
  stream->send(source.video(ts, kIdr));
  std::vector<uint8_t> big(1400, 0x11);
  // The low five bits of the first byte give NAL unit type 1, a slice that is no key frame.
  // Nothing in the loop can therefore end the skipping.
  big[0] = 0x41;
  // Eight seconds of media at 400 packets a second, never drained: far past the bound.
  for (int i = 0; i < 3200; ++i) {
    // 225 ticks are 2.5 ms, so 400 packets make one second. The eight seconds stay short of the
    // ten after which a client that never drains is closed.
    ts += 225;
    stream->send(source.video(ts, big));
    ASSERT_LE(output->getPaceQueueBytes(), RtpServerConnection::kMaxPaceQueueBytes);
    ASSERT_LE(output->getPaceQueueSize(), RtpServerConnection::kMaxPaceQueuePackets);
  }
  ASSERT_FALSE(c.output.expired());
  EXPECT_TRUE(output->isSkippingToKeyframe());
  EXPECT_NE(log().find("cam - connection too slow, pace queue full: video dropped until the next key frame"),
            std::string::npos);
  c.socket->drain();
  // Counted after the drain, since the drain itself may send what was held.
  const size_t before = c.socket->messages.size();
  stream->send(source.video(ts += 225, big));
  EXPECT_EQ(c.socket->messages.size(), before) << "not a key frame";
  stream->send(source.video(ts += 225, kIdr));
  EXPECT_FALSE(output->isSkippingToKeyframe());
  ASSERT_EQ(c.socket->messages.size(), before + 1);
  EXPECT_EQ(c.socket->messages.back()[1], 1);
  // The NAL unit starts after the 14 bytes of the message header and the 12 of the RTP header.
  EXPECT_EQ(static_cast<uint8_t>(c.socket->messages.back()[14 + 12]), 0x65) << "the key frame";
}

TEST_F(RtpServerConnectionTest, EndOfStreamInRawRtpGoesAheadOfHeldVideoAndKeepsTheSocket) {
  auto stream = addStream("cam");
  Client c = bound();
  rtptest::Source source;
  stream->send(source.video(90000, kIdr));
  stream->send(source.video(90000 + 100000, kSlice));  // held
  // A container without a packet: only its attribute tells the output that the stream has ended.
  auto end = std::make_shared<InterleavedMessageContainer>();
  end->attributes.endOfStream = true;
  stream->send(end);
  // The end is sent at once, with no drain in between, while the held picture is still waiting.
  EXPECT_EQ(c.socket->messages.back(), std::string("\x02\x07", 2));
  // Raw RTP announces the end only to the client; the flag that ends the socket stays unset,
  // unlike in fragmented MP4 output.
  EXPECT_FALSE(c.socket->endOfStream.back());
  EXPECT_FALSE(c.output.expired());
}

TEST_F(RtpServerConnectionTest, FragmentedMp4StartsWithTheFileTypeBoxAndEndsTheSocket) {
  auto stream = addStream("cam");
  Client c = bound("MP4_FRAGMENTED");
  EXPECT_TRUE(c.socket->messages.empty()) << "no description or SDP in MP4 output";
  rtptest::Source source;
  stream->send(source.video(1000, kSlice));
  EXPECT_TRUE(c.socket->messages.empty());
  stream->send(source.video(4000, kIdr));
  ASSERT_EQ(c.socket->messages.size(), 1u);
  EXPECT_EQ(c.socket->messages[0].substr(0, 2), std::string("\x02\x05", 2));
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x18
  // would swallow the f of "ftyp". The length is given since the text starts with zero bytes.
  EXPECT_EQ(c.socket->messages[0].substr(2, 12), std::string("\0\0\0\x18" "ftypmp42", 12));
  for (uint32_t i = 1; i < 4; ++i) stream->send(source.video(4000 + 3600 * i, kSlice));
  auto end = std::make_shared<InterleavedMessageContainer>();
  end->attributes.endOfStream = true;
  stream->send(end);
  EXPECT_EQ(c.socket->messages.back(), std::string("\x02\x07", 2));
  EXPECT_TRUE(c.socket->endOfStream.back());
  // All messages but the last must be MP4 data without the end flag, so the socket is ended once
  // and only after the data. Writing i + 1 keeps the unsigned comparison right for an empty list.
  for (size_t i = 0; i + 1 < c.socket->messages.size(); ++i) {
    EXPECT_EQ(c.socket->messages[i][1], 5);
    EXPECT_FALSE(c.socket->endOfStream[i]);
  }
}

TEST_F(RtpServerConnectionTest, KeepAliveSendsPongAndClosesAClientThatNeverAnswers) {
  // Short times keep the test quick; the limit of 250 ms falls between the ticks at 200 and 300
  // ms.
  RtpServerConnection::times().keepAlive = 100ms;
  RtpServerConnection::times().pongTimeoutMs = 250;
  auto stream = addStream("cam");
  Client c = bound();
  const std::string pong = std::string("\x02\x06", 2) + "{\"type\": \"PONG\"}";
  // Two messages come from binding, so the third is the first PONG, sent although the client has
  // not said anything since.
  ASSERT_TRUE(runUntil([&] { return c.socket->messages.size() == 3; }, 2s));
  EXPECT_EQ(c.socket->messages[2], pong);
  // Answered: one PONG per tick that finds the client's answer.
  say(c, "{\"type\": \"PONG\"}");
  ASSERT_TRUE(runUntil([&] { return c.socket->messages.size() == 4; }, 2s));
  EXPECT_EQ(c.socket->messages[3], pong);
  // Never answered, output draining all the time: closed once the clock passes the limit.
  ASSERT_TRUE(runUntil(
      [&] {
        // The lock lives only as long as this statement, so it no longer holds the output when
        // expired() is read. The drains show that reading alone does not count as an answer.
        if (auto o = c.output.lock()) c.socket->drain();
        return c.output.expired();
      },
      3s));
  EXPECT_NE(log().find("rtpServerConnection(127.0.0.1) - connection timeout"), std::string::npos);
  EXPECT_EQ(stream->closeText, "rtpServerConnection(127.0.0.1) - close connection");
}

// A client that stops reading: a full socket output, or live video sent on
// for ten seconds of media without a single drain, closes it.
TEST_F(RtpServerConnectionTest, AClientThatStopsReadingIsClosed) {
  auto stream = addStream("cam");
  {
    Client c = bound("MP4_FRAGMENTED");
    RuntimeError error("tcpServerConnection(127.0.0.1) - output buffer full", "x.cpp", 1);
    // The warning carries the socket's own prefix, whereas the expected log line has the output's
    // prefix and only the text after the dash.
    c.socket->notifyListeners(EventCode::Warning, error.what(), std::make_shared<MetadataError>(&error, 503));
    EXPECT_TRUE(c.output.expired());
    EXPECT_NE(log().find("rtpServerConnection(127.0.0.1) - connection too slow: output buffer full"),
              std::string::npos);
  }
  // The first client used up alias "a"; the second needs a new one.
  getServerContext().aliasFactory->addLiveAlias("a", 60, false, "cam", false, true);
  Client c = bound();
  rtptest::Source source;
  stream->send(source.video(90000, kIdr));
  // One picture per second of media and no drain. Ten seconds are still tolerated; the eleventh
  // closes the client, as the number in the log shows.
  for (uint32_t t = 1; t <= 11 && !c.output.expired(); ++t) stream->send(source.video(90000 + 90000 * t, kSlice));
  EXPECT_TRUE(c.output.expired());
  EXPECT_NE(log().find("connection too slow: nothing read for 11 seconds of media"), std::string::npos) << log();
}

TEST_F(RtpServerConnectionTest, ALaterAliasNameTakesOnlyRecordings) {
  auto stream = addStream("cam");
  Client c = bound();
  say(c, "{\"type\": \"ALIAS_NAME\", \"data\": \"nope\"}");
  EXPECT_TRUE(c.output.expired());
  // The pattern ends with the line break: for a later ALIAS_NAME the log does not add the alias,
  // as it does for the first.
  EXPECT_NE(log().find("rtpServerConnection(127.0.0.1) - bad request: alias not found\n"), std::string::npos);

  getServerContext().aliasFactory->addLiveAlias("a", 60, false, "cam", false, true);
  getServerContext().aliasFactory->addLiveAlias("b", 60, false, "cam", false, true);
  Client d = bound();
  // Alias "b" is valid but leads to a live stream, so the request is refused and the bound client
  // is closed with it.
  say(d, "{\"type\": \"ALIAS_NAME\", \"data\": \"b\", \"output_format\": \"MP4\"}");
  EXPECT_TRUE(d.output.expired());
  EXPECT_NE(log().find("rtpServerConnection(127.0.0.1) - repetitive alias is allowed only for recordings"),
            std::string::npos);
  EXPECT_EQ(getServerContext().aliasFactory->getAliases().count("b"), 0u) << "taken all the same";
}

TEST_F(RtpServerConnectionTest, TheEndOfTheWebSocketEndsTheOutput) {
  auto stream = addStream("cam");
  Client c = bound();
  c.socket->end("tcpServerConnection(127.0.0.1) - EOF");
  EXPECT_TRUE(c.output.expired());
  // The socket's reason reaches the stream unchanged; after a timeout the stream gets a text of
  // the output's own.
  EXPECT_EQ(stream->closeText, "tcpServerConnection(127.0.0.1) - EOF");
}

}  // namespace
