#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One frame of RTSP's TCP-interleaved transport: "$", channel byte, 16-bit
// big-endian length, then one RTP packet or one RTCP compound packet. This is
// the unit every media node passes on. A parsed message points into the buffer
// it was cut from (no payload copy); anything kept beyond the delivering call
// must be a deep copy (copy constructor), which owns its bytes.

namespace Metadata {
// Carried with containers while a recording is downloaded; filled by the
// recording sources, read by their consumers.
struct RecordingDownload {
  int32_t blockNumber = -1;           // the consumer numbers blocks; sources leave -1
  uint8_t preRoll = 0;                // 0/1
  uint8_t batchEnd = 0;               // 1: this end-of-stream marker only closes a read batch
  uint64_t previousSegmentStart = 0;  // microseconds since 1970
  uint64_t segmentStart = 0;          // microseconds since 1970
};
}  // namespace Metadata

class InterleavedMessage {
 public:
  // (offset from the frame's first byte, length in bytes). Offsets stay valid in copies.
  using Position = std::pair<uint32_t, uint32_t>;
  using PositionList = std::vector<Position>;

  enum MediaType : uint32_t { MediaUnknown = 0, MediaVideo = 1, MediaAudio = 2 };
  enum ParseResult : int { ParseOk = 0, ParseNeedMore = 1, ParseError = 2 };

  static constexpr uint32_t kHeaderSize = 4;   // "$", channel, 16-bit length
  static constexpr uint32_t kMaxFrameSize = 0xFFFF + kHeaderSize;

  InterleavedMessage() = default;
  // Deep copy: the copy owns a private buffer holding the frame.
  InterleavedMessage(const InterleavedMessage& other);
  InterleavedMessage& operator=(const InterleavedMessage& other);
  InterleavedMessage(InterleavedMessage&&) noexcept = default;
  InterleavedMessage& operator=(InterleavedMessage&&) noexcept = default;
  ~InterleavedMessage() = default;

  // Cuts one frame at `position` of buffer[0, length). Returns ParseOk (position
  // advanced past the frame, message points into the buffer), ParseNeedMore
  // (position unchanged; call again with the same message once more bytes are
  // there) or ParseError (warning logged; position unchanged when the frame does
  // not begin with "$", past the frame when its content is malformed).
  // previous*Timestamp: per track, the RTP timestamp of the last message of
  // that track for which setsFrameTimestamp() was true (0 before the first).
  int parse(uint64_t& position, const uint8_t* buffer, uint64_t length, uint8_t videoChannel,
            uint8_t audioChannel, uint32_t previousVideoTimestamp, uint32_t previousAudioTimestamp);

  // Classifies the frame the message holds and fills the members. Returns an
  // error text, empty on success.
  std::string analyze(uint8_t videoChannel, uint8_t audioChannel, uint32_t previousVideoTimestamp,
                      uint32_t previousAudioTimestamp);

  // 0 video, 1 audio; throws RuntimeError for an unclassified message.
  int getChannelIndex() const;

  const uint8_t* getData() const { return frame_; }
  uint32_t getSize() const { return frameSize_; }
  const PositionList& getNalUnits() const { return nalUnits_; }
  const PositionList& getAudioFrames() const { return audioFrames_; }
  uint8_t getChannel() const { return channel_; }
  int32_t getCsrcCount() const { return csrcCount_; }
  uint32_t getMarker() const { return marker_; }
  uint32_t getSequenceNumber() const { return sequenceNumber_; }
  uint32_t getPayloadType() const { return payloadType_; }
  uint32_t getTimestamp() const { return timestamp_; }
  uint32_t getSsrc() const { return ssrc_; }
  uint32_t getHeaderSize() const { return kHeaderSize; }
  uint32_t getRtpHeaderSize() const { return 12 + 4 * static_cast<uint32_t>(csrcCount_); }
  uint64_t getNtpTime() const { return ntpTime_; }
  uint32_t getMediaType() const { return mediaType_; }
  bool ownsData() const { return owned_ != nullptr; }

  // Came on a data channel: every such packet is relayed.
  bool isRtp() const { return isRtp_; }
  // A video packet that carries no picture: SEI, SPS, PPS or access unit
  // delimiters, sent alone, fragmented (FU-A) or aggregated without a slice
  // (STAP-A). It is relayed, but it is never a frame start or a key frame and
  // its timestamp is not the previous timestamp of parse() and analyze().
  bool hasNoPicture() const { return noPicture_; }
  // What parse() and analyze() take as the previous timestamp of a track: the
  // timestamp of its last RTP packet that carried a picture or audio.
  bool setsFrameTimestamp() const { return isRtp_ && !noPicture_; }
  bool isRtcp() const { return isRtcp_; }
  bool isVideoRtp() const { return isRtp_ && mediaType_ == MediaVideo; }
  bool isAudioRtp() const { return isRtp_ && mediaType_ == MediaAudio; }
  bool isVideoRtcp() const { return isRtcp_ && mediaType_ == MediaVideo; }
  bool isAudioRtcp() const { return isRtcp_ && mediaType_ == MediaAudio; }
  bool isNalStart() const { return nalStart_; }
  bool isNalEnd() const { return nalEnd_; }
  bool isKeyframe() const { return keyframe_; }
  bool isRtcpBye() const { return rtcpBye_; }
  bool isFrameStart() const { return frameStart_; }
  bool isFrameEnd() const { return frameEnd_; }

  // Setters rewrite the member and the frame bytes, so a message can be
  // re-timed, renumbered or moved before it is sent on. They do nothing on an
  // empty message. A message that still points into someone else's receive
  // buffer first takes a private copy of its frame, so a rewrite never
  // reaches bytes the message does not own. Flags and lists stay as the last
  // analysis left them.
  void setChannel(uint8_t channel);
  void setSize(uint32_t size);  // size of the whole frame, head included (<= its current size)
  void setSequenceNumber(uint16_t sequenceNumber);
  void setPayloadType(uint8_t payloadType);  // the marker bit stays
  void setSsrc(uint32_t ssrc);
  void setTimestamp(uint32_t timestamp);

  // Makes the message own the given frame bytes (copied) and resets every
  // parsed member; call analyze() afterwards. Used for generated packets and by
  // readers that hold frames in their own storage.
  void assign(const uint8_t* frame, uint32_t size);
  // Marks a generated message as RTCP before its analysis.
  void setRtcp(bool rtcp) { isRtcp_ = rtcp; }

 private:
  uint8_t* writableFrame();
  void resetParsed();
  std::string analyzeH264(uint32_t payloadOffset, uint32_t payloadLength, uint32_t previousTimestamp);
  std::string analyzeAac(uint32_t payloadOffset, uint32_t payloadLength, uint32_t previousTimestamp);
  std::string analyzeRtcp();

  const uint8_t* frame_ = nullptr;
  uint32_t frameSize_ = 0;  // whole frame, head included; 0 = empty
  std::unique_ptr<uint8_t[]> owned_;
  PositionList nalUnits_;
  PositionList audioFrames_;
  uint8_t channel_ = 0;
  int32_t csrcCount_ = 0;       // 0-15
  uint32_t marker_ = 0;         // 0/1
  uint32_t payloadType_ = 0;    // 0-127
  uint32_t sequenceNumber_ = 0; // 0-65535
  uint32_t timestamp_ = 0;      // RTP ticks; for RTCP the sender report's RTP timestamp
  uint32_t ssrc_ = 0;
  uint64_t ntpTime_ = 0;        // RTCP sender report time, microseconds since 1970; 0 otherwise
  uint32_t mediaType_ = MediaUnknown;
  bool isRtp_ = false;
  bool isRtcp_ = false;
  bool noPicture_ = false;
  bool nalStart_ = true;
  bool nalEnd_ = true;
  bool keyframe_ = false;
  bool rtcpBye_ = false;
  bool frameStart_ = false;
  bool frameEnd_ = false;
};

// The RTP clock of H.264 video, always 90 kHz (RFC 6184).
constexpr int64_t kVideoClockRate = 90000;

// Flags and time that travel with every message down the media graph.
struct MessageAttributes {
  bool endOfStream = false;  // the container ends a stream (may carry no message)
  bool binary = false;       // payload is binary (goes out as a binary WebSocket frame)
  uint64_t time = 0;         // microseconds since 1970; 0 for RTCP
  // Every copy of one block shares this bool; the connection that writes the
  // message to its socket sets it, and all holders see it.
  std::shared_ptr<bool> shared = std::make_shared<bool>(false);
  std::shared_ptr<Metadata::RecordingDownload> metadata;  // empty when absent

  // A copy that shares the shared flag but owns its own metadata record.
  MessageAttributes deepCopy() const;
};

// The unit passed down the media graph: one message (empty for a pure
// end-of-stream marker) and its attributes. Copying is deep: a private copy of
// the message and of the metadata, the same shared flag.
struct InterleavedMessageContainer {
  std::shared_ptr<InterleavedMessage> message;
  MessageAttributes attributes;

  InterleavedMessageContainer() = default;
  explicit InterleavedMessageContainer(std::shared_ptr<InterleavedMessage> msg,
                                       MessageAttributes attrs = {})
      : message(std::move(msg)), attributes(std::move(attrs)) {}
  InterleavedMessageContainer(const InterleavedMessageContainer& other);
  InterleavedMessageContainer& operator=(const InterleavedMessageContainer& other);
  InterleavedMessageContainer(InterleavedMessageContainer&&) noexcept = default;
  InterleavedMessageContainer& operator=(InterleavedMessageContainer&&) noexcept = default;
  ~InterleavedMessageContainer() = default;
};

// A 32-byte frame holding an RTCP sender report (packet and octet counts 0),
// already analysed against the given channels. ntpTime: microseconds since 1970.
std::shared_ptr<InterleavedMessage> createRtcpSenderReport(uint8_t channel, uint32_t ssrc,
                                                           uint64_t ntpTime, uint32_t rtpTimestamp,
                                                           uint8_t videoChannel, uint8_t audioChannel);

// The wall-clock time (microseconds since 1970) that a sender report of
// (ntpTime, rtpTimestamp) gives `timestamp` at `clockRate` (not 0). The step
// is signed 32 bits: a timestamp up to half the clock's cycle before the
// report's lies before it.
int64_t senderReportTime(uint64_t ntpTime, uint32_t rtpTimestamp, uint32_t timestamp, uint32_t clockRate);
// The other way: the RTP timestamp that such a report gives the wall-clock
// `time` (microseconds since 1970), modulo 2^32.
uint32_t senderReportTimestamp(uint64_t ntpTime, uint32_t rtpTimestamp, int64_t time, uint32_t clockRate);

// The latest sender report of each medium (0 video, 1 audio) of one source:
// the source's clock for its RTP timestamps, which holds its sound against
// its picture.
struct SenderReports {
  struct Report {
    bool known = false;
    uint64_t ntpTime = 0;  // microseconds since 1970
    uint32_t rtpTimestamp = 0;
  };
  Report media[2];

  // Keeps `message` if it is a sender report of either medium, and says
  // which (0, 1); -1 for anything else.
  int note(const InterleavedMessage& message);
  bool known(int index) const { return media[index & 1].known; }
  // The source's time of a timestamp of medium `index`, and the timestamp at
  // a time; none before the medium's first report.
  std::optional<int64_t> timeOf(int index, uint32_t timestamp, uint32_t clockRate) const;
  std::optional<uint32_t> timestampAt(int index, int64_t time, uint32_t clockRate) const;
};

// A single-NAL-unit H.264 packet carrying `nal` (a parameter set), with the
// channel, payload type, sequence number, timestamp and SSRC of `like` and no
// marker, analysed as video; null when the unit does not fit a frame.
std::shared_ptr<InterleavedMessage> createH264NalPacket(const InterleavedMessage& like, const std::string& nal);
