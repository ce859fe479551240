#pragma once

// A small MP4 writer (ISO base media file format, ISO/IEC 14496-12, with the
// H.264 and AAC sample entries of 14496-15 and 14496-3) that writes strictly
// in order through a callback, as one plain file or as fragmented MP4:
//
//   open             ftyp (24 bytes: "mp42", 0, "mp42", "isom") at once
//   fragmented       moov (with mvex) before the first sample, then one
//                    moof + mdat per sample
//   plain            one mdat per sample, then at close the moov holding the
//                    whole sample index
//
// Every sample is held until the next sample of its track starts (or the file
// closes), so that slices of one picture given one by one become one sample
// (at most 8 MiB; more fails the write).
//
// Samples are given in decode order. A sample presented at another time than
// it is decoded (a picture that others refer to sent before them, as with
// B-frames) carries its composition offset, presentation minus decode time in
// the track's ticks: the plain file then gets a composition offset box (ctts)
// and each fragment's track run the sample's offset. Negative offsets are
// written as version 1 of those boxes, so the first picture can keep its
// presentation at its decode time without an edit list.
// Nothing here blocks or seeks; the offset passed to the callback is always
// the number of bytes written before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Returns 0 when the bytes were taken; anything else fails the write.
using Mp4WriteCallback = int (*)(int64_t offset, const void* data, size_t size, void* token);

enum Mp4TrackKind : int { Mp4TrackVideo = 0, Mp4TrackAudio = 1 };

// Sample kinds of MP4E_put_sample.
enum Mp4SampleKind : int {
  MP4E_SAMPLE_DEFAULT = 0,        // depends on earlier samples
  MP4E_SAMPLE_RANDOM_ACCESS = 1,  // decodable alone (key frame, every audio frame)
  MP4E_SAMPLE_CONTINUATION = 2,   // more bytes of the sample before it (no duration of its own)
};

struct Mp4TrackSpec {
  int objectType = 0x40;     // 0x40 MPEG-4 audio
  std::string language = "und";
  int kind = Mp4TrackAudio;
  uint32_t timeScale = 0;    // ticks per second
  uint32_t defaultDuration = 0;
  uint32_t channelCount = 0; // audio
  uint32_t width = 0;        // video
  uint32_t height = 0;
};

struct Mp4Sample {
  std::string data;  // length-prefixed (video) or raw (audio) bytes
  uint32_t duration = 0;          // decode time to the next sample, in track ticks
  int32_t compositionOffset = 0;  // presentation minus decode time, in track ticks
  bool randomAccess = false;
  // Fragmented: the track's decoder configuration changed at this sample; a
  // movie box with the new one goes ahead of its fragment.
  bool newDescription = false;
};

struct Mp4Track {
  Mp4TrackSpec spec;
  uint32_t id = 0;                // track_ID, from 1
  std::string dsi;                // audio: AudioSpecificConfig
  std::string sps, pps;           // video: the decoder configuration
  // Video, once the first picture fixed the configuration: the parameter sets
  // seen last, those players were last given, and whether the latest must go
  // in-band ahead of the next picture (a stream whose encoder changed).
  bool configured = false;
  std::string latestSps, latestPps, givenSps, givenPps;
  bool spsChanged = false, ppsChanged = false;
  bool hasPending = false;
  Mp4Sample pending;              // the sample that may still grow
  uint64_t decodeTime = 0;        // ticks of the samples written so far
  // Plain files: the index, one entry per written sample.
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> durations;
  std::vector<int32_t> compositionOffsets;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> syncSamples;  // 1-based sample numbers
};

// The kit's muxer handle.
struct Mp4Writer {
  bool sequential = true;     // plain file written front to back
  bool fragmented = false;
  void* token = nullptr;
  Mp4WriteCallback write = nullptr;
  int64_t position = 0;       // bytes written so far
  int fragments_count = 0;    // movie fragments written so far
  bool moovWritten = false;
  bool failed = false;        // a write was refused: nothing more is written
  std::vector<Mp4Track> tracks;
};

// Opens a file: the ftyp box is written at once. Never fails for valid arguments
// (null only without a callback).
Mp4Writer* mp4WriterOpen(int sequentialMode, int fragmentation, void* token, Mp4WriteCallback write);
// Flushes held samples and ends the file (plain: the moov); frees the handle. 0 on success.
int mp4WriterClose(Mp4Writer* mux);
// A track; returns its number (0-based), or -1 when the file is already being written.
int mp4WriterAddTrack(Mp4Writer* mux, const Mp4TrackSpec& spec);

// Fragmented files: the decode time of the track's first sample, in its
// ticks (the first fragment's tfdt), so that tracks that begin at different
// instants keep their distance. Only before the track's first sample; 0 on success.
int mp4WriterSetStartTime(Mp4Writer* mux, int track, uint64_t ticks);
// Decoder-specific information of a track (the AudioSpecificConfig of AAC). 0 on success.
int MP4E_set_dsi(Mp4Writer* mux, int track, const void* dsi, int bytes);
// One sample of `duration` ticks of the track's time scale, presented
// `compositionOffset` ticks after its decode time (a continuation keeps the
// offset of the sample it continues). 0 on success.
int MP4E_put_sample(Mp4Writer* mux, int track, const void* data, int bytes, int duration, int kind,
                    int compositionOffset = 0);

// The H.264 writer over one muxer: takes Annex B text (NAL units each behind a
// 00 00 01 or 00 00 00 01 start code), keeps SPS and PPS as the track's
// decoder configuration and writes slices as samples; a slice whose
// first_mb_in_slice is not 0 continues the picture of the slice before it.
// The configuration is the one given before the first picture; parameter
// sets that differ from those players last had (a stream joining recordings
// of other encoders) are written in-band, at the head of the next picture,
// and in a fragmented file also as a new movie box ahead of that picture's
// fragment, as a new initialization segment for players that take one.
struct mp4_h26x_writer_t {
  Mp4Writer* mux = nullptr;
  int track = -1;
};
// Adds the video track (90000 ticks per second, the given picture size). 0 on success.
int mp4_h26x_write_init(mp4_h26x_writer_t* writer, Mp4Writer* mux, int width, int height, int isHevc);
// duration90kHz: decode time to the next picture; compositionOffset90kHz:
// the picture's presentation minus decode time.
// 0 on success; non-zero for HEVC, for a slice before any SPS and PPS, or a refused write.
int mp4_h26x_write_nal(mp4_h26x_writer_t* writer, const unsigned char* data, int size,
                       unsigned duration90kHz, int compositionOffset90kHz = 0);
void mp4_h26x_write_close(mp4_h26x_writer_t* writer);
