// Stream switchers with real sources and real players: the media server's
// loop, RTSP server and live streams run in the test process, pulling
// GStreamer RTSP sources of different colours; a switcher alias is played by
// ffmpeg over RTSP while the test switches between a red and a blue live
// stream and a recording of a green one. Every decoded picture must be one of
// the colours, in the order of the switches, without a decoding error;
// notifications go to a real WebSocket endpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Torvane/tcp/loopFixture.h"
#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/connectionSwitcher.h"
#include "communication/eventCode.h"
#include "http/httpApi.h"
#include "recording/recorder.h"
#include "rtp/keyFrameBuffer.h"
#include "rtsp/rtspClient.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "support/peerProcess.h"
#include "support/scopedValue.h"
#include "support/testFiles.h"
#include "tcp/tcpServer.h"
#include "utils/eventTimer.h"
#include "websocket/wsNotificationManager.h"
#include "e2e/wsServe/avOffset.h"

namespace {

using namespace std::chrono_literals;
using tvtest::Process;

std::string sourceScript() { return std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/rtspSource.py"; }
std::string notifyScript() { return std::string(QV_SOURCE_DIR) + "/tests/e2e/api/notifyEndpoint.py"; }

// The scaled pictures ffmpeg writes: 16x12 RGB.
constexpr size_t kFrameBytes = 16 * 12 * 3;

char colourOf(const std::string& frame) {
  long sum[3] = {0, 0, 0};
  for (size_t i = 0; i < frame.size(); ++i) sum[i % 3] += static_cast<uint8_t>(frame[i]);
  const long pixels = static_cast<long>(frame.size() / 3);
  const long r = sum[0] / pixels, g = sum[1] / pixels, b = sum[2] / pixels;
  if (r > 150 && g < 90 && b < 90) return 'R';
  if (b > 150 && r < 90 && g < 90) return 'B';
  if (g > 100 && r < 90 && b < 90) return 'G';
  return '?';
}

// The colour runs of a picture sequence: "RBG" for red, then blue, then green.
std::string runs(const std::string& colours) {
  std::string out;
  for (char c : colours)
    if (out.empty() || out.back() != c) out += c;
  return out;
}

class SwitcherLive : public tcptest::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    char pattern[] = "/tmp/qvswitchXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    notify_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", notifyScript()});
    const std::string notifyPort = notify_->waitLine("PORT ", 20s);
    ASSERT_FALSE(notifyPort.empty());
    ServerContext& ctx = getServerContext();
    ctx.aliasFactory = std::make_shared<AliasFactory>();
    ctx.notificationManager =
        std::make_shared<WsNotificationManager>(EndpointUrl("ws://127.0.0.1:" + notifyPort + "/"));
    rtspPort_ = tvtest::freePort();
    server_ = std::make_unique<TcpServer>("127.0.0.1", rtspPort_);
    ASSERT_TRUE(server_->start());
  }
  void cleanup() override {
    switcher_.reset();
    server_.reset();
    ServerContext& ctx = getServerContext();
    ctx.clearRegistries();
    ctx.aliasFactory.reset();
    ctx.notificationManager.reset();
    sources_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A pulled live stream of a GStreamer source with the given picture.
  void addSource(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", sourceScript(), "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    sources_.push_back(std::make_unique<Process>(argv));
    const std::string port = sources_.back()->waitLine("PORT ", 20s);
    ASSERT_FALSE(port.empty());
    const ApiReply reply =
        addStream("rtsp://127.0.0.1:" + port + "/test", name, "rtsp", "", 80, false, false, "av", "");
    ASSERT_EQ(reply.status, 200) << reply.message;
    ASSERT_TRUE(runUntil(
        [&] {
          auto& live = getServerContext().liveConnections;
          return live.count(name) && live[name]->isReady();
        },
        20s))
        << log();
  }

  void makeSwitcher() {
    switcher_ = std::make_shared<ConnectionSwitcher>("sw", SwitcherStream{"red", SwitcherStream::Live});
    getServerContext().switcherConnections["sw"] = switcher_;
    ASSERT_TRUE(getServerContext().aliasFactory->addSwitcherAlias("out", 0, true, "sw", false));
  }

  static SwitcherStreamItem item(const std::string& video, int32_t type = SwitcherStream::Live) {
    SwitcherStreamItem i;
    i.video = {video, type};
    i.repeat = 1;
    return i;
  }

  // The notifications of a type that reached the endpoint so far.
  std::vector<std::string> notifications(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& line : notify_->lines())
      if (line.find("\"type\": \"" + type + "\"") != std::string::npos ||
          line.find("\"type\":\"" + type + "\"") != std::string::npos)
        out.push_back(line);
    return out;
  }

  std::string dir_;
  int rtspPort_ = 0;
  std::unique_ptr<Process> notify_;
  std::vector<std::unique_ptr<Process>> sources_;
  std::unique_ptr<TcpServer> server_;
  std::shared_ptr<ConnectionSwitcher> switcher_;
};

TEST_F(SwitcherLive, PlayersSeeEachSwitchFromAKeyFrameOn) {
  addSource("red", {"--pattern", "red"});
  addSource("blue", {"--pattern", "blue"});
  addSource("green", {"--pattern", "green"});
  addSource("large", {"--pattern", "blue", "--size", "640x480"});

  // Seven seconds of the green stream as a recording: it plays to the player's end.
  const std::string recording = dir_ + "/green.rec";
  MipLevel level;
  level.pathTemplate = recording;
  level.segmentDuration = 3600;
  ASSERT_EQ(addRecorder(false, "green", "r", {level}, -1, 0, 0).status, 200);
  runFor(7s);
  std::weak_ptr<Recorder> gone;
  {
    auto green = getServerContext().liveConnections["green"];
    auto recorder = green->getRecorders()["r"];
    gone = recorder;
    green->getRecorders().erase("r");
    green->getSourceNode()->removeSink(recorder);
  }
  // The recording is whole once its recorder is gone: that closes the file.
  ASSERT_TRUE(runUntil([&] { return gone.expired(); }, 10s));
  ASSERT_TRUE(std::filesystem::exists(recording));

  makeSwitcher();
  ASSERT_TRUE(switcher_->switchStreams(item("red"), nullptr, -1));
  ASSERT_TRUE(runUntil([&] { return switcher_->isReady(); }, 10s)) << log();
  EXPECT_NE(switcher_->getSessionInfo()->getSdp(), nullptr);

  // A different picture size is refused and changes nothing.
  EXPECT_FALSE(switcher_->switchStreams(item("large"), nullptr, -1));
  EXPECT_EQ(switcher_->getPendingVideo(), nullptr);

  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/out";
  const std::string frames = dir_ + "/frames.rgb", audio = dir_ + "/audio.raw", errors = dir_ + "/ffmpeg.txt";
  // Two players: one decodes the pictures, the other the sound.
  auto play = [&](const std::string& output, const std::string& log) {
    return std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i '" + url + "' -t 9 " + output + " 2>'" + log + "'"});
  };
  // A busy host: the loop is held for 150 ms every 700 ms while they play, so
  // some packets (sender reports among them) are handled late.
  EventTimer busy([](const std::shared_ptr<UserData>&) { std::this_thread::sleep_for(150ms); }, nullptr, 700ms,
                  true);
  auto player = play("-map 0:v -vf scale=16:12 -pix_fmt rgb24 -f rawvideo '" + frames + "'", errors);
  auto listener = play("-map 0:a -ac 1 -f s16le '" + audio + "'", errors + ".audio");
  ASSERT_TRUE(runUntil([&] { return switcher_->getClients().size() == 2; }, 10s)) << log();
  runFor(3s);
  ASSERT_TRUE(switcher_->switchStreams(item("blue"), nullptr, -1));
  runFor(3s);
  // One recording named for both halves: one input, one publisher.
  SwitcherStreamItem both = item(recording, SwitcherStream::Recording);
  both.audio = both.video;
  ASSERT_TRUE(switcher_->switchStreams(both, nullptr, -1));
  ASSERT_NE(switcher_->getPendingVideo(), nullptr);
  EXPECT_EQ(switcher_->getPendingVideo(), switcher_->getPendingAudio());
  ASSERT_TRUE(runUntil([&] { return !player->running() && !listener->running(); }, 30s))
      << tvtest::readFile(errors) << "\npicture bytes " << tvtest::readFile(frames).size() << "\n" << log();

  const std::string pictures = tvtest::readFile(frames);
  ASSERT_GE(pictures.size(), kFrameBytes * 150) << tvtest::readFile(errors) << log();
  std::string colours;
  for (size_t at = 0; at + kFrameBytes <= pictures.size(); at += kFrameBytes)
    colours += colourOf(pictures.substr(at, kFrameBytes));
  EXPECT_EQ(runs(colours), "RBG") << colours;
  EXPECT_EQ(tvtest::readFile(errors), "");
  // A busy host holds the loop at some packets; the sound's decode times
  // still never step back.
  EXPECT_EQ(tvtest::readFile(errors + ".audio"), "");
  EXPECT_GT(tvtest::readFile(audio).size(), 16000u * 2 * 5) << "audio throughout";

  ASSERT_TRUE(runUntil([&] { return !notifications("StreamSwitchVideoError").empty(); }, 5s));
  const auto videoSwitches = notifications("StreamSwitchVideo");
  ASSERT_EQ(videoSwitches.size(), 3u);
  // Names are JSON strings: the path's solidus is escaped.
  std::string escaped;
  for (char c : recording) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_NE(videoSwitches[2].find("{\"switcher_name\":\"sw\",\"recording_file_path\":\"" + escaped + "\"}"),
            std::string::npos)
      << videoSwitches[2];
  const auto audioSwitches = notifications("StreamSwitchAudio");
  ASSERT_EQ(audioSwitches.size(), 2u);
  EXPECT_NE(audioSwitches[1].find("\"recording_file_path\":\"" + escaped + "\",\"master_audio\":false}"),
            std::string::npos)
      << audioSwitches[1];
  EXPECT_NE(audioSwitches[0].find("{\"switcher_name\":\"sw\",\"stream_name\":\"red\",\"master_audio\":false}"),
            std::string::npos)
      << audioSwitches[0];
  const auto refused = notifications("StreamSwitchVideoError");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("\"info\":\"Video stream is incompatible with already started stream\","
                            "\"old_stream\":{\"video\":{\"resolution\":\"320x240\""),
            std::string::npos)
      << refused[0];
  EXPECT_NE(refused[0].find("\"new_stream\":{\"video\":{\"resolution\":\"640x480\""), std::string::npos);
  EXPECT_TRUE(runUntil([&] { return !notifications("OutStreamStart").empty(); }, 5s));
  EXPECT_TRUE(runUntil([&] { return !notifications("OutStreamStop").empty(); }, 10s));

  // The recording's sound plays again from its start when it ends.
  const std::string firstLink = switcher_->getActiveAudio()->linkName;
  ASSERT_TRUE(runUntil([&] { return switcher_->getActiveAudio()->linkName != firstLink; }, 15s)) << log();
  EXPECT_EQ(switcher_->getActiveAudio()->name, recording);
  EXPECT_NE(log().find("Switcher - audio clip end, play the same file again (" + recording + ")"), std::string::npos);

  // A master audio that cannot be opened refuses the whole request.
  switcher_->setMasterAudio(std::make_shared<SwitcherStream>(SwitcherStream{"nope", SwitcherStream::Live}));
  EXPECT_FALSE(switcher_->switchStreams(item("red"), nullptr, -1));
  EXPECT_EQ(switcher_->getPendingVideo(), nullptr);
  ASSERT_TRUE(runUntil([&] { return !notifications("StreamSwitchAudioError").empty(); }, 5s));
  const auto audioRefused = notifications("StreamSwitchAudioError");
  ASSERT_EQ(audioRefused.size(), 1u);
  EXPECT_NE(audioRefused[0].find("{\"info\":\"Stream is not available\",\"switcher_name\":\"sw\","
                                 "\"stream_name\":\"nope\",\"master_audio\":\"true\"}"),
            std::string::npos)
      << audioRefused[0];
}

// What leaves the switcher, packet by packet, with the inputs active when it left.
class OutputWatch : public CommunicatorBase {
 public:
  struct Seen {
    bool video;
    uint32_t rtpTimestamp;
    int64_t wallTime;  // microseconds, when it left
    std::string activeVideo, activeAudio;
    const bool* block;  // shared by every copy of the input packet it was made of
  };
  explicit OutputWatch(std::shared_ptr<ConnectionSwitcher> switcher)
      : CommunicatorBase(21), switcher_(std::move(switcher)) {}
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    auto switcher = switcher_.lock();
    if (!c.message || !c.message->isRtp() || !switcher) return;
    const auto& video = switcher->getActiveVideo();
    const auto& audio = switcher->getActiveAudio();
    seen.push_back({c.message->isVideoRtp(), c.message->getTimestamp(),
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
                    video ? video->name : "", audio ? audio->name : "", c.attributes.shared.get()});
  }
  std::vector<Seen> seen;
  // Packets of each kind from index `from` on that left while `name` was the
  // active camera of that kind.
  std::pair<size_t, size_t> countFrom(size_t from, const std::string& name) const {
    size_t video = 0, audio = 0;
    for (size_t i = from; i < seen.size(); ++i) {
      if (seen[i].video && seen[i].activeVideo == name) ++video;
      if (!seen[i].video && seen[i].activeAudio == name) ++audio;
    }
    return {video, audio};
  }
  // Runs the loop until `count` pictures and as many sound packets of `name`
  // left after index `from`.
  template <typename Run>
  bool played(Run&& runUntil, size_t from, const std::string& name, size_t count) {
    return runUntil([&] {
      const auto [video, audio] = countFrom(from, name);
      return video >= count && audio >= count;
    });
  }

 private:
  std::weak_ptr<ConnectionSwitcher> switcher_;
};

// The packets a camera hands the switcher, each with its time on the camera's
// own clock (its sender reports), found again by the block the switcher's
// copy shares with it.
class InputWatch : public CommunicatorBase {
 public:
  struct Packet {
    std::string camera;
    std::optional<int64_t> sourceTime;  // microseconds since 1970
    std::shared_ptr<bool> keep;          // the block stays, so its address names no other
  };
  InputWatch() : CommunicatorBase(21) {}
  void watch(const std::string& camera) {
    const auto& live = getServerContext().liveConnections[camera];
    if (const auto& buffer = live->getRtpBuffer())
      for (const auto& report : buffer->getBuffer().getSenderReports())
        if (report && report->message) reports_[camera].note(*report->message);
    live->getSourceNode()->addSink(sharedSelf(), std::make_shared<UserDataString>(camera), true, true);
  }
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>& userData) override {
    auto camera = std::dynamic_pointer_cast<UserDataString>(userData);
    if (!c.message || !camera) return;
    SenderReports& reports = reports_[camera->value];
    if (c.message->isRtcp()) {
      reports.note(*c.message);
      return;
    }
    if (!c.message->isRtp()) return;
    const int index = c.message->isVideoRtp() ? 0 : 1;
    packets[c.attributes.shared.get()] = {camera->value,
                                           reports.timeOf(index, c.message->getTimestamp(), index ? 16000 : 90000),
                                           c.attributes.shared};
  }
  // Both media of the camera have sent a report.
  bool reported(const std::string& camera) { return reports_[camera].known(0) && reports_[camera].known(1); }
  std::map<const bool*, Packet> packets;

 private:
  std::map<std::string, SenderReports> reports_;
};

// Viewers hear the new camera from the moment they see it, not before; the
// sound's clock runs on across each switch by the time that passed between
// where the cameras' own reports place the two sounds against their pictures,
// so a player's audio timestamps keep rising and never run ahead of the
// picture's.
TEST_F(SwitcherLive, SoundSwitchesWithThePictureAndItsClockRunsOn) {
  addSource("red", {"--pattern", "red", "--tone", "440"});
  addSource("blue", {"--pattern", "blue", "--tone", "1760"});
  auto inputs = std::make_shared<InputWatch>();
  inputs->watch("red");
  inputs->watch("blue");
  // Placed by their reports from the first switch on.
  ASSERT_TRUE(runUntil([&] { return inputs->reported("red") && inputs->reported("blue"); }, 15s));
  makeSwitcher();
  // Watched from the first packet out: the first one of a camera sets where
  // its time line lies.
  auto watch = std::make_shared<OutputWatch>(switcher_);
  switcher_->addSink(watch);
  SwitcherStreamItem first = item("red");
  first.audio = first.video;
  ASSERT_TRUE(switcher_->switchStreams(first, nullptr, -1));
  ASSERT_TRUE(runUntil([&] { return switcher_->isReady(); }, 10s)) << log();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/out";
  const std::string copy = dir_ + "/copy.mkv", errors = dir_ + "/ffmpeg.txt";
  Process player({"/bin/sh", "-c",
                  "exec ffmpeg -nostdin -loglevel warning -rtsp_transport tcp -i '" + url +
                      "' -t 14 -c copy -f matroska '" + copy + "' 2>'" + errors + "'"});
  ASSERT_TRUE(runUntil([&] { return switcher_->getClients().size() == 1; }, 10s)) << log();
  // About a second and a half of the first camera, then a switch each time
  // the new camera's picture and sound have both been out for a while.
  const auto until = [&](const std::function<bool()>& cond) { return runUntil(cond, 10s); };
  ASSERT_TRUE(watch->played(until, 0, "red", 20)) << log();
  const int switches = 8;
  for (int i = 0; i < switches; ++i) {
    const std::string next = i % 2 ? "red" : "blue";
    SwitcherStreamItem request = item(next);
    request.audio = request.video;
    const size_t from = watch->seen.size();
    ASSERT_TRUE(switcher_->switchStreams(request, nullptr, -1));
    ASSERT_TRUE(runUntil(
        [&] {
          return switcher_->getActiveVideo()->name == next && switcher_->getActiveAudio()->name == next;
        },
        10s))
        << log();
    ASSERT_TRUE(watch->played(until, from, next, 4)) << log();
  }
  ASSERT_TRUE(runUntil([&] { return !player.running(); }, 30s)) << log();

  // The picture and the sound change together: the sound follows the picture
  // at its next packet, never before it.
  std::string changes, video, audio;
  int mixed = 0, worstMixed = 0;
  std::vector<std::string> clockSteps;
  const OutputWatch::Seen* lastAudio = nullptr;
  // Where each sound packet belongs on the output's picture clock: its
  // camera's own time (its reports) moved as far as the first picture of that
  // camera's latest showing was moved, which the output's picture timestamps
  // tell. The switcher puts the sound where the camera's reports put it
  // against its picture, so this holds however late a busy host handled
  // either of them.
  struct Showing {
    size_t from;  // index of its first picture in watch->seen
    std::string camera;
    int64_t lead;  // microseconds: picture clock minus the camera's time
  };
  std::vector<Showing> showings;
  std::map<const OutputWatch::Seen*, int64_t> placeOf;
  size_t unknown = 0, soundSwitches = 0;
  const auto inputOf = [&](const OutputWatch::Seen& p) -> const InputWatch::Packet* {
    const auto input = inputs->packets.find(p.block);
    if (input == inputs->packets.end() || !input->second.sourceTime) return nullptr;
    return &input->second;
  };
  int64_t pictureTicks = 0;  // 90 kHz, since the first picture out
  const OutputWatch::Seen* lastPicture = nullptr;
  for (size_t i = 0; i < watch->seen.size(); ++i) {
    const auto& p = watch->seen[i];
    if (!p.video) continue;
    if (lastPicture) pictureTicks += static_cast<int32_t>(p.rtpTimestamp - lastPicture->rtpTimestamp);
    lastPicture = &p;
    const InputWatch::Packet* input = inputOf(p);
    if (!input) {
      ++unknown;
      continue;
    }
    if (showings.empty() || showings.back().camera != input->camera)
      showings.push_back({i, input->camera, pictureTicks * 1000000 / 90000 - *input->sourceTime});
  }
  for (size_t i = 0; i < watch->seen.size(); ++i) {
    const auto& p = watch->seen[i];
    if (p.video) continue;
    const InputWatch::Packet* input = inputOf(p);
    if (!input) {
      ++unknown;
      continue;
    }
    // The camera's latest showing; its first one for sound that went out
    // before the first picture.
    const Showing* showing = nullptr;
    for (const Showing& candidate : showings)
      if (candidate.camera == input->camera && (!showing || candidate.from <= i)) showing = &candidate;
    if (showing) placeOf[&p] = *input->sourceTime + showing->lead;
  }
  EXPECT_EQ(unknown, 0u);
  for (const auto& p : watch->seen) {
    if (p.activeVideo != video) changes += "V" + (video = p.activeVideo).substr(0, 1);
    if (p.activeAudio != audio) {
      changes += "A" + (audio = p.activeAudio).substr(0, 1);
      mixed = 0;
    }
    if (p.video) continue;
    if (p.activeAudio != p.activeVideo) worstMixed = std::max(worstMixed, ++mixed);
    if (lastAudio && lastAudio->activeAudio != p.activeAudio && placeOf.count(lastAudio) && placeOf.count(&p)) {
      // The output's sound clock goes on by the time between the two
      // packets' places (16 kHz), whatever time passed between their
      // leaving: a busy host that hands the switcher a camera's picture later
      // than its sound moves that camera's sound as far. Its own clock and
      // the picture's are held to their targets by steps of a few
      // milliseconds: 20 ms of slack.
      ++soundSwitches;
      const int64_t ticks = static_cast<int32_t>(p.rtpTimestamp - lastAudio->rtpTimestamp);
      const int64_t placedTicks = (placeOf[&p] - placeOf[lastAudio]) * 16000 / 1000000;
      const int64_t elapsedTicks = (p.wallTime - lastAudio->wallTime) * 16000 / 1000000;
      if (ticks <= 0 || std::abs(ticks - placedTicks) > 320)
        clockSteps.push_back(std::to_string(ticks) + " ticks, placed " + std::to_string(placedTicks) + " apart, " +
                             std::to_string(elapsedTicks) + " after");
    }
    lastAudio = &p;
  }
  EXPECT_EQ(changes, "VrArVbAbVrArVbAbVrArVbAbVrArVbAbVrAr");
  EXPECT_LE(worstMixed, 2) << "audio packets out while sound and picture were of different cameras";
  EXPECT_EQ(soundSwitches, static_cast<size_t>(switches));
  EXPECT_TRUE(clockSteps.empty()) << ::testing::PrintToString(clockSteps);
  const std::string warnings = tvtest::readFile(errors);
  EXPECT_EQ(warnings.find("non monotonically increasing dts"), std::string::npos) << warnings;
  EXPECT_GT(tvtest::readFile(copy).size(), 50000u) << warnings;
}

// A master audio replaces every request's sound while it is set: without a
// playlist from the next request on, with one at once; cleared, the sound
// goes back to the playlist's.
TEST_F(SwitcherLive, MasterAudioAppliesAndClears) {
  addSource("red", {"--pattern", "red", "--tone", "440"});
  addSource("blue", {"--pattern", "blue", "--tone", "1760"});
  addSource("music", {"--pattern", "green", "--tone", "880"});
  makeSwitcher();
  ASSERT_TRUE(switcher_->switchStreams(item("red"), nullptr, -1));
  ASSERT_TRUE(runUntil([&] { return switcher_->isReady(); }, 10s)) << log();
  ASSERT_EQ(switcher_->getActiveAudio()->name, "red");
  auto watch = std::make_shared<OutputWatch>(switcher_);
  switcher_->addSink(watch);
  const auto masterSwitch = [&](const std::string& name, bool master) {
    return notify_->waitContaining("{\"switcher_name\":\"sw\",\"stream_name\":\"" + name +
                                       "\",\"master_audio\":" + (master ? "true" : "false") + "}",
                                   5s);
  };
  const auto soundIs = [&](const std::string& name) {
    return runUntil([&] { return switcher_->getActiveAudio()->name == name && !switcher_->getPendingAudio(); }, 10s);
  };

  // No playlist: nothing changes until the next request.
  const auto music = std::make_shared<SwitcherStream>(SwitcherStream{"music", SwitcherStream::Live});
  switcher_->setMasterAudio(music);
  EXPECT_EQ(switcher_->getPendingAudio(), nullptr);
  // A sound switch happens at a sound packet: several go out, all still red.
  const size_t from = watch->seen.size();
  ASSERT_TRUE(watch->played([&](const std::function<bool()>& cond) { return runUntil(cond, 10s); }, from, "red", 4))
      << log();
  EXPECT_EQ(watch->countFrom(from, "music").second, 0u);
  EXPECT_EQ(switcher_->getActiveAudio()->name, "red");
  EXPECT_EQ(getServerContext().liveConnections["music"]->getSourceNode()->getSinkCount(), 1u) << "not yet attached";

  // The playlist's request takes the master audio instead of its own.
  auto playlist = std::make_shared<SwitcherPlaylist>();
  playlist->name = "day";
  playlist->items = {item("blue")};
  playlist->items[0].audio = {"blue", SwitcherStream::Live};
  switcher_->playlistSwitch(playlist);
  ASSERT_TRUE(runUntil([&] { return switcher_->getActiveVideo()->name == "blue"; }, 10s)) << log();
  ASSERT_TRUE(soundIs("music")) << log();
  EXPECT_TRUE(masterSwitch("music", true));

  // Cleared: back to the playlist's sound at once, the picture stays. Blue's
  // sound is laid against blue's picture, so its packets that would sound
  // before the music's last has ended are dropped: wait for its first.
  const size_t cleared = watch->seen.size();
  switcher_->setMasterAudio(nullptr);
  ASSERT_TRUE(soundIs("blue")) << log();
  ASSERT_TRUE(watch->played([&](const std::function<bool()>& cond) { return runUntil(cond, 10s); }, cleared,
                            "blue", 1))
      << log();
  EXPECT_TRUE(masterSwitch("blue", false));
  EXPECT_EQ(switcher_->getActiveVideo()->name, "blue");

  // Set again with the playlist playing: at once.
  switcher_->setMasterAudio(music);
  ASSERT_TRUE(soundIs("music")) << log();
  EXPECT_EQ(switcher_->getActiveVideo()->name, "blue");
  EXPECT_EQ(notifications("StreamSwitchAudioError").size(), 0u);
  // The stream left behind is no longer fed to the switcher.
  EXPECT_EQ(getServerContext().liveConnections["red"]->getSourceNode()->getSinkCount(), 1u);
  // The sound that went out, in order.
  const size_t seen = watch->seen.size();
  ASSERT_TRUE(runUntil([&] { return watch->seen.size() > seen + 10; }, 5s));
  std::vector<std::string> sounds;
  for (const auto& p : watch->seen)
    if (!p.video && (sounds.empty() || sounds.back() != p.activeAudio)) sounds.push_back(p.activeAudio);
  EXPECT_EQ(sounds, (std::vector<std::string>{"red", "music", "blue", "music"}));
}

// The browser's road: the WebSocket stream output names the switcher alias,
// gets the description and the SDP, then RTP that ffmpeg decodes across a
// switch without error.
TEST_F(SwitcherLive, WebSocketViewersWatchTheSwitcher) {
  addSource("red", {"--pattern", "red"});
  addSource("blue", {"--pattern", "blue"});
  makeSwitcher();
  ASSERT_TRUE(switcher_->switchStreams(item("red"), nullptr, -1));
  ASSERT_TRUE(runUntil([&] { return switcher_->isReady(); }, 10s)) << log();
  Process viewer({"/bin/sh", "-c",
                  "exec /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) + "/tests/e2e/wsServe/wsViewer.py' --port " +
                      std::to_string(rtspPort_) + " --alias out --format rtp --seconds 7 --decode-seconds 5 "
                      "--sdp-file '" + dir_ + "/view.sdp' --ffmpeg-log '" + dir_ + "/ffmpeg.log' >'" + dir_ +
                      "/summary.json'"});
  ASSERT_TRUE(runUntil([&] { return switcher_->getClients().size() == 1; }, 15s)) << log();
  runFor(2s);
  ASSERT_TRUE(switcher_->switchStreams(item("blue"), nullptr, -1));
  ASSERT_TRUE(runUntil([&] { return !viewer.running(); }, 30s)) << log();
  const std::string summary = tvtest::readFile(dir_ + "/summary.json");
  EXPECT_NE(summary.find("\"types\": [3, 0, 1"), std::string::npos) << summary << log();
  EXPECT_NE(summary.find("\"video\": {\"sps\": "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"audio\": {\"sample_rate\": 16000"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"ffmpeg_status\": 0"), std::string::npos) << summary;
  EXPECT_EQ(tvtest::readFile(dir_ + "/ffmpeg.log"), "");
  EXPECT_EQ(switcher_->getActiveVideo()->name, "blue");
}

// Two B-frame cameras of different depth (2 and 3 B-frames) switched back
// and forth while a WebSocket viewer takes the switcher as fragmented MP4:
// the sync marks of each camera show sound and picture together across every
// switch, as the first mark before any switch shows them.
TEST_F(SwitcherLive, FragmentedMp4KeepsSoundWithPictureAcrossSwitchesOfBFrameCameras) {
  addSource("two", {"--bframes", "2", "--marks", "--tone", "440"});
  addSource("three", {"--bframes", "3", "--marks", "--tone", "1760"});
  // The inputs are placed by their sender reports once they have had them
  // (until then the media's arrival places them, off by the cameras' latency).
  ASSERT_TRUE(runUntil(
      [&] {
        for (const char* name : {"two", "three"}) {
          const auto statistics =
              std::static_pointer_cast<RtspClient>(getServerContext().liveConnections[name]->getSourceNode())
                  ->getStatistics();
          if (statistics.video_rtcp_count == 0 || statistics.audio_rtcp_count == 0) return false;
        }
        return true;
      },
      20s))
      << log();
  makeSwitcher();
  SwitcherStreamItem first = item("two");
  first.audio = first.video;
  ASSERT_TRUE(switcher_->switchStreams(first, nullptr, -1));
  ASSERT_TRUE(runUntil([&] { return switcher_->isReady(); }, 10s)) << log();
  const std::string file = dir_ + "/view.mp4";
  Process viewer({"/bin/sh", "-c",
                  "exec /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) + "/tests/e2e/wsServe/wsViewer.py' --port " +
                      std::to_string(rtspPort_) + " --alias out --format MP4_FRAGMENTED --seconds 19 --out '" + file +
                      "' >'" + dir_ + "/summary.json'"});
  ASSERT_TRUE(runUntil([&] { return switcher_->getClients().size() == 1; }, 15s)) << log();
  // Each camera's turn holds one whole mark, whatever the phase of its marks:
  // the cameras' key frames fall on the marks' edges (the encoder cuts there),
  // so a turn begins at one, and a mark counts only with half a second
  // without it before and 0.4 s of it after, all within the turn (the sound
  // of a switch comes a sound packet or so after its picture: a camera whose
  // sound is on by then would show a mark at the cut). A turn of 1.7 s holds
  // the mark that begins 0.5 or 1 s into it.
  const auto turn = 1700ms;
  runFor(turn);
  const int switches = 7;
  for (int i = 0; i < switches; ++i) {
    const std::string next = i % 2 ? "two" : "three";
    SwitcherStreamItem request = item(next);
    request.audio = request.video;
    ASSERT_TRUE(switcher_->switchStreams(request, nullptr, -1));
    ASSERT_TRUE(runUntil([&] { return switcher_->getActiveVideo()->name == next; }, 10s)) << log();
    runFor(turn);
  }
  ASSERT_TRUE(runUntil([&] { return !viewer.running(); }, 30s)) << log();
  // Pairs are only taken within 0.3 s; every turn after a switch shows one.
  // A camera shows its mark on the first picture from the whole second on
  // and sounds it from the first 10 ms buffer, so the cameras' own marks lie
  // up to 50 ms apart (set by when each started); a switch that placed an
  // input by the time its packets came would move them 100 ms and more.
  const avsync::AvOffset sync = avsync::measure(file, 0.3, true);
  ASSERT_GE(sync.pairs.size(), static_cast<size_t>(switches)) << sync.text << tvtest::readFile(dir_ + "/summary.json");
  for (size_t i = 1; i < sync.pairs.size(); ++i)
    EXPECT_NEAR(sync.pairs[i], sync.pairs[0], 80) << "mark " << i << ": " << sync.text;
}

// With its watchdog running, a switcher of live inputs keeps going: past
// several of its source's session time-outs (3 s here, against a keep-alive
// each second; a minute against 30 s on a camera) and two watchdog ticks it
// is still registered and its player still decodes.
TEST_F(SwitcherLive, KeepsRunningPastItsSourcesSessionTimeOut) {
  const auto saved = RtspClient::keepAliveInterval();
  RtspClient::keepAliveInterval() = 1s;
  addSource("red", {"--pattern", "red", "--session-timeout", "3"});
  makeSwitcher();
  ASSERT_TRUE(switcher_->switchStreams(item("red"), nullptr, -1));
  switcher_->startWatchdog();
  std::weak_ptr<ConnectionSwitcher> weak = switcher_;
  switcher_.reset();
  runFor(std::chrono::seconds(2 * ConnectionSwitcher::kWatchdogSeconds + 1));
  RtspClient::keepAliveInterval() = saved;
  ASSERT_FALSE(weak.expired()) << log();
  EXPECT_EQ(sources_.back()->count("TIMEOUT"), 0u);
  const std::string frames = dir_ + "/frames.rgb";
  Process player({"/bin/sh", "-c",
                  "exec ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i 'rtsp://127.0.0.1:" +
                      std::to_string(rtspPort_) + "/out' -t 2 -map 0:v -vf scale=16:12 -pix_fmt rgb24 -f rawvideo '" +
                      frames + "' 2>/dev/null"});
  ASSERT_TRUE(runUntil([&] { return !player.running(); }, 30s)) << log();
  EXPECT_GE(tvtest::readFile(frames).size(), kFrameBytes * 25);
  EXPECT_FALSE(weak.expired());
}

// A playlist whose first item leaves the picture to an automation plays the
// default sound alone until an automation request names a picture. Whenever
// that request comes while the switcher lives (at once, before any sound, or
// 0.5, 1.2 or 3 s later, once the output has begun with the sound alone), the
// picture starts and a player sees it; the same for an item that leaves the
// sound to an automation and plays its picture alone. The watchdog, which
// ends a switcher that lacks picture or sound, lets each of them be; it looks
// every 10 s here, so that no request races its first look on a loaded host.
TEST_F(SwitcherLive, AnAutomationSlotStartsItsHalfWhenItsFirstRequestComes) {
  addSource("red", {"--pattern", "red"});
  addSource("blue", {"--pattern", "blue"});
  const tvtest::ScopedValue<std::chrono::seconds> interval(ConnectionSwitcher::watchdogInterval(), 10s);
  struct Row {
    std::chrono::milliseconds delay;
    bool picture;  // the automation fills the picture (else the sound)
    std::shared_ptr<ConnectionSwitcher> switcher;
    std::string frames;
    std::unique_ptr<Process> player;
    bool asked = false;
    std::string what() const {
      return std::string(picture ? "picture" : "sound") + " requested after " + std::to_string(delay.count()) + " ms";
    }
  };
  std::vector<Row> rows(5);
  rows[0].delay = 0ms;
  rows[1].delay = 500ms;
  rows[2].delay = 1200ms;
  rows[3].delay = 3000ms;
  rows[4].delay = 1200ms;
  for (size_t i = 0; i < 4; ++i) rows[i].picture = true;
  rows[4].picture = false;
  // The picture's automation with the default sound (red's); red's picture
  // with the sound's automation.
  auto pictureFirst = std::make_shared<SwitcherPlaylist>();
  pictureFirst->name = "automated";
  pictureFirst->items = {item("a", SwitcherStream::Automation)};
  pictureFirst->items[0].repeat = 0;
  auto soundFirst = std::make_shared<SwitcherPlaylist>();
  soundFirst->name = "automated";
  soundFirst->items = {item("red")};
  soundFirst->items[0].audio = {"a", SwitcherStream::Automation};
  soundFirst->items[0].repeat = 0;
  const auto request = [](const Row& row) {
    SwitcherStreamItem blue;
    (row.picture ? blue.video : blue.audio) = {"blue", SwitcherStream::Live};
    blue.repeat = 1;
    return blue;
  };
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    const std::string name = "sw" + std::to_string(i), alias = "out" + std::to_string(i);
    row.switcher = std::make_shared<ConnectionSwitcher>(name, SwitcherStream{"red", SwitcherStream::Live});
    getServerContext().switcherConnections[name] = row.switcher;
    ASSERT_TRUE(getServerContext().aliasFactory->addSwitcherAlias(alias, 0, true, name, false));
    const auto& playlist = row.picture ? pictureFirst : soundFirst;
    row.switcher->playlistSwitch(playlist);
    ASSERT_EQ(row.switcher->playlists().currentPlaylist(), playlist);
    if (row.delay == 0ms) {
      row.switcher->automationSwitchStream("a", request(row));
      row.asked = true;
    }
    // A player waiting from the start: it is answered once there are both.
    row.frames = dir_ + "/frames" + std::to_string(i) + ".rgb";
    row.player = std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i 'rtsp://127.0.0.1:" +
            std::to_string(rtspPort_) + "/" + alias + "' -t 2 -map 0:v -vf scale=16:12 -pix_fmt rgb24 -f rawvideo '" +
            row.frames + "' 2>'" + row.frames + ".log'"});
  }
  // The later requests come at their time, and not before the output has
  // begun with the other half alone.
  const auto otherHalfAlone = [](const Row& row) {
    Sdp* sdp = row.switcher->getSessionInfo()->getSdp();
    return sdp && sdp->hasChannel(row.picture ? TrackAudio : TrackVideo) &&
           !sdp->hasChannel(row.picture ? TrackVideo : TrackAudio);
  };
  ASSERT_TRUE(runUntil(
      [&] {
        bool all = true;
        for (Row& row : rows) {
          if (!row.asked && std::chrono::steady_clock::now() - started >= row.delay && otherHalfAlone(row)) {
            row.switcher->automationSwitchStream("a", request(row));
            row.asked = true;
          }
          all = all && row.asked;
        }
        return all;
      },
      20s))
      << log();
  for (const Row& row : rows) {
    const auto& switcher = row.switcher;
    EXPECT_TRUE(runUntil(
        [&] {
          const auto& active = row.picture ? switcher->getActiveVideo() : switcher->getActiveAudio();
          return active && active->name == "blue";
        },
        15s))
        << row.what() << "\n" << log();
  }
  ASSERT_TRUE(runUntil(
      [&] {
        return std::all_of(rows.begin(), rows.end(), [](const Row& row) { return !row.player->running(); });
      },
      60s))
      << log();
  for (Row& row : rows) {
    const std::string pictures = tvtest::readFile(row.frames);
    std::string colours;
    for (size_t at = 0; at + kFrameBytes <= pictures.size(); at += kFrameBytes)
      colours += colourOf(pictures.substr(at, kFrameBytes));
    EXPECT_GE(colours.size(), 25u) << row.what() << ": " << tvtest::readFile(row.frames + ".log");
    EXPECT_EQ(runs(colours), row.picture ? "B" : "R") << row.what() << ": " << colours;
    // Picture and sound flow: a look of the watchdog now lets the switcher be.
    ConnectionSwitcher::onWatchdogTimer(std::make_shared<UserDataCommunicatorWeak>(row.switcher));
    EXPECT_FALSE(row.switcher->closePending()) << row.what();
    EXPECT_EQ(getServerContext().switcherConnections.count(row.switcher->getStreamName()), 1u) << row.what();
  }
  EXPECT_EQ(log().find("data received for 5s"), std::string::npos) << log();
}

// A playlist of a recording and then a live stream: when the recording ends,
// its "_tr" clip plays until the live stream's first key frame, and the
// switches are reported with the playlist's name and the item's index.
TEST_F(SwitcherLive, APlaylistPlaysTheTransitionClipBetweenARecordingAndALiveStream) {
  addSource("red", {"--pattern", "red"});
  addSource("green", {"--pattern", "green"});
  addSource("blue", {"--pattern", "blue"});
  // Three seconds of green as the recording, of blue as its transition clip.
  const std::string intro = dir_ + "/intro.rec";
  for (const auto& [stream, path] : {std::pair<std::string, std::string>{"green", intro},
                                     std::pair<std::string, std::string>{"blue", dir_ + "/intro_tr.rec"}}) {
    MipLevel level;
    level.pathTemplate = path;
    level.segmentDuration = 3600;
    ASSERT_EQ(addRecorder(false, stream, "r", {level}, -1, 0, 0).status, 200);
  }
  runFor(3s);
  std::vector<std::weak_ptr<Recorder>> gone;
  for (const std::string stream : {"green", "blue"}) {
    auto live = getServerContext().liveConnections[stream];
    auto recorder = live->getRecorders()["r"];
    gone.push_back(recorder);
    live->getRecorders().erase("r");
    live->getSourceNode()->removeSink(recorder);
  }
  ASSERT_TRUE(runUntil([&] { return gone[0].expired() && gone[1].expired(); }, 10s));

  makeSwitcher();
  auto playlist = std::make_shared<SwitcherPlaylist>();
  playlist->name = "intro-then-live";
  playlist->items = {item(intro, SwitcherStream::Recording), item("red")};
  playlist->items[0].audio = {"red", SwitcherStream::Live};
  switcher_->playlistSwitch(playlist);
  ASSERT_TRUE(runUntil([&] { return log().find("Switcher - switch to the transition clip") != std::string::npos; }, 20s))
      << log();
  ASSERT_TRUE(runUntil([&] { return switcher_->getActiveVideo() && switcher_->getActiveVideo()->name == "red"; }, 10s))
      << log();
  EXPECT_EQ(log().find("video transition stream switch"), std::string::npos) << log();
  EXPECT_EQ(switcher_->playlists().playPosition(), 1);

  ASSERT_TRUE(notify_->waitContaining("\"playlist_name\":\"intro-then-live\",\"playlist_active_stream\":1", 5s));
  const auto switches = notifications("StreamSwitchVideo");
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_NE(switches[0].find("\"playlist_name\":\"intro-then-live\",\"playlist_active_stream\":0"), std::string::npos)
      << switches[0];
  EXPECT_EQ(notifications("PlaylistSwitch").size(), 1u);
}

}  // namespace
