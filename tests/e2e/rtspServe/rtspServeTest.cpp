// Real players against the real media server: a camera stream pulled from
// GStreamer's RTSP server is served again over RTSP (TCP-interleaved) through
// aliases that the control API makes; ffprobe and ffmpeg play it, a plain
// socket client checks the refusals on the wire, a pushed stream feeds a
// viewer that reads and one that does not.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "rtspServePeers.h"

namespace {

using namespace servetest;

std::string aliasBody(const std::string& source, const std::string& alias) {
  return "{\"rtsp_url\": \"" + source + "\", \"alias_name\": \"" + alias + "\", \"timeout\": 60}";
}

// The codec names ffprobe lists for a URL, one per line.
std::string probe(const std::string& url) {
  std::string out;
  run("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 '" +
          url + "'",
      &out);
  return out;
}

// The value of "a=control:" in the first section of that media type.
std::string controlOf(const std::string& sdp, const std::string& media) {
  const size_t section = sdp.find("m=" + media);
  if (section == std::string::npos) return {};
  const size_t control = sdp.find("a=control:", section);
  if (control == std::string::npos) return {};
  return sdp.substr(control + 10, sdp.find('\r', control) - control - 10);
}

// The source pulled as the stream "cam" and served through a persistent live
// alias with the key-frame buffer; true when both were made.
bool bufferedAlias(MediaServer& server, const std::string& source, const std::string& alias) {
  return server.post("/api/stream/add", "{\"rtsp_url\": \"" + source + "\", \"stream_name\": \"cam\"}") == 200 &&
         server.post("/api/alias/add_live", "{\"alias_name\": \"" + alias +
                                                "\", \"stream_name\": \"cam\", \"timeout\": 60, "
                                                "\"persistent\": true, \"buffer\": true}") == 200;
}

class RtspServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready) << readFile(server.dir() + "/console.log");
  }
  MediaServer server;
};

TEST_F(RtspServeTest, PlayersReadAPulledCameraThroughAnAlias) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "view1")), 200);
  const std::string codecs = probe(server.url("view1"));
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs << server.log();
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;

  // The alias was used once; the on-demand stream closes with its player.
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "view2")), 200);
  const std::string file = server.dir() + "/copy.mkv";
  std::string out;
  EXPECT_EQ(run("timeout 90 ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + server.url("view2") +
                    "' -t 4 -c copy -y '" + file + "'",
                &out),
            0)
      << out;
  out.clear();
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + file + "' -f null -", &out), 0);
  EXPECT_EQ(out, "") << "decoding the recorded copy reported errors";
  run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'", &out);
  EXPECT_GT(std::atof(out.c_str()), 2.0) << out;
  run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file + "'", &out);
  EXPECT_NE(out.find("h264"), std::string::npos);
  EXPECT_NE(out.find("aac"), std::string::npos);

  // A used non-persistent alias is gone for the next player.
  RtspPeer peer(server.rtspPort);
  peer.request("OPTIONS", server.url("view1"), 1);
  EXPECT_EQ(peer.request("DESCRIBE", server.url("view1"), 2).rfind("RTSP/1.0 404 Alias Not Found\r\n", 0), 0u);
  EXPECT_TRUE(peer.waitForEnd(15s));
}

TEST_F(RtspServeTest, TwoPlayersShareOneStream) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_TRUE(bufferedAlias(server, source.url, "both")) << server.log();
  std::string first, second;
  std::thread a([&] { first = probe(server.url("both")); });
  std::thread b([&] { second = probe(server.url("both")); });
  a.join();
  b.join();
  for (const std::string* codecs : {&first, &second}) {
    EXPECT_NE(codecs->find("h264"), std::string::npos) << *codecs << server.log();
    EXPECT_NE(codecs->find("aac"), std::string::npos) << *codecs;
  }
  // Both sessions of one stream carry the stream's session id.
  RtspPeer x(server.rtspPort), y(server.rtspPort);
  std::string sessions[2];
  int i = 0;
  for (RtspPeer* p : {&x, &y}) {
    p->request("OPTIONS", server.url("both"), 1);
    const std::string sdp = p->request("DESCRIBE", server.url("both"), 2);
    const std::string setup = p->request("SETUP", server.url("both") + "/" + controlOf(sdp, "video"), 3,
                                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: [^\r]+"))) << setup;
    sessions[i++] = m.str();
  }
  EXPECT_EQ(sessions[0], sessions[1]);
}

// H.264 NAL units that carry no picture: SEI 6, SPS 7, PPS 8, delimiter 9.
bool noPicture(uint8_t nal) { return (nal & 0x1F) >= 6 && (nal & 0x1F) <= 9; }

// Every RTP packet of the source reaches the reader in order: sequence numbers
// without gaps, delimiters, SEI and in-band parameter sets included. Through a
// live alias without and with the key-frame buffer.
TEST_F(RtspServeTest, EveryPacketOfTheSourceIsRelayedInOrder) {
  Source source({"--hrd"});
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/stream/add", "{\"rtsp_url\": \"" + source.url + "\", \"stream_name\": \"cam\"}"), 200);
  for (const char* buffer : {"false", "true"}) {
    SCOPED_TRACE(std::string("buffer ") + buffer);
    const std::string alias = std::string("relay") + buffer;
    ASSERT_EQ(server.post("/api/alias/add_live", "{\"alias_name\": \"" + alias +
                                                     "\", \"stream_name\": \"cam\", \"timeout\": 60, "
                                                     "\"persistent\": true, \"buffer\": " + buffer + "}"),
              200);
    RtspPeer peer(server.rtspPort);
    peer.keepFrames = true;
    peer.request("OPTIONS", server.url(alias), 1);
    const std::string sdp = peer.request("DESCRIBE", server.url(alias), 2);
    const std::string setup = peer.request("SETUP", server.url(alias) + "/" + controlOf(sdp, "video"), 3,
                                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: ([^;\r]+)"))) << setup;
    const std::string session = "Session: " + m.str(1) + "\r\n";
    peer.request("SETUP", server.url(alias) + "/" + controlOf(sdp, "audio"), 4,
                 "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + session);
    ASSERT_NE(peer.request("PLAY", server.url(alias), 5, session).find("200 OK"), std::string::npos);
    peer.readFrames(4s);

    int gaps = 0, pictureless = 0, sei = 0;
    size_t rtp[4] = {0, 0, 0, 0};
    int previous[4] = {-1, -1, -1, -1};
    for (const std::string& frame : peer.kept) {
      const uint8_t channel = static_cast<uint8_t>(frame[1]);
      if (channel > 3 || channel % 2 == 1 || frame.size() < 17) continue;
      ++rtp[channel];
      const int sequence = (static_cast<uint8_t>(frame[6]) << 8) | static_cast<uint8_t>(frame[7]);
      if (previous[channel] >= 0 && sequence != ((previous[channel] + 1) & 0xFFFF)) ++gaps;
      previous[channel] = sequence;
      if (channel != 0) continue;
      const size_t payload = 16 + 4 * (static_cast<uint8_t>(frame[4]) & 0x0F);
      if (payload >= frame.size()) continue;
      const uint8_t nal = static_cast<uint8_t>(frame[payload]);
      bool anyPicture = false, anySei = false;
      if ((nal & 0x1F) == 24) {  // STAP-A
        for (size_t at = payload + 1; at + 2 < frame.size();) {
          const size_t size = (static_cast<uint8_t>(frame[at]) << 8) | static_cast<uint8_t>(frame[at + 1]);
          if (size == 0 || at + 2 + size > frame.size()) break;
          const uint8_t unit = static_cast<uint8_t>(frame[at + 2]);
          anyPicture = anyPicture || !noPicture(unit);
          anySei = anySei || (unit & 0x1F) == 6;
          at += 2 + size;
        }
      } else {
        const uint8_t type = (nal & 0x1F) == 28 && payload + 1 < frame.size()
                                 ? static_cast<uint8_t>(frame[payload + 1])
                                 : nal;
        anyPicture = !noPicture(type);
        anySei = (type & 0x1F) == 6;
      }
      if (!anyPicture) ++pictureless;
      if (anySei) ++sei;
    }
    EXPECT_GT(rtp[0], 50u) << server.log();
    EXPECT_GT(rtp[2], 50u);
    EXPECT_EQ(gaps, 0);
    EXPECT_GT(pictureless, 20) << "delimiters, SEI and parameter sets must reach the reader";
    EXPECT_GT(sei, 20);
  }
}

// Every refusal reaches the client before the server ends the connection.
TEST_F(RtspServeTest, RefusalsAreReceivedBeforeTheEnd) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/stream/add", "{\"rtsp_url\": \"" + source.url + "\", \"stream_name\": \"cam\"}"), 200);
  ASSERT_EQ(server.post("/api/alias/add_live",
                        "{\"alias_name\": \"live\", \"stream_name\": \"cam\", \"timeout\": 60, "
                        "\"persistent\": true, \"buffer\": true}"),
            200);
  const std::string live = server.url("live");

  {  // DESCRIBE before OPTIONS: no reply, the connection ends.
    RtspPeer p(server.rtspPort);
    EXPECT_EQ(p.request("DESCRIBE", live, 1), "");
    EXPECT_TRUE(p.waitForEnd(15s));
  }
  {  // A second OPTIONS.
    RtspPeer p(server.rtspPort);
    EXPECT_EQ(p.request("OPTIONS", live, 1).rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u);
    EXPECT_EQ(p.request("OPTIONS", live, 2), "");
    EXPECT_TRUE(p.waitForEnd(15s));
  }
  struct Case {
    std::string method, path, extra, body, reply;
  } cases[] = {
      {"DESCRIBE", "nope", "", "", "RTSP/1.0 404 Alias Not Found\r\nCSeq: 2\r\nDate: "},
      {"ANNOUNCE", "live", "Content-Type: application/sdp\r\n",
       "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n",
       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\nDate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RtspPeer p(server.rtspPort);
    p.request("OPTIONS", live, 1);
    EXPECT_EQ(p.request(c.method, server.url(c.path), 2, c.extra, c.body).rfind(c.reply, 0), 0u);
    EXPECT_TRUE(p.waitForEnd(15s));
  }
  {  // UDP transport is refused alone; interleaved TCP on the same connection plays until TEARDOWN.
    RtspPeer p(server.rtspPort);
    p.request("OPTIONS", live, 1);
    const std::string sdp = p.request("DESCRIBE", live, 2);
    ASSERT_EQ(sdp.rfind("RTSP/1.0 200 OK", 0), 0u) << sdp;
    EXPECT_EQ(p.request("SETUP", live + "/" + controlOf(sdp, "video"), 3,
                        "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n")
                  .rfind("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nDate: ", 0),
              0u);
    const std::string setup = p.request("SETUP", live + "/" + controlOf(sdp, "video"), 4,
                                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    EXPECT_EQ(setup.rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u) << setup;
    const std::string play = p.request("PLAY", live, 5);
    EXPECT_EQ(play.rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\nRTP-Info: url=", 0), 0u) << play;
    EXPECT_NE(play.find("Range: npt=now-\r\n"), std::string::npos);
    EXPECT_EQ(p.request("TEARDOWN", live, 6).rfind("RTSP/1.0 200 OK\r\nCSeq: 6\r\nDate: ", 0), 0u);
    EXPECT_TRUE(p.waitForEnd(15s));
    EXPECT_GT(p.frames, 0u);
  }
  // The stream outlived its viewers.
  RtspPeer p(server.rtspPort);
  p.request("OPTIONS", live, 1);
  EXPECT_EQ(p.request("DESCRIBE", live, 2).rfind("RTSP/1.0 200 OK", 0), 0u);
}

// Players left at their defaults ask for UDP first; refused with 461 they
// fall back to interleaved TCP on the same connection and play.
TEST_F(RtspServeTest, PlayersWithDefaultTransportsFallBackToTcp) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/stream/add", "{\"rtsp_url\": \"" + source.url + "\", \"stream_name\": \"cam\"}"), 200);
  ASSERT_EQ(server.post("/api/alias/add_live",
                        "{\"alias_name\": \"plain\", \"stream_name\": \"cam\", \"timeout\": 60, "
                        "\"persistent\": true, \"buffer\": true}"),
            200);
  std::string out;
  EXPECT_EQ(run("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                    server.url("plain") + "'",
                &out),
            0)
      << out << server.log();
  EXPECT_NE(out.find("h264"), std::string::npos) << out;
  EXPECT_NE(out.find("aac"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(run("timeout 90 ffmpeg -nostdin -v error -i '" + server.url("plain") + "' -t 3 -f null -", &out), 0)
      << out;
  // ffmpeg reports the refused UDP SETUP, then decodes without an error.
  std::istringstream lines(out);
  std::string line, errors;
  bool refused = false;
  while (std::getline(lines, line)) {
    if (line.find("method SETUP failed: 461 Unsupported Transport") != std::string::npos)
      refused = true;
    else
      errors += line + "\n";
  }
  EXPECT_TRUE(refused) << out;
  EXPECT_EQ(errors, "");
  // GStreamer's rtspsrc with its default protocols.
  out.clear();
  EXPECT_EQ(run("timeout 60 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                    "/tests/e2e/rtspServe/tunnelPlayer.py' '" + server.url("plain") + "' 50 40",
                &out),
            0)
      << out << server.log();
  EXPECT_NE(out.find("FRAMES 50"), std::string::npos) << out;
  EXPECT_NE(server.log().find("bad request: unsupported transport protocol (only TCP is allowed)"), std::string::npos);
}

// ffmpeg pushes (ANNOUNCE, SETUP, RECORD) through a push alias; ffprobe
// plays the pushed stream through a live alias.
TEST_F(RtspServeTest, FfmpegPushesAStreamThatPlayersRead) {
  ASSERT_EQ(server.post("/api/alias/add_recording_push",
                        "{\"alias_name\": \"up\", \"timeout\": 0, \"recording_name\": \"r\", "
                        "\"stream_name\": \"pushed\", \"mip_levels\": [{\"recording_file_path\": \"" +
                            server.dir() + "/rec\", \"recording_segment_duration\": 60}]}"),
            200);
  std::string pushOutput;
  std::thread push([&] {
    run("timeout 60 ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
        "-i sine=frequency=440:sample_rate=16000 -c:v libx264 -preset ultrafast -tune zerolatency "
        "-g 25 -c:a aac -t 10 -f rtsp -rtsp_transport tcp '" + server.url("up") + "'",
        &pushOutput);
  });
  ASSERT_TRUE(waitFor([&] {
    return server.post("/api/alias/add_live",
                       "{\"alias_name\": \"watch\", \"stream_name\": \"pushed\", \"timeout\": 0, "
                       "\"persistent\": true, \"buffer\": true}") == 200;
  }, 20s));
  const std::string codecs = probe(server.url("watch"));
  push.join();
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs << server.log();
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  EXPECT_EQ(pushOutput, "");
}

// A client pushes through a push alias; one viewer reads, one never does. The
// reader gets the pushed media; the server's memory stays bounded while far
// more than its output bounds is pushed past the stalled viewer.
TEST_F(RtspServeTest, PushedStreamFeedsViewersAndAStalledViewerCannotGrowTheServer) {
  RtspPeer pusher(server.rtspPort);
  ASSERT_EQ(startPush(server, pusher), "");
  ASSERT_EQ(server.post("/api/alias/add_live",
                        "{\"alias_name\": \"watch\", \"stream_name\": \"pushed\", \"timeout\": 60, "
                        "\"persistent\": true, \"buffer\": true}"),
            200);

  auto startViewer = [&](RtspPeer& v) {
    v.request("OPTIONS", server.url("watch"), 1);
    EXPECT_NE(v.request("DESCRIBE", server.url("watch"), 2).find("a=control:trackID=1"), std::string::npos);
    v.request("SETUP", server.url("watch") + "/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    v.send("PLAY " + server.url("watch") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  };
  RtspPeer reader(server.rtspPort);
  RtspPeer stalled(server.rtspPort, 4096);
  startViewer(reader);
  startViewer(stalled);

  uint16_t sequence = 1;
  uint32_t timestamp = 90000;
  ASSERT_TRUE(pusher.send(h264Frame(sequence++, timestamp, 0x65, 1200)));  // the only key frame
  EXPECT_EQ(reader.reply().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\nRTP-Info: url=" + server.url("watch") + "/trackID=1;seq=1;rtptime=90000", 0), 0u);
  EXPECT_EQ(stalled.reply().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u);

  std::atomic<bool> stop{false};
  std::thread readLoop([&] {
    while (!stop && !reader.eof) {
      reader.fill(100ms);
      reader.reply(0ms);  // counts and drops frames
    }
  });
  const long before = server.residentKb();
  // 80 MB of non-key video, as fast as the server takes it.
  const size_t total = 80u * 1024 * 1024;
  size_t pushed = 0;
  std::string batch;
  while (pushed < total) {
    batch.clear();
    for (int i = 0; i < 64; ++i) {
      timestamp += 3000;
      batch += h264Frame(sequence++, timestamp, 0x41, 1400);
    }
    ASSERT_TRUE(pusher.send(batch));
    pushed += batch.size();
  }
  // The pushed bytes have all been read by the server when a request behind them is answered.
  EXPECT_EQ(pusher.request("GET_PARAMETER", server.url("up"), 5).rfind("RTSP/1.0 200 OK\r\nCSeq: 5", 0), 0u);
  const long after = server.residentKb();
  stop = true;
  readLoop.join();
  std::printf("pushed %zu bytes; server resident %ld kB -> %ld kB; reader got %zu frames\n", pushed,
              before, after, reader.frames);
  EXPECT_GT(reader.frames, 1000u);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed packets resident
  EXPECT_LT(after - before, 40 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
#endif
  EXPECT_NE(server.log().find("connection too slow"), std::string::npos);
}

// Not in the sanitizer build: AddressSanitizer keeps freed memory in quarantine.
#if !defined(__SANITIZE_ADDRESS__)
// Many viewers that stop reading hold the server's memory while connected;
// once they have left it goes back to near where it started.
TEST_F(RtspServeTest, MemoryReturnsAfterStalledViewersLeave) {
  RtspPeer pusher(server.rtspPort);
  ASSERT_EQ(startPush(server, pusher), "");
  ASSERT_EQ(server.post("/api/alias/add_live",
                        "{\"alias_name\": \"watch\", \"stream_name\": \"pushed\", \"timeout\": 60, "
                        "\"persistent\": true, \"buffer\": true}"),
            200);
  uint16_t sequence = 1;
  uint32_t timestamp = 90000;
  ASSERT_TRUE(pusher.send(h264Frame(sequence++, timestamp, 0x65, 1200)));  // the key frame
  const long start = server.residentKb();
  std::vector<std::unique_ptr<RtspPeer>> viewers;
  for (int i = 0; i < 100; ++i) {
    viewers.push_back(std::make_unique<RtspPeer>(server.rtspPort, 4096));
    RtspPeer& v = *viewers.back();
    v.request("OPTIONS", server.url("watch"), 1);
    v.request("DESCRIBE", server.url("watch"), 2);
    v.request("SETUP", server.url("watch") + "/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    v.send("PLAY " + server.url("watch") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  }
  // 40 MB of video the viewers never read.
  std::string batch;
  for (size_t pushed = 0; pushed < 40u * 1024 * 1024; pushed += batch.size()) {
    batch.clear();
    for (int i = 0; i < 64; ++i) {
      timestamp += 3000;
      batch += h264Frame(sequence++, timestamp, 0x41, 1400);
    }
    ASSERT_TRUE(pusher.send(batch));
  }
  EXPECT_EQ(pusher.request("GET_PARAMETER", server.url("up"), 5).rfind("RTSP/1.0 200 OK\r\nCSeq: 5", 0), 0u);
  const long loaded = server.residentKb();
  viewers.clear();
  // Freed memory is handed back within a few seconds of the last close.
  long left = loaded;
  tvtest::waitFor([&] {
    left = server.residentKb();
    return left < start + 8 * 1024;
  }, 20s);
  std::printf("server resident: %ld kB at start, %ld kB with 100 stalled viewers, %ld kB after they left\n",
              start, loaded, left);
  EXPECT_LT(left, start + 8 * 1024) << "from " << start << " kB to " << loaded << " kB, then " << left << " kB";
}
#endif

// Players that stop reading (PLAY, then never a read again, into a small
// receive buffer) are closed with a log line once their socket has taken
// nothing for the stall time (1.5 s here; 10 s unless configured), long
// before they hold megabytes: twenty of them on a 3 Mbit/s buffered alias
// leave the server's memory near where it was, and it stays there, while a
// real player beside them plays on.
TEST(RtspStoppedReaders, AreClosedBeforeTheyHoldMegabytes) {
  MediaServer server("\"reader_stall_timeout_ms\": 1500");
  ASSERT_TRUE(server.ready) << readFile(server.dir() + "/console.log");
  Source source({"--hrd", "--bitrate", "3000"});
  ASSERT_FALSE(source.url.empty());
  ASSERT_TRUE(bufferedAlias(server, source.url, "watch")) << server.log();
  // A real player reads all along.
  const std::string playerLog = server.dir() + "/player.txt";
  Process player({"/bin/sh", "-c",
                  "exec ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + server.url("watch") +
                      "' -t 6 -f null - 2>'" + playerLog + "'"});
  ASSERT_TRUE(waitFor([&] { return server.log().find("new tcp connection") != std::string::npos; }, 20s))
      << server.log();
  const long start = server.residentKb();
  ASSERT_GT(start, 0);

  const int count = 20;
  std::vector<std::unique_ptr<RtspPeer>> stopped;
  for (int i = 0; i < count; ++i) {
    stopped.push_back(std::make_unique<RtspPeer>(server.rtspPort, 4096));
    RtspPeer& v = *stopped.back();
    v.request("OPTIONS", server.url("watch"), 1);
    const std::string sdp = v.request("DESCRIBE", server.url("watch"), 2);
    const std::string setup = v.request("SETUP", server.url("watch") + "/" + controlOf(sdp, "video"), 3,
                                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: ([^;\r]+)"))) << setup << server.log();
    const std::string session = "Session: " + m.str(1) + "\r\n";
    v.request("SETUP", server.url("watch") + "/" + controlOf(sdp, "audio"), 4,
              "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + session);
    ASSERT_TRUE(v.send("PLAY " + server.url("watch") + " RTSP/1.0\r\nCSeq: 5\r\n" + session + "\r\n"));
  }
  // Each is closed with its line once it has taken nothing for the stall time.
  const std::string line = "[ WARN  ] tcpServerConnection(127.0.0.1) - client stopped reading: nothing read for 1.5 s";
  const auto closedCount = [&] {
    const std::string log = server.log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  long peak = start;
  const bool allClosed = waitFor([&] {
    peak = std::max(peak, server.residentKb());
    return closedCount() == static_cast<size_t>(count);
  }, 60s);
  // Their memory is the server's again, and nothing piles up after them.
  long settled = peak;
  waitFor([&] {
    settled = server.residentKb();
    return settled < start + 8 * 1024;
  }, 20s);
  ASSERT_TRUE(waitFor([&] { return !player.running(); }, 60s));
  std::printf("server resident: %ld kB at start, peak %ld kB with %d stopped readers, %ld kB after their close\n",
              start, peak, count, settled);
  ASSERT_TRUE(allClosed) << closedCount() << " of " << count << " closed\n" << server.log();
  EXPECT_EQ(closedCount(), static_cast<size_t>(count)) << "the reading player is not one of them";
  EXPECT_EQ(readFile(playerLog), "") << server.log();
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed packets resident
  // A stopped reader holds what came in its last seconds: the second of
  // video sent before pacing holds it back, what pacing held, and the sound
  // of the stall time; about a megabyte of this stream each, where its
  // bounds would let it hold 6 MB.
  EXPECT_LT(peak - start, count * 2048L) << "from " << start << " kB to " << peak << " kB";
  EXPECT_LT(settled, start + 8 * 1024) << "from " << start << " kB to " << peak << " kB, then " << settled << " kB";
#endif
}

}  // namespace
