// Fuzz target: the sequence parameter set reader, raw and through a description.
#include "support/fuzzSeeds.h"
#include "rtsp/sdp.h"
#include "spsCases.h"

// Table cases become named seeds, refused ones included, so fuzzing starts from both good and
// broken sets.
std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : sps_cases::cases()) out.push_back({c.name, c.bytes});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto resolution = SpsBitReader::fromBytes(bytes).parseResolution();
  (void)resolution;
  AudioSpecificConfigReader(bytes).readAudioObjectType();
  auto reader = SpsBitReader::fromBytes(bytes);
  // The fixed 64 rounds go on past the end of short input, so reads after the last bit are
  // exercised too.
  for (int i = 0; i < 64; ++i) {
    reader.readUnsignedExpGolomb();
    reader.readSignedExpGolomb();
  }
  return 0;
}
