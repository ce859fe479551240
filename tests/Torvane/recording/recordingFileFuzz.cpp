// Fuzz target: a segment file read as a recording source reads it. The first
// 16 bytes are the media-time range asked for (from, to; little-endian), the
// rest is the file. Both read modes go over the same file.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fuzzSeeds.h"
#include "recordingFileCases.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  // The ranges are dealt out in turn, so the sixteen cases use each of them four times. Case 9,
  // index_offset_beyond, draws {1500000, 0}: a start at 1.5 s selects the entry for time 0, the
  // very one whose offset was overwritten.
  const uint64_t ranges[][2] = {{0, 0}, {1500000, 0}, {0, 1000000}, {2500000, 100}};
  int n = 0;
  for (const auto& c : recording_cases::cases()) {
    const auto& range = ranges[n++ % 4];
    std::string bytes;
    recording_cases::putLe(bytes, range[0], 8);
    recording_cases::putLe(bytes, range[1], 8);
    out.push_back({c.name, bytes + c.bytes});
  }
  return out;
}

namespace {

// A trap stops the process in every build type, whereas assert disappears when NDEBUG is set.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The directory is made once per process and its path reused for each input, so fuzzers running
// side by side do not overwrite each other's segment.
const std::string& scratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/tv-recfuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return std::string(dir ? dir : "/tmp") + "/segment";
  }();
  return path;
}

// Inverse of putLe, independent of alignment and host byte order: bytes 01 02 followed by zeros
// give 513.
uint64_t le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const uint64_t from = le64(data);
  const uint64_t to = le64(data + 8);
  const std::string& path = scratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 16, 1, size - 16, f);
  std::fclose(f);
  for (int mode : {RecordingFile::ReadWhole, RecordingFile::ReadChunked}) {
    RecordingFile file;
    if (!file.open(path, RecordingFile::Read, mode)) continue;
    check(file.getHeader() != nullptr);
    const std::string sdp = file.getSdp();
    check(sdp.size() <= size);
    if (auto footer = file.getFooter()) check(footer->entries.size() == footer->count);
    if (!file.prepare(from, to)) continue;
    // The pair comes end first, then start.
    const auto [end, start] = file.dataRange();
    check(start <= end && end <= size - 16);
    uint64_t total = 0;
    // Each message has at least a header's size, so the bound on the total also keeps this loop
    // finite.
    while (auto message = file.readMessage()) {
      check(message->getSize() >= InterleavedMessage::kHeaderSize);
      total += message->getSize();
      check(total <= end - start);
    }
  }
  unlink(path.c_str());
  return 0;
}
