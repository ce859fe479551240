// Fuzz target: every query and rewrite of a session description.
#include "support/fuzzSeeds.h"
#include "support/testFiles.h"
#include "rtsp/sdp.h"
#include "sdpCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : sdp_cases::cases()) out.push_back({c.name, c.text});
  out.push_back({"capture", tvtest::readFile(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.sdp")});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Built once and kept across runs, as only the input's side of the comparison changes.
  static Sdp reference(sdp_cases::session() + sdp_cases::video() + sdp_cases::audio());
  Sdp sdp(text);
  // Only 1 and 2 are used because the channel queries throw on other numbers, which would end the
  // run.
  for (int channel = 1; channel <= 2; ++channel) {
    sdp.getControl(channel);
    sdp.hasChannel(channel);
    sdp.getPayloadType(channel);
    sdp.getSampleInfo(channel);
    // The section is a separate string, so renumbering its payload type leaves sdp's own text
    // alone for the queries below.
    std::string section = getChannelSection(text, channel);
    renumberSectionPayloadType(section, "96");
  }
  sdp.getSps();
  sdp.getPps();
  sdp.getPacketizationMode();
  sdp.getAudioProfileLevelId();
  sdp.getAudioBitrate();
  buildAudioSpecificConfig(sdp);
  streamListJson(sdp);
  checkStreamCompatibility(sdp, reference);
  Sdp copy(sdp);
  copy.setControl(1, "v");
  copy.setAudioProfileLevelId(15);
  copy.replaceRange("npt=0-");
  // The remainder covers each track mask from 0 to 3: none, video, audio and both. The stream list
  // is then built from the rewritten text.
  copy.filterTracks(size % 4);
  streamListJson(copy);
  return 0;
}
