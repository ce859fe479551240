#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "muxers/aacStream.h"
#include "muxers/h264Stream.h"
#include "rtp/interleavedMessage.h"

class Sdp;
struct Mp4Writer;
struct mp4_h26x_writer_t;

// Turns the RTP packets of one stream (H.264 video, AAC audio) into an MP4
// byte stream, plain or fragmented, and hands every piece to the output the
// moment it is written. One muxer per client of the stream output.
//
// Failures throw RuntimeError ("Mp4Muxer - ... failed"); once closed (end of
// stream) the muxer takes nothing more: further media fails the same way.
// Loop thread only.
class Mp4Muxer {
 public:
  // (bytes, end flag): pieces with end false; after the end of stream one
  // call with no bytes and end true.
  using Output = std::function<void(const std::string& bytes, bool end)>;

  Mp4Muxer();
  ~Mp4Muxer();
  Mp4Muxer(const Mp4Muxer&) = delete;
  Mp4Muxer& operator=(const Mp4Muxer&) = delete;

  // Opens the file (the 24-byte file-type box reaches the output at once) with
  // the video track of the SDP's picture size and, when the SDP has audio, the
  // audio track with its AudioSpecificConfig.
  void init(bool fragmented, const std::shared_ptr<Sdp>& sdp, Output output);
  void writeMessage(const InterleavedMessageContainer& container);
  void writeAudio(const InterleavedMessageContainer& container);
  // Ends the file (what the mode leaves for the end is written) once.
  void close();

  // Fragmented: audio packets held before the first video fragment at most
  // (about 10 seconds of AAC at 48 kHz); older ones are dropped past it.
  static constexpr size_t kMaxPendingAudio = 512;
  static constexpr size_t kMaxPendingAudioBytes = 1024 * 1024;
  size_t getPendingAudioCount() const { return pendingAudio.size(); }

  // Fragmented: tracks whose first media lie further apart than this (wall
  // times, microseconds) are not lined up, and a video sender report that
  // moves the pictures further from the sound is not followed: their times
  // are unrelated.
  static constexpr int64_t kMaxTrackStartDistance = 10000000;

  // The writer's callback; token is the muxer.
  static int onKitOutput(int64_t offset, const void* bytes, size_t size, void* token);

 private:
  // Fragmented, before the first audio sample: false drops the container
  // (sound from before the first picture); otherwise sets the track's start.
  // The distance of the first sound from the first picture comes from the
  // sender reports of both tracks when known, else from the media's wall times.
  bool startAudio(const InterleavedMessageContainer& container);
  void writeVideo(const std::list<H264Stream::StreamMsg>& samples);
  void putAudio(const std::list<AACStream::StreamMsg>& samples);
  // Fragmented, once the first fragment is out: the audio held before it, in order.
  void writePendingAudio();
  // A new video sender report: when it places the picture after it at
  // another time against the sound than the media's own times do (within
  // kMaxTrackStartDistance), the pictures from there on follow the report,
  // as RTSP players do.
  void followVideoReport();

  uint32_t fragmented = 0;
  Output output;
  Mp4Writer* kitMuxer = nullptr;  // owned; none once closed
  std::unique_ptr<mp4_h26x_writer_t> h264Writer;
  int32_t audioTrack = -1;
  std::unique_ptr<H264Stream> h264Input;
  std::unique_ptr<AACStream> aacInput;
  // Fragmented: audio that came before the first fragment (private copies).
  std::list<std::shared_ptr<InterleavedMessageContainer>> pendingAudio;
  size_t pendingAudioBytes = 0;
  uint64_t droppedPendingAudio = 0;
  // Fragmented: the wall time (us since 1970) of the first picture, which is
  // the video track's time 0; the audio track starts where its first sample
  // lies from it. 0: unknown.
  uint64_t videoStartTime = 0;
  uint32_t videoStartTimestamp = 0;  // RTP
  bool videoStarted = false;
  bool audioStarted = false;
  uint32_t audioClockRate = 0;
  // The latest sender report of each track (0 video, 1 audio): the source's
  // clock for its RTP times, which line the tracks up where it is known.
  SenderReports reports;
  // Where the sound track stands: its RTP time of the last packet written and
  // its ticks there (its start included).
  uint32_t lastAudioTimestamp = 0;
  int64_t audioTicks = 0;
  int64_t startTicks = 0;  // of the sound track's first sample
  // A sender report that moves the picture this far (90 kHz) from the sound
  // re-maps the picture's time line (a switcher's next source). Cameras that
  // send B-frames map their pictures less evenly in their reports (up to
  // about 60 ms between reports): below this the media's times stand.
  static constexpr int64_t kMaxPictureDrift = 9000;
};
