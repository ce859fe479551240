// A real RTSP capture (interleaved bytes after the PLAY reply of GStreamer's
// RTSP server) replayed through a media graph: transport node -> parsing node
// -> key-frame buffer -> sinks, in random chunk sizes. What reaches the sinks
// must count equal to what ffprobe reports for the same capture.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <random>
#include <sstream>

#include "communication/communicatorBase.h"
#include "communication/dataMessage.h"
#include "rtp/interleavedMessage.h"
#include "rtp/keyFrameBuffer.h"
#include "../../support/testFiles.h"

namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/Torvane/rtp/fixtures/";

using tvtest::readFile;

// Cuts interleaved frames out of the bytes its source delivers, as the RTSP
// client does, and sends each on as a container pointing into its buffer.
class FrameCutter : public CommunicatorBase {
 public:
  FrameCutter() : CommunicatorBase(12) {}
  void onSourceData(const DataMessage& data, const std::shared_ptr<UserData>&) override {
    buffer_.append(data.payload);
    uint64_t position = 0;
    for (;;) {
      const int result =
          message_->parse(position, reinterpret_cast<const uint8_t*>(buffer_.data()),
                          buffer_.size(), 0, 2, previous_[0], previous_[1]);
      if (result == InterleavedMessage::ParseNeedMore) break;
      if (result != InterleavedMessage::ParseOk) {
        ++errors;
        break;
      }
      if (message_->setsFrameTimestamp()) previous_[message_->getChannelIndex()] = message_->getTimestamp();
      sendMessageToSinks(InterleavedMessageContainer(message_));
      message_ = std::make_shared<InterleavedMessage>();
    }
    buffer_.erase(0, position);
  }
  size_t pending() const { return buffer_.size(); }
  int errors = 0;

 private:
  std::string buffer_;
  std::shared_ptr<InterleavedMessage> message_ = std::make_shared<InterleavedMessage>();
  uint32_t previous_[2] = {0, 0};
};

struct Counts {
  int keyframes = 0, videoFrames = 0, audioUnits = 0;
  bool operator==(const Counts&) const = default;
};

class Counter : public CommunicatorBase {
 public:
  Counter() : CommunicatorBase(99) {}
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    const InterleavedMessage& m = *c.message;
    if (m.isVideoRtp()) {
      if (m.isKeyframe()) ++counts.keyframes;
      if (m.isFrameEnd()) ++counts.videoFrames;
      if (m.isFrameStart()) {
        // The timeline a decoder sees must never run backwards.
        if (haveVideo) {
          EXPECT_GT(int32_t(m.getTimestamp() - lastVideo), 0);
        }
        lastVideo = m.getTimestamp();
        haveVideo = true;
      }
    }
    if (m.isAudioRtp()) counts.audioUnits += static_cast<int>(m.getAudioFrames().size());
  }
  Counts counts;
  uint32_t lastVideo = 0;
  bool haveVideo = false;
};

Counts ffprobeCounts() {
  rapidjson::Document probe;
  probe.Parse(readFile(kFixtures + "rtspCapture.ffprobe.json").c_str());
  EXPECT_FALSE(probe.HasParseError());
  Counts c;
  if (probe.HasParseError()) return c;
  c.keyframes = probe["packets"]["video"]["keyframes"].GetInt();
  c.videoFrames = probe["packets"]["video"]["packets"].GetInt();
  c.audioUnits = probe["packets"]["audio"]["packets"].GetInt();
  return c;
}

TEST(CaptureReplay, GraphDeliversWhatFfprobeCounts) {
  const std::string bytes = readFile(kFixtures + "rtspCapture.bin");
  if (bytes.empty()) FAIL() << "the tracked capture fixture is missing: " << kFixtures << "rtspCapture.bin";
  const Counts expected = ffprobeCounts();
  ASSERT_GT(expected.keyframes, 1);

  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 random(seed);
    auto socket = std::make_shared<Counter>();  // stands for the transport node
    auto cutter = std::make_shared<FrameCutter>();
    auto buffer = std::make_shared<RtpBuffer>();
    auto direct = std::make_shared<Counter>();
    auto behind = std::make_shared<Counter>();
    socket->addSink(cutter);
    cutter->setSource(socket);
    cutter->addSink(direct);
    cutter->addSink(buffer);
    buffer->setSource(cutter);
    buffer->addSink(behind);

    std::shared_ptr<Counter> late;
    size_t offset = 0;
    while (offset < bytes.size()) {
      const size_t chunk = std::min<size_t>(1 + random() % 3000, bytes.size() - offset);
      socket->sendDataToSinks(DataMessage(bytes.substr(offset, chunk)));
      offset += chunk;
      // A consumer joins in the middle of a GOP.
      if (!late && offset > bytes.size() / 2 && buffer->getBuffer().getFrameCount(0) > 2) {
        late = std::make_shared<Counter>();
        buffer->addSink(late);
        EXPECT_EQ(late->counts.keyframes, 1);  // the replay starts with the key frame
      }
    }
    EXPECT_EQ(cutter->errors, 0);
    EXPECT_EQ(cutter->pending(), 0u);
    EXPECT_EQ(direct->counts, expected) << "seed " << seed;
    // Behind the buffer everything from the first key frame on arrives; the
    // capture of a fresh PLAY begins with one.
    EXPECT_EQ(behind->counts, expected) << "seed " << seed;
    ASSERT_NE(late, nullptr);
    EXPECT_GT(late->counts.videoFrames, 2);
    EXPECT_LE(late->counts.keyframes, expected.keyframes);
  }
}

}  // namespace
