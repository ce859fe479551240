// Fuzz target: RTP from a source, cut into interleaved frames as a connection
// does it and muxed into MP4 (first byte: 0 plain, else fragmented) for the
// description of a real camera capture: reassembly, decode times and the
// writer's bounds meet whatever a source sends.
#include "support/fuzzSeeds.h"
#include "support/testFiles.h"
#include "muxers/mp4Muxer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/runtimeError.h"

namespace {
const char* const kCaptures[] = {"rtspCapture", "rtspBframes"};
std::string fixture(const char* name, const char* suffix) {
  return tvtest::readFile(std::string(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/") + name + suffix);
}
}  // namespace

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const char* name : kCaptures) {
    const std::string capture = fixture(name, ".bin");
    out.push_back({std::string(name) + "_plain", std::string(1, '\0') + capture.substr(0, 20000)});
    out.push_back({std::string(name) + "_fragmented", std::string(1, '\1') + capture.substr(0, 20000)});
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string sdpText = fixture("rtspBframes", ".sdp");
  const uint8_t* buffer = data + 1;
  const uint64_t length = size - 1;
  // Declared first: the muxer's destructor writes what it still holds.
  size_t written = 0;
  Mp4Muxer muxer;
  try {
    muxer.init(data[0] != 0, std::make_shared<Sdp>(sdpText),
               [&written](const std::string& bytes, bool) { written += bytes.size(); });
    uint32_t previous[2] = {0, 0};
    uint64_t position = 0;
    for (int frames = 0; frames < 4096 && position < length; ++frames) {
      auto message = std::make_shared<InterleavedMessage>();
      const uint64_t before = position;
      const int result = message->parse(position, buffer, length, 0, 2, previous[0], previous[1]);
      if (result == 1) break;
      if (result == 2) {
        if (position == before) ++position;
        continue;
      }
      if (message->setsFrameTimestamp()) previous[message->getChannelIndex()] = message->getTimestamp();
      muxer.writeMessage(InterleavedMessageContainer(message));
    }
    InterleavedMessageContainer end;
    end.attributes.endOfStream = true;
    muxer.writeMessage(end);
  } catch (const RuntimeError&) {
    // Refused media ends the output; nothing more to check.
  }
  return 0;
}
