// Fuzz target: a receive buffer cut into interleaved frames as a connection
// does it, every message copied, rewritten and timed.
#include <cstring>

#include "support/fuzzSeeds.h"
#include "support/testFiles.h"
#include "interleavedCases.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/timestampsProcessor.h"
#include "utils/runtimeError.h"

// Each seed begins with the two channel bytes that the fuzz entry point takes off again, so the
// two layouts must change together.
std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : interleaved_cases::cases()) {
    std::string bytes = {static_cast<char>(c.videoChannel), static_cast<char>(c.audioChannel)};
    bytes.append(c.frame.begin(), c.frame.end());
    out.push_back({c.name, bytes});
  }
  const std::string capture = tvtest::readFile(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.bin");
  // The explicit length 2 keeps the leading zero byte, at which a plain literal would end. The cut
  // at 6000 bytes may fall inside a frame, which the target accepts as an incomplete one.
  out.push_back({"capture_start", std::string("\x00\x02", 2) + capture.substr(0, 6000)});
  // B-frames, sent before the pictures presented ahead of them.
  const std::string bframes = tvtest::readFile(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspBframes.bin");
  out.push_back({"bframes_capture_start", std::string("\x00\x02", 2) + bframes.substr(0, 6000)});
  return out;
}

namespace {
// A trap stops the run even where assert is compiled out, so the fuzzer records the input.
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

// Inputs below two bytes lack the channel numbers and are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t videoChannel = data[0];
  const uint8_t audioChannel = data[1];
  const uint8_t* buffer = data + 2;
  const uint64_t length = size - 2;
  TimestampsProcessor timestamps(false, 90000, 16000);
  // A constant clock makes the outcome depend on the input alone, so a finding can be replayed.
  timestamps.setClock([] { return 1700000000000000ULL; });
  uint32_t previous[2] = {0, 0};
  uint64_t position = 0;
  for (int frames = 0; frames < 4096 && position < length; ++frames) {
    auto message = std::make_shared<InterleavedMessage>();
    const uint64_t before = position;
    const int result = message->parse(position, buffer, length, videoChannel, audioChannel, previous[0], previous[1]);
    check(position <= length);
    // An incomplete frame must leave the position alone; no more bytes will come, so the loop
    // ends.
    if (result == 1) {
      check(position == before);
      break;
    }
    if (result == 2) {
      if (position == before) ++position;  // resynchronise past a byte that is not "$"
      continue;
    }
    check(result == 0 && position == before + message->getSize());
    // Widening to 64 bits before the addition keeps a huge offset from wrapping round and passing
    // the check.
    for (auto [offset, count] : message->getNalUnits()) check(uint64_t{offset} + count <= message->getSize());
    for (auto [offset, count] : message->getAudioFrames()) check(uint64_t{offset} + count <= message->getSize());
    if (message->setsFrameTimestamp()) previous[message->getChannelIndex()] = message->getTimestamp();
    try {
      // A RuntimeError is an accepted answer to odd timing; other exceptions escape and end the
      // run.
      timestamps.process(message);
    } catch (const RuntimeError&) {
    }
    InterleavedMessageContainer container(message);
    // Copying the container copies the message bytes, so the setters below write to the copy.
    InterleavedMessageContainer copy(container);
    check(copy.message->getSize() == message->getSize());
    check(std::memcmp(copy.message->getData(), message->getData(), message->getSize()) == 0);
    copy.message->setTimestamp(1);
    copy.message->setSequenceNumber(2);
    copy.message->setSsrc(3);
    copy.message->setPayloadType(96);
    copy.message->setChannel(7);
    copy.message->setSize(copy.message->getSize());
    check(std::memcmp(buffer + before, message->getData(), message->getSize()) == 0);  // source untouched
  }
  return 0;
}
