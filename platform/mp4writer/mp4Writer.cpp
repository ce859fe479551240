/*
 * Builds an MP4 stream from strings and passes it to the caller's write callback, append only. A
 * flat file gets its movie box on close; a fragmented one gets it before the first sample, then a
 * moof and mdat pair for each sample. Each track holds its newest sample back so that further
 * slices can join it, and the next sample or the close writes it out. Tracks come first, then
 * samples, then mp4WriterClose, which frees the writer. The H.264 functions at the end cut a byte
 * stream into pictures and feed the same sample path.
 */
#include "mp4writer/mp4Writer.h"

#include <cstring>

namespace {

// --- Box building -----------------------------------------------------------

void u8(std::string& b, uint32_t v) { b += static_cast<char>(v & 0xFF); }
// Multi-byte fields are big-endian: the high part goes first and u8 masks off the rest, so 0x1234
// becomes 12 34.
void u16(std::string& b, uint32_t v) {
  u8(b, v >> 8);
  u8(b, v);
}
void u24(std::string& b, uint32_t v) {
  u8(b, v >> 16);
  u16(b, v);
}
void u32(std::string& b, uint32_t v) {
  u16(b, v >> 16);
  u16(b, v);
}
void u64(std::string& b, uint64_t v) {
  u32(b, static_cast<uint32_t>(v >> 32));
  u32(b, static_cast<uint32_t>(v));
}
void zeros(std::string& b, size_t n) { b.append(n, '\0'); }

// A box around its content.
std::string box(const char* type, const std::string& content) {
  std::string b;
  b.reserve(8 + content.size());
  u32(b, static_cast<uint32_t>(8 + content.size()));
  b.append(type, 4);
  b += content;
  return b;
}
// A full box: version and flags in front of the content.
std::string fullBox(const char* type, uint8_t version, uint32_t flags, const std::string& content) {
  std::string head;
  u8(head, version);
  u24(head, flags);
  return box(type, head + content);
}

constexpr uint32_t kMovieTimeScale = 1000;
// Largest sample (one coded picture with all its slices).
constexpr size_t kMaxSampleBytes = 8 * 1024 * 1024;
constexpr uint32_t kVideoTimeScale = 90000;

void matrix(std::string& b) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) u32(b, v);
}

uint64_t trackDuration(const Mp4Track& t) {
  uint64_t sum = 0;
  for (uint32_t d : t.durations) sum += d;
  return sum;
}

// Rounds down: 135000 ticks at scale 90000 give 135000 * 1000 / 90000 = 1500. A scale of 0 gives 0
// instead of a division by zero.
uint64_t toMovieTime(uint64_t ticks, uint32_t scale) {
  return scale == 0 ? 0 : ticks * kMovieTimeScale / scale;
}

// Creation and modification times (0), the fields between them and the
// duration, then the duration: version 1 only when it needs 64 bits.
std::string timesAndDuration(const std::string& between, uint64_t duration, uint8_t& version) {
  std::string b;
  // The caller must pass this version on to fullBox, since it tells a reader how wide the times
  // and the duration are. At 90 kHz the switch comes after a little more than 13 hours.
  version = duration > 0xFFFFFFFFull ? 1 : 0;
  if (version == 1) {
    u64(b, 0);
    u64(b, 0);
  } else {
    u32(b, 0);
    u32(b, 0);
  }
  b += between;
  if (version == 1) u64(b, duration);
  else u32(b, static_cast<uint32_t>(duration));
  return b;
}

std::string scaleField(uint32_t scale) {
  std::string b;
  u32(b, scale);
  return b;
}

std::string mvhd(const Mp4Writer& mux) {
  uint64_t duration = 0;
  for (const Mp4Track& t : mux.tracks) {
    const uint64_t d = toMovieTime(trackDuration(t), t.spec.timeScale);
    if (d > duration) duration = d;
  }
  uint8_t version = 0;
  std::string b = timesAndDuration(scaleField(kMovieTimeScale), duration, version);
  u32(b, 0x00010000);  // rate 1.0
  u16(b, 0x0100);      // volume 1.0
  zeros(b, 10);
  matrix(b);
  zeros(b, 24);
  u32(b, static_cast<uint32_t>(mux.tracks.size() + 1));  // next track id
  return fullBox("mvhd", version, 0, b);
}

std::string tkhd(const Mp4Track& t) {
  std::string id;
  u32(id, t.id);
  u32(id, 0);
  uint8_t version = 0;
  std::string b = timesAndDuration(id, toMovieTime(trackDuration(t), t.spec.timeScale), version);
  zeros(b, 8);
  u16(b, 0);  // layer
  u16(b, 0);  // alternate group
  u16(b, t.spec.kind == Mp4TrackAudio ? 0x0100 : 0);
  u16(b, 0);
  matrix(b);
  u32(b, t.spec.kind == Mp4TrackVideo ? t.spec.width << 16 : 0);
  u32(b, t.spec.kind == Mp4TrackVideo ? t.spec.height << 16 : 0);
  return fullBox("tkhd", version, 3, b);  // enabled, in movie
}

// Packs three lowercase letters into 5 bits each, counted from 0x60. For und that is 21, 14 and 4,
// giving 0x55C4; a code that is not three characters long is replaced by und.
uint16_t packedLanguage(const std::string& language) {
  const std::string l = language.size() == 3 ? language : "und";
  return static_cast<uint16_t>(((l[0] - 0x60) & 0x1F) << 10 | ((l[1] - 0x60) & 0x1F) << 5 |
                               ((l[2] - 0x60) & 0x1F));
}

std::string mdhd(const Mp4Track& t) {
  uint8_t version = 0;
  std::string b = timesAndDuration(scaleField(t.spec.timeScale), trackDuration(t), version);
  u16(b, packedLanguage(t.spec.language));
  u16(b, 0);
  return fullBox("mdhd", version, 0, b);
}

std::string hdlr(const Mp4Track& t) {
  std::string b;
  u32(b, 0);
  b += t.spec.kind == Mp4TrackVideo ? "vide" : "soun";
  zeros(b, 12);
  b += t.spec.kind == Mp4TrackVideo ? "VideoHandler" : "SoundHandler";
  b += '\0';
  return fullBox("hdlr", 0, 0, b);
}

std::string avcC(const Mp4Track& t) {
  std::string b;
  u8(b, 1);
  // Bytes 1 to 3, after the NAL header, are profile, constraint flags and level. A shorter SPS
  // yields zeros rather than a read past its end.
  const auto at = [&](size_t i) { return t.sps.size() > i ? static_cast<uint8_t>(t.sps[i]) : 0; };
  const uint8_t profile = at(1);
  u8(b, profile);
  u8(b, at(2));
  u8(b, at(3));
  // The low two bits hold the length size minus one, here 3. This has to agree with the u32 length
  // that mp4_h26x_write_nal puts before each unit.
  u8(b, 0xFF);  // 4-byte NAL lengths
  u8(b, 0xE1);  // one SPS
  u16(b, static_cast<uint32_t>(t.sps.size()));
  b += t.sps;
  u8(b, 1);  // one PPS
  u16(b, static_cast<uint32_t>(t.pps.size()));
  b += t.pps;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    u8(b, 0xFC | 1);  // 4:2:0, as cameras send
    u8(b, 0xF8);      // 8-bit luma
    u8(b, 0xF8);      // 8-bit chroma
    u8(b, 0);         // no SPS extensions
  }
  return box("avcC", b);
}

// An MPEG-4 descriptor with a one-byte length (every one here is short).
std::string descriptor(uint8_t tag, const std::string& content) {
  std::string b;
  u8(b, tag);
  // One byte can state at most 127, as the top bit would announce a longer form. With the 100-byte
  // limit of MP4E_set_dsi the nesting gives 102, then 13 + 102 = 115, then 3 + 117 + 3 = 123 bytes
  // of content in the outermost descriptor.
  u8(b, static_cast<uint32_t>(content.size()));
  return b + content;
}

std::string esds(const Mp4Track& t) {
  std::string config;
  u8(config, static_cast<uint32_t>(t.spec.objectType));
  u8(config, (5 << 2) | 1);  // audio stream
  u24(config, 0);            // buffer size
  u32(config, 0);            // max bitrate
  u32(config, 0);            // average bitrate
  config += descriptor(5, t.dsi);
  std::string es;
  u16(es, 0);  // ES_ID
  u8(es, 0);   // flags
  es += descriptor(4, config);
  es += descriptor(6, std::string(1, '\x02'));
  return fullBox("esds", 0, 0, descriptor(3, es));
}

std::string sampleEntry(const Mp4Track& t) {
  std::string b;
  zeros(b, 6);
  u16(b, 1);  // data reference index
  if (t.spec.kind == Mp4TrackVideo) {
    zeros(b, 16);
    u16(b, t.spec.width);
    u16(b, t.spec.height);
    u32(b, 0x00480000);  // 72 dpi
    u32(b, 0x00480000);
    u32(b, 0);
    u16(b, 1);  // one frame per sample
    zeros(b, 32);
    u16(b, 0x0018);
    u16(b, 0xFFFF);
    return box("avc1", b + avcC(t));
  }
  zeros(b, 8);
  u16(b, t.spec.channelCount);
  u16(b, 16);
  u16(b, 0);
  u16(b, 0);
  // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000. A rate above 65535 does not fit
  // and is written as 0.
  u32(b, t.spec.timeScale <= 0xFFFF ? t.spec.timeScale << 16 : 0);
  return box("mp4a", b + esds(t));
}

// Sizes, durations, compositionOffsets and offsets run in parallel, one entry per written sample.
// A fragmented writer leaves them empty, so its tables state zero entries.
std::string stbl(const Mp4Track& t) {
  std::string stsd;
  u32(stsd, 1);
  stsd = fullBox("stsd", 0, 0, stsd + sampleEntry(t));

  // Durations run-length coded.
  std::string runs;
  uint32_t count = 0;
  // Durations of 3600, 3600 and 3000 become the runs (2, 3600) and (1, 3000) with a count of 2. j
  // ends at least one past i, so the loop always advances.
  for (size_t i = 0; i < t.durations.size();) {
    size_t j = i;
    while (j < t.durations.size() && t.durations[j] == t.durations[i]) ++j;
    u32(runs, static_cast<uint32_t>(j - i));
    u32(runs, t.durations[i]);
    ++count;
    i = j;
  }
  std::string stts;
  u32(stts, count);
  stts = fullBox("stts", 0, 0, stts + runs);

  // Composition offsets run-length coded, only when some picture is presented
  // out of decode order; signed (version 1) when one is presented before its
  // decode time.
  std::string ctts;
  bool reordered = false, negative = false;
  for (int32_t o : t.compositionOffsets) {
    reordered = reordered || o != 0;
    negative = negative || o < 0;
  }
  if (reordered) {
    std::string entries;
    uint32_t entryCount = 0;
    for (size_t i = 0; i < t.compositionOffsets.size();) {
      size_t j = i;
      while (j < t.compositionOffsets.size() && t.compositionOffsets[j] == t.compositionOffsets[i]) ++j;
      u32(entries, static_cast<uint32_t>(j - i));
      u32(entries, static_cast<uint32_t>(t.compositionOffsets[i]));
      ++entryCount;
      i = j;
    }
    u32(ctts, entryCount);
    ctts = fullBox("ctts", negative ? 1 : 0, 0, ctts + entries);
  }

  std::string stsc;
  if (t.sizes.empty()) {
    u32(stsc, 0);
  } else {
    u32(stsc, 1);
    u32(stsc, 1);  // every sample is a chunk of its own
    u32(stsc, 1);
    u32(stsc, 1);
  }
  stsc = fullBox("stsc", 0, 0, stsc);

  std::string stsz;
  u32(stsz, 0);
  u32(stsz, static_cast<uint32_t>(t.sizes.size()));
  for (uint32_t s : t.sizes) u32(stsz, s);
  stsz = fullBox("stsz", 0, 0, stsz);

  // One offset beyond 32 bits moves the whole table to co64, because a table has a single entry
  // width.
  bool wide = false;
  for (uint64_t o : t.offsets) wide = wide || o > 0xFFFFFFFFull;
  std::string chunks;
  u32(chunks, static_cast<uint32_t>(t.offsets.size()));
  for (uint64_t o : t.offsets) {
    if (wide) u64(chunks, o);
    else u32(chunks, static_cast<uint32_t>(o));
  }
  const std::string stco = fullBox(wide ? "co64" : "stco", 0, 0, chunks);

  std::string stss;
  // Without an stss box readers take every sample for a sync sample. That suits audio, while video
  // must list its key frames by 1-based number, even when the list is empty.
  if (t.spec.kind == Mp4TrackVideo && !t.sizes.empty()) {
    u32(stss, static_cast<uint32_t>(t.syncSamples.size()));
    for (uint32_t n : t.syncSamples) u32(stss, n);
    stss = fullBox("stss", 0, 0, stss);
  }
  return box("stbl", stsd + stts + ctts + stss + stsc + stsz + stco);
}

std::string trak(const Mp4Track& t) {
  std::string header;
  if (t.spec.kind == Mp4TrackVideo) {
    u16(header, 0);
    zeros(header, 6);
    header = fullBox("vmhd", 0, 1, header);
  } else {
    u16(header, 0);
    u16(header, 0);
    header = fullBox("smhd", 0, 0, header);
  }
  std::string dref;
  u32(dref, 1);
  dref = fullBox("dref", 0, 0, dref + fullBox("url ", 0, 1, ""));
  const std::string minf = box("minf", header + box("dinf", dref) + stbl(t));
  return box("trak", tkhd(t) + box("mdia", mdhd(t) + hdlr(t) + minf));
}

std::string moov(const Mp4Writer& mux) {
  std::string content = mvhd(mux);
  for (const Mp4Track& t : mux.tracks) content += trak(t);
  // mvex announces the fragments and needs a trex for each track. Its default duration, size and
  // flags are 0 because every trun states its own.
  if (mux.fragmented) {
    std::string trex;
    for (const Mp4Track& t : mux.tracks) {
      std::string b;
      u32(b, t.id);
      u32(b, 1);  // sample description
      u32(b, 0);
      u32(b, 0);
      u32(b, 0);
      trex += fullBox("trex", 0, 0, b);
    }
    content += box("mvex", trex);
  }
  return box("moov", content);
}

// --- Writing ------------------------------------------------------------------

bool emit(Mp4Writer& mux, const std::string& bytes) {
  // A failure is final: nothing more is written, and later puts and the close report it.
  if (mux.failed) return false;
  if (mux.write(mux.position, bytes.data(), bytes.size(), mux.token) != 0) {
    mux.failed = true;
    return false;
  }
  mux.position += static_cast<int64_t>(bytes.size());
  return true;
}

bool ready(const Mp4Track& t) {
  return t.spec.kind == Mp4TrackAudio || (!t.sps.empty() && !t.pps.empty());
}

// Writes the held sample of a track.
bool writeSample(Mp4Writer& mux, Mp4Track& t) {
  if (!t.hasPending) return true;
  // The sample leaves the track before it is written, so if a step below fails it is dropped and
  // not tried again.
  t.hasPending = false;
  Mp4Sample sample = std::move(t.pending);
  // MP4E_put_sample leaves newDescription alone, so this reset keeps the mark of one sample from
  // reaching the next.
  t.pending = Mp4Sample();
  const uint32_t size = static_cast<uint32_t>(sample.data.size());
  if (mux.fragmented) {
    if (!mux.moovWritten || sample.newDescription) {
      // The movie box describes all tracks at once, so one video track still without parameter
      // sets fails the samples of the others too.
      for (const Mp4Track& other : mux.tracks)
        if (!ready(other)) return false;
      if (!emit(mux, moov(mux))) return false;
      mux.moovWritten = true;
    }
    std::string mfhd;
    u32(mfhd, static_cast<uint32_t>(mux.fragments_count + 1));
    std::string tfhd;
    u32(tfhd, t.id);
    std::string tfdt;
    // The start time plus the durations of the track's earlier samples, in its own scale; the
    // 64-bit field goes with version 1 of tfdt.
    u64(tfdt, t.decodeTime);
    // The sample's composition offset only when it has one; a negative one
    // needs the signed version of the run.
    const bool withOffset = sample.compositionOffset != 0;
    // Headers plus content of moof, mfhd, traf, tfhd, tfdt and trun: 100 bytes, or 104 with an
    // offset. The sample then starts 108 or 112 bytes after the start of the moof. A field added
    // to one of these boxes must be counted here too, or readers find the wrong bytes.
    const uint32_t kMoofSize = 8 + 16 + 8 + 16 + 20 + 32 + (withOffset ? 4 : 0);
    std::string trun;
    u32(trun, 1);
    u32(trun, kMoofSize + 8);  // data offset from the moof to the sample
    u32(trun, sample.duration);
    u32(trun, size);
    // A key frame depends on nothing; other pictures are not sync samples.
    u32(trun, sample.randomAccess ? 0x02000000 : 0x01010000);
    if (withOffset) u32(trun, static_cast<uint32_t>(sample.compositionOffset));
    // The tfhd flag 0x020000 makes the data offset count from the moof. The trun flags 0x000701
    // announce data offset, duration, size and sample flags, and 0x000800 adds the composition
    // offset; they must match the fields put in above.
    const std::string traf =
        box("traf", fullBox("tfhd", 0, 0x020000, tfhd) + fullBox("tfdt", 1, 0, tfdt) +
                        fullBox("trun", sample.compositionOffset < 0 ? 1 : 0,
                                0x000701 | (withOffset ? 0x000800 : 0), trun));
    std::string fragment = box("moof", fullBox("mfhd", 0, 0, mfhd) + traf);
    u32(fragment, 8 + size);
    fragment += "mdat";
    fragment += sample.data;
    if (!emit(mux, fragment)) return false;
    ++mux.fragments_count;
  } else {
    std::string mdat;
    mdat.reserve(8 + size);
    u32(mdat, 8 + size);
    mdat += "mdat";
    mdat += sample.data;
    // Taken before emit moves the position; the 8 skips the mdat header.
    const uint64_t offset = static_cast<uint64_t>(mux.position) + 8;
    if (!emit(mux, mdat)) return false;
    // The tables grow only after a successful write, so the movie box lists no sample that failed
    // to go out.
    t.sizes.push_back(size);
    t.durations.push_back(sample.duration);
    t.compositionOffsets.push_back(sample.compositionOffset);
    t.offsets.push_back(offset);
    if (sample.randomAccess) t.syncSamples.push_back(static_cast<uint32_t>(t.sizes.size()));
  }
  t.decodeTime += sample.duration;
  return true;
}

Mp4Track* trackOf(Mp4Writer* mux, int track) {
  if (!mux || track < 0 || static_cast<size_t>(track) >= mux->tracks.size()) return nullptr;
  return &mux->tracks[static_cast<size_t>(track)];
}

}  // namespace

Mp4Writer* mp4WriterOpen(int sequentialMode, int fragmentation, void* token, Mp4WriteCallback write) {
  if (!write) return nullptr;
  auto* mux = new Mp4Writer;
  mux->sequential = sequentialMode != 0;
  mux->fragmented = fragmentation != 0;
  mux->token = token;
  mux->write = write;
  std::string ftyp;
  ftyp += "mp42";
  u32(ftyp, 0);
  ftyp += "mp42";
  ftyp += "isom";
  // 8 + 16 = 24 bytes, the position that mp4WriterAddTrack tests for. A failed write is not
  // reported here but by the later calls.
  emit(*mux, box("ftyp", ftyp));
  return mux;
}

int mp4WriterAddTrack(Mp4Writer* mux, const Mp4TrackSpec& spec) {
  if (!mux || mux->moovWritten || mux->position > 24) return -1;
  Mp4Track track;
  track.spec = spec;
  track.id = static_cast<uint32_t>(mux->tracks.size() + 1);
  mux->tracks.push_back(std::move(track));
  return static_cast<int>(mux->tracks.size() - 1);
}

int mp4WriterSetStartTime(Mp4Writer* mux, int track, uint64_t ticks) {
  Mp4Track* t = trackOf(mux, track);
  // Only tfdt can carry a start time, hence fragmented files only. It must be set before the
  // track's first sample, and a nonzero start cannot be replaced.
  if (!t || !mux->fragmented || t->hasPending || t->decodeTime != 0) return -1;
  t->decodeTime = ticks;
  return 0;
}

int MP4E_set_dsi(Mp4Writer* mux, int track, const void* dsi, int bytes) {
  Mp4Track* t = trackOf(mux, track);
  // The descriptor must fit the one-byte lengths of the esds.
  if (!t || !dsi || bytes <= 0 || bytes > 100 || t->spec.kind != Mp4TrackAudio) return -1;
  t->dsi.assign(static_cast<const char*>(dsi), static_cast<size_t>(bytes));
  return 0;
}

// Holds the new bytes after writing out the sample held before. An error can therefore come from
// the earlier sample, and the new one is then not stored.
int MP4E_put_sample(Mp4Writer* mux, int track, const void* data, int bytes, int duration, int kind,
                    int compositionOffset) {
  Mp4Track* t = trackOf(mux, track);
  if (!t || mux->failed || !data || bytes <= 0 || duration < 0) return -1;
  if (kind == MP4E_SAMPLE_CONTINUATION) {
    // A picture grows only up to the bound: a stream that never starts a new
    // one must not hold ever more memory.
    if (!t->hasPending || t->pending.data.size() + static_cast<size_t>(bytes) > kMaxSampleBytes) return -1;
    t->pending.data.append(static_cast<const char*>(data), static_cast<size_t>(bytes));
    return 0;
  }
  if (!writeSample(*mux, *t)) return -1;
  t->hasPending = true;
  t->pending.data.assign(static_cast<const char*>(data), static_cast<size_t>(bytes));
  t->pending.duration = static_cast<uint32_t>(duration);
  t->pending.compositionOffset = compositionOffset;
  t->pending.randomAccess = kind == MP4E_SAMPLE_RANDOM_ACCESS;
  return 0;
}

int mp4WriterClose(Mp4Writer* mux) {
  if (!mux) return -1;
  bool ok = true;
  // Held samples in track order; a fragmented file needs its moov first,
  // which a file without pictures never gets.
  for (Mp4Track& t : mux->tracks) ok = writeSample(*mux, t) && ok;
  if (!mux->fragmented && ok && !mux->failed) ok = emit(*mux, moov(*mux));
  ok = ok && !mux->failed;
  // The writer is gone whatever the result, so the pointer must not be used again, not even
  // through an mp4_h26x_writer_t.
  delete mux;
  return ok ? 0 : -1;
}

// --- H.264 ----------------------------------------------------------------------

int mp4_h26x_write_init(mp4_h26x_writer_t* writer, Mp4Writer* mux, int width, int height, int isHevc) {
  if (!writer || !mux || isHevc || width < 0 || height < 0) return -1;
  Mp4TrackSpec spec;
  spec.kind = Mp4TrackVideo;
  spec.objectType = 0x21;  // AVC
  spec.timeScale = kVideoTimeScale;
  spec.width = static_cast<uint32_t>(width);
  spec.height = static_cast<uint32_t>(height);
  const int track = mp4WriterAddTrack(mux, spec);
  if (track < 0) return -1;
  writer->mux = mux;
  writer->track = track;
  return 0;
}

int mp4_h26x_write_nal(mp4_h26x_writer_t* writer, const unsigned char* data, int size,
                       unsigned duration90kHz, int compositionOffset90kHz) {
  if (!writer || !data || size < 0) return -1;
  Mp4Track* t = trackOf(writer->mux, writer->track);
  if (!t) return -1;
  // Start codes: 00 00 01, the four-byte form ending the same way.
  std::vector<std::pair<size_t, size_t>> units;
  const size_t n = static_cast<size_t>(size);
  // npos means no start code yet: bytes before the first one are ignored, and a buffer without any
  // stores nothing and returns 0.
  size_t start = std::string::npos;
  for (size_t i = 0; i + 2 < n;) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;  // the leading zero of 00 00 00 01
        units.emplace_back(start, end - start);
      }
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < n) units.emplace_back(start, n - start);

  for (const auto& [offset, length] : units) {
    if (length == 0) continue;
    const unsigned char* nal = data + offset;
    const int type = nal[0] & 0x1F;
    bool newDescription = false;
    if (type == 7 || type == 8) {
      const std::string unit(reinterpret_cast<const char*>(nal), length);
      // Until the first picture the sets go straight to sps and pps, which avcC describes. Later
      // ones are compared with the last sets given out and wait for the next picture.
      if (!t->configured) {
        (type == 7 ? t->sps : t->pps) = unit;
      } else if (type == 7) {
        t->latestSps = unit;
        t->spsChanged = unit != t->givenSps;
      } else {
        t->latestPps = unit;
        // A picture parameter set is read against its sequence parameter
        // set: after a new one it is given again even when unchanged.
        t->ppsChanged = t->spsChanged || unit != t->givenPps;
      }
      continue;
    }
    if (type < 1 || type > 5) continue;  // SEI, delimiters and the like are not stored
    if (t->sps.empty() || t->pps.empty()) return -1;
    // first_mb_in_slice is the first Exp-Golomb code after the header: a 1 bit is 0.
    const bool continuation = length > 1 && (nal[1] & 0x80) == 0 && t->hasPending;
    std::string sample;
    if (!t->configured) {
      t->configured = true;
      t->givenSps = t->latestSps = t->sps;
      t->givenPps = t->latestPps = t->pps;
    } else if (!continuation && (t->spsChanged || t->ppsChanged)) {
      // Changed sets travel inside the sample, each with its own length, ahead of the picture's
      // first slice. A continuation carries none, as the picture under way still uses the old
      // ones.
      if (t->spsChanged) {
        u32(sample, static_cast<uint32_t>(t->latestSps.size()));
        sample += t->latestSps;
        t->givenSps = t->latestSps;
      }
      u32(sample, static_cast<uint32_t>(t->latestPps.size()));
      sample += t->latestPps;
      t->givenPps = t->latestPps;
      t->spsChanged = t->ppsChanged = false;
      // Only a key picture in a fragmented file gets a new movie box; a flat file has just one,
      // and its avcC keeps the first sets.
      newDescription = writer->mux->fragmented && type == 5;
    }
    sample.reserve(sample.size() + 4 + length);
    u32(sample, static_cast<uint32_t>(length));
    sample.append(reinterpret_cast<const char*>(nal), length);
    const int kind = continuation      ? MP4E_SAMPLE_CONTINUATION
                     : type == 5       ? MP4E_SAMPLE_RANDOM_ACCESS
                                       : MP4E_SAMPLE_DEFAULT;
    // This also writes out the previous picture, which is why sps, pps and newDescription change
    // only below: a movie box sent for that picture must still hold the old sets.
    if (MP4E_put_sample(writer->mux, writer->track, sample.data(), static_cast<int>(sample.size()),
                        static_cast<int>(duration90kHz), kind, compositionOffset90kHz) != 0)
      return -1;
    if (newDescription) {
      // The held sample is this picture: its fragment goes out behind a
      // movie box that describes it.
      t = trackOf(writer->mux, writer->track);
      t->sps = t->givenSps;
      t->pps = t->givenPps;
      t->pending.newDescription = true;
    }
  }
  return 0;
}

// Only detaches: the held picture stays in the Mp4Writer until mp4WriterClose writes it. Later
// calls with this writer fail, because trackOf gets a null mux.
void mp4_h26x_write_close(mp4_h26x_writer_t* writer) {
  if (!writer) return;
  writer->mux = nullptr;
  writer->track = -1;
}
