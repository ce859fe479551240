/*
 * Holds one media packet in its RTSP interleaved frame ('$', channel byte, 16-bit length, then RTP
 * or RTCP) and keeps the header fields read from it. Bytes come in through parse, which borrows
 * them from the receive buffer, or through assign, which copies them; analyze then fills the
 * parsed fields, and unit positions are kept as offsets from the frame start. Setters write to the
 * frame bytes and the parsed field together, taking a private copy first if the bytes are
 * borrowed. Copying a container duplicates its message, so the copy no longer depends on the
 * buffer. SenderReports keeps the latest clock pair per medium to turn RTP timestamps into
 * wall-clock time and back, and the two create functions build frames and pass them through the
 * same analysis.
 */
#include "rtp/interleavedMessage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rtsp/sdp.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

namespace {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The casts come before the shifts because a byte promotes to signed int, where a value of 0x80 or
// more shifted by 24 would reach the sign bit.
inline uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// SEI, SPS, PPS and access unit delimiters carry no picture. Sent alone (or
// fragmented) they are relayed like every packet, but they neither open a
// frame nor count for the timestamp that decides the next frame start: the
// slice that follows with the same timestamp still opens the frame. Encoders
// commonly send a delimiter or an SEI ahead of every IDR slice, and counting
// those as the frame's first packet would hide every key frame.
inline bool carriesNoPicture(uint8_t nalType) { return nalType >= 6 && nalType <= 9; }

// Seconds from 1900-01-01 (NTP epoch) to 1970-01-01.
constexpr uint64_t kNtpUnixOffset = 2208988800ULL;

}  // namespace

InterleavedMessage::InterleavedMessage(const InterleavedMessage& other) { *this = other; }

// Always ends with owned bytes or none, even when the other message only borrows its frame. The
// unit lists can be copied as they are because they hold offsets, not pointers.
InterleavedMessage& InterleavedMessage::operator=(const InterleavedMessage& other) {
  if (this == &other) return *this;
  if (other.frameSize_ > 0 && other.frame_ != nullptr) {
    auto copy = std::make_unique<uint8_t[]>(other.frameSize_);
    std::memcpy(copy.get(), other.frame_, other.frameSize_);
    frame_ = copy.get();
    owned_ = std::move(copy);
    frameSize_ = other.frameSize_;
  } else {
    // A message still waiting for the rest of its frame has a size but no
    // bytes: the copy is empty rather than claiming bytes it does not hold.
    frame_ = nullptr;
    owned_.reset();
    frameSize_ = 0;
  }
  nalUnits_ = other.nalUnits_;
  audioFrames_ = other.audioFrames_;
  channel_ = other.channel_;
  csrcCount_ = other.csrcCount_;
  marker_ = other.marker_;
  payloadType_ = other.payloadType_;
  sequenceNumber_ = other.sequenceNumber_;
  timestamp_ = other.timestamp_;
  ssrc_ = other.ssrc_;
  ntpTime_ = other.ntpTime_;
  mediaType_ = other.mediaType_;
  isRtp_ = other.isRtp_;
  isRtcp_ = other.isRtcp_;
  noPicture_ = other.noPicture_;
  nalStart_ = other.nalStart_;
  nalEnd_ = other.nalEnd_;
  keyframe_ = other.keyframe_;
  rtcpBye_ = other.rtcpBye_;
  frameStart_ = other.frameStart_;
  frameEnd_ = other.frameEnd_;
  return *this;
}

// Returns the parsed fields to their defaults but leaves the frame and channel_ alone. nalStart_
// and nalEnd_ default to true because a packet holds whole units unless it turns out to be a
// fragment.
void InterleavedMessage::resetParsed() {
  nalUnits_.clear();
  audioFrames_.clear();
  csrcCount_ = 0;
  marker_ = 0;
  payloadType_ = 0;
  sequenceNumber_ = 0;
  timestamp_ = 0;
  ssrc_ = 0;
  ntpTime_ = 0;
  mediaType_ = MediaUnknown;
  isRtp_ = false;
  isRtcp_ = false;
  noPicture_ = false;
  nalStart_ = true;
  nalEnd_ = true;
  keyframe_ = false;
  rtcpBye_ = false;
  frameStart_ = false;
  frameEnd_ = false;
}

// Only copies the bytes and reads the channel; the other fields stay at their defaults until
// analyze is called.
void InterleavedMessage::assign(const uint8_t* frame, uint32_t size) {
  resetParsed();
  if (frame == nullptr || size == 0) {
    frame_ = nullptr;
    frameSize_ = 0;
    owned_.reset();
    return;
  }
  auto copy = std::make_unique<uint8_t[]>(size);
  std::memcpy(copy.get(), frame, size);
  frame_ = copy.get();
  owned_ = std::move(copy);
  frameSize_ = size;
  channel_ = size > 1 ? frame_[1] : 0;
}

// Takes the frame that starts at position. While bytes are missing, position does not move and the
// size stays in frameSize_, so the next call must offer the same frame start again. On success the
// message points into the buffer, which has to outlive it unless writableFrame or a copy has
// detached the bytes.
int InterleavedMessage::parse(uint64_t& position, const uint8_t* buffer, uint64_t length,
                              uint8_t videoChannel, uint8_t audioChannel,
                              uint32_t previousVideoTimestamp, uint32_t previousAudioTimestamp) {
  // The test of position against length comes first, as the unsigned subtraction would otherwise
  // wrap to a huge value.
  if (buffer == nullptr || position > length || length - position < kHeaderSize) return ParseNeedMore;
  const uint8_t* head = buffer + position;
  if (frameSize_ == 0) {
    if (head[0] != '$') {
      TV_LOG_WARN("InterleavedMessage - invalid packet");
      return ParseError;
    }
    channel_ = head[1];
    // The length field leaves out the four header bytes: a field of 100 gives a frame of 104.
    frameSize_ = static_cast<uint32_t>(be16(head + 2)) + kHeaderSize;
  }
  if (length - position < frameSize_) return ParseNeedMore;

  owned_.reset();
  frame_ = head;
  // Moved before the analysis, so a frame whose content is refused has still been consumed.
  position += frameSize_;
  std::string error = analyze(videoChannel, audioChannel, previousVideoTimestamp, previousAudioTimestamp);
  if (!error.empty()) {
    TV_LOG_WARN("InterleavedMessage - analyze packet: " + error);
    return ParseError;
  }
  return ParseOk;
}

std::string InterleavedMessage::analyze(uint8_t videoChannel, uint8_t audioChannel,
                                        uint32_t previousVideoTimestamp,
                                        uint32_t previousAudioTimestamp) {
  if (frame_ == nullptr || frameSize_ < kHeaderSize) return "not enough data";
  channel_ = frame_[1];
  // Remembered because resetParsed clears it: a message marked with setRtcp keeps that mark even
  // when its channel is not one of the stream's.
  const bool generatedRtcp = isRtcp_;
  resetParsed();

  if (channel_ == videoChannel || channel_ == audioChannel) {
    isRtp_ = true;
    // Four bytes of interleaved header plus the twelve bytes of a fixed RTP header.
    if (frameSize_ < 16) return "not enough data";
    const uint8_t* rtp = frame_ + kHeaderSize;
    csrcCount_ = rtp[0] & 0x0F;
    marker_ = (rtp[1] >> 7) & 1;
    payloadType_ = rtp[1] & 0x7F;
    sequenceNumber_ = be16(rtp + 2);
    timestamp_ = be32(rtp + 4);
    ssrc_ = be32(rtp + 8);
    // A CSRC list that does not fit leaves no payload: refuse the packet
    // rather than read past the frame.
    const uint32_t payloadOffset = kHeaderSize + getRtpHeaderSize();
    if (payloadOffset > frameSize_) return "not enough data";
    const uint32_t payloadLength = frameSize_ - payloadOffset;
    if (channel_ == videoChannel) {
      mediaType_ = MediaVideo;
      return analyzeH264(payloadOffset, payloadLength, previousVideoTimestamp);
    }
    mediaType_ = MediaAudio;
    return analyzeAac(payloadOffset, payloadLength, previousAudioTimestamp);
  }
  // RTCP travels on the channel after its RTP channel. The cast keeps the sum in eight bits, so
  // video channel 255 pairs with 0.
  if (channel_ == static_cast<uint8_t>(videoChannel + 1)) {
    isRtcp_ = true;
    mediaType_ = MediaVideo;
    return analyzeRtcp();
  }
  if (channel_ == static_cast<uint8_t>(audioChannel + 1)) {
    isRtcp_ = true;
    mediaType_ = MediaAudio;
    return analyzeRtcp();
  }
  isRtcp_ = generatedRtcp;
  return "invalid channel found: " + std::to_string(channel_);
}

// Finds the NAL units in the payload and decides whether the packet opens or closes a frame. A
// packet without a picture gets neither mark.
std::string InterleavedMessage::analyzeH264(uint32_t payloadOffset, uint32_t payloadLength,
                                            uint32_t previousTimestamp) {
  if (payloadLength == 0) return "video: not enough data";
  const uint8_t* payload = frame_ + payloadOffset;
  const uint8_t header = payload[0];
  const uint8_t type = header & 0x1F;

  if (type == 24) {  // STAP-A
    if (payloadLength < 3) return "video: not enough data";
    uint32_t sizeOffset = 1;
    uint32_t size = be16(payload + sizeOffset);
    bool anyUnit = false;
    // Each unit follows its own 16-bit size. With a first size of 10, the unit starts at payload
    // offset 3 and the next size is read at 13. A zero size or a unit running past the payload
    // ends the walk without an error, and the units found before it stay.
    while (size != 0 && sizeOffset + 2 + size <= payloadLength) {
      const uint32_t unitOffset = sizeOffset + 2;
      const uint8_t unitType = payload[unitOffset] & 0x1F;
      anyUnit = true;
      if (unitType == 5) keyframe_ = true;
      if (!carriesNoPicture(unitType)) nalUnits_.emplace_back(payloadOffset + unitOffset, size);
      sizeOffset = unitOffset + size;
      if (sizeOffset + 2 > payloadLength) break;
      size = be16(payload + sizeOffset);
    }
    // An aggregate of delimiter, parameter sets and SEI alone holds no picture either.
    if (anyUnit && nalUnits_.empty()) noPicture_ = true;
  } else if (type == 28) {  // FU-A
    if (payloadLength < 2) return "video: not enough data";
    const uint8_t fu = payload[1];
    // The FU header has the start bit 0x80, the end bit 0x40 and the unit type in its low five
    // bits. So 0x85 starts an IDR slice and can mark a key frame, while 0x45 ends one and cannot.
    if ((fu & 0x80) && (fu & 0x1F) == 5) keyframe_ = true;
    if (!(fu & 0x80)) nalStart_ = false;
    if (!(fu & 0x40)) nalEnd_ = false;
    if (carriesNoPicture(fu & 0x1F)) {
      noPicture_ = true;
    } else {
      // The entry begins at the FU header, not at the indicator byte before it, so its first byte
      // still gives the real unit type in the low five bits.
      nalUnits_.emplace_back(payloadOffset + 1, payloadLength - 1);
    }
  } else {
    if (type == 5) keyframe_ = true;
    // A slice that no other picture refers to (NRI 0) is what encoders send
    // for B-frames and other disposable pictures: media like any other.
    if (carriesNoPicture(type)) {
      noPicture_ = true;
    } else {
      nalUnits_.emplace_back(payloadOffset, payloadLength);
    }
  }

  // Only the packet that opens a frame may keep the key frame mark. With two IDR slices at
  // timestamp 9000 after a frame at 6000, the first keeps it and the second, compared with 9000,
  // loses it.
  if (noPicture_ || timestamp_ == previousTimestamp) {
    keyframe_ = false;
  } else {
    frameStart_ = true;
  }
  if (nalEnd_ && marker_ == 1 && !noPicture_) frameEnd_ = true;
  return {};
}

std::string InterleavedMessage::analyzeAac(uint32_t payloadOffset, uint32_t payloadLength,
                                           uint32_t previousTimestamp) {
  if (payloadLength <= 1) return "audio: not enough data";
  const uint8_t* payload = frame_ + payloadOffset;
  // The first field counts header bits, so 32 means two headers and audio data from payload offset
  // 6. A value below 16 gives no units and is not an error.
  const uint32_t headerCount = be16(payload) / 16u;
  if (headerCount > 0) {
    if (payloadLength < 4) return "audio: not enough data";
    // 16-bit AU headers: 13-bit size, 3-bit index. The count comes from the
    // packet, so every header and every unit is checked against the payload.
    uint64_t dataOffset = 2 + 2ULL * headerCount;
    for (uint32_t i = 0; i < headerCount; ++i) {
      const uint64_t headerOffset = 2 + 2ULL * i;
      if (headerOffset + 2 > payloadLength) return "audio: not enough data";
      const uint32_t size = be16(payload + headerOffset) >> 3;
      if (dataOffset + size > payloadLength) return "audio: not enough data";
      audioFrames_.emplace_back(payloadOffset + static_cast<uint32_t>(dataOffset), size);
      dataOffset += size;
    }
  }
  if (timestamp_ != previousTimestamp) frameStart_ = true;
  // nalEnd_ still has its reset value here, so each audio packet that gets this far ends a frame,
  // whatever its marker bit says.
  if (nalEnd_) frameEnd_ = true;
  return {};
}

// Walks the packets of a compound RTCP frame. An error further on does not undo what earlier
// packets have set, and a later sender report replaces the values of an earlier one.
std::string InterleavedMessage::analyzeRtcp() {
  if (frameSize_ <= kHeaderSize) return {};
  uint32_t offset = kHeaderSize;
  while (offset < frameSize_) {
    if (frameSize_ - offset < 4) return "RTCP: not enough data - invalid packet length?";
    const uint8_t* packet = frame_ + offset;
    // The length field counts 32-bit words minus one: 6 means 28 bytes. The result is at least 4,
    // so the walk always advances.
    const uint32_t packetSize = (static_cast<uint32_t>(be16(packet + 2)) + 1) * 4;
    if (packetSize > frameSize_ - offset) return "RTCP: not enough data - invalid packet length?";
    const uint8_t packetType = packet[1];
    if (packetType == 200) {
      if (packetSize < 28) return "RTCP: invalid packet length";
      const uint64_t seconds = be32(packet + 8);
      // An earlier time would wrap below zero when moved to the 1970 epoch. Such a report is
      // passed over and ntpTime_ stays 0, which SenderReports::note reads as no report.
      if (seconds >= kNtpUnixOffset) {
        const uint64_t fraction = be32(packet + 12);
        timestamp_ = be32(packet + 16);
        // The fraction is in units of 1/2^32 second: 0x80000000 becomes 500000 microseconds.
        ntpTime_ = seconds * 1000000ULL + ((fraction * 1000000ULL) >> 32) - kNtpUnixOffset * 1000000ULL;
      }
    } else if (packetType == 203) {
      rtcpBye_ = true;
    }
    offset += packetSize;
  }
  return {};
}

int InterleavedMessage::getChannelIndex() const {
  if (mediaType_ == MediaVideo) return 0;
  if (mediaType_ == MediaAudio) return 1;
  throw TV_RUNTIME_ERROR("InterleavedMessage - trying to get channel index for channel: " +
                         trackTypeName(static_cast<int>(mediaType_)));
}

// Copies a borrowed frame before the first write, since the bytes belong to the receive buffer.
// Later calls reuse the copy.
uint8_t* InterleavedMessage::writableFrame() {
  if (frameSize_ == 0 || frame_ == nullptr) return nullptr;
  if (!owned_) {
    auto copy = std::make_unique<uint8_t[]>(frameSize_);
    std::memcpy(copy.get(), frame_, frameSize_);
    frame_ = copy.get();
    owned_ = std::move(copy);
  }
  return owned_.get();
}

// The media type and the RTP and RTCP flags keep what the last analysis found; only the channel
// changes.
void InterleavedMessage::setChannel(uint8_t channel) {
  uint8_t* frame = writableFrame();
  if (frame == nullptr) return;
  channel_ = channel;
  frame[1] = channel;
}

void InterleavedMessage::setSize(uint32_t size) {
  // The frame can shrink (e.g. to drop trailing bytes) but never grow past the
  // bytes the message holds, nor past what the 16-bit length can say.
  if (size < kHeaderSize || size > frameSize_ || size > kMaxFrameSize) {
    if (frameSize_ != 0) {
      TV_LOG_WARN("InterleavedMessage - invalid frame size: " + std::to_string(size));
    }
    return;
  }
  uint8_t* frame = writableFrame();
  if (frame == nullptr) return;
  frameSize_ = size;
  // The unit lists still describe the frame as last analyzed; only a new analyze call brings them
  // in line with the smaller size.
  putBe16(frame + 2, static_cast<uint16_t>(size - kHeaderSize));
}

// For RTP frames only, which is not checked: in an RTCP frame these two bytes are the packet
// length.
void InterleavedMessage::setSequenceNumber(uint16_t sequenceNumber) {
  if (frameSize_ < 8) return;
  uint8_t* frame = writableFrame();
  if (frame == nullptr) return;
  sequenceNumber_ = sequenceNumber;
  putBe16(frame + 6, sequenceNumber);
}

void InterleavedMessage::setPayloadType(uint8_t payloadType) {
  if (frameSize_ < 6) return;
  uint8_t* frame = writableFrame();
  if (frame == nullptr) return;
  payloadType_ = payloadType & 0x7F;
  // The top bit of this byte is the marker and has to survive the change.
  frame[5] = static_cast<uint8_t>((frame[5] & 0x80) | (payloadType & 0x7F));
}

void InterleavedMessage::setSsrc(uint32_t ssrc) {
  if (frameSize_ < 16) return;
  uint8_t* frame = writableFrame();
  if (frame == nullptr) return;
  ssrc_ = ssrc;
  putBe32(frame + 12, ssrc);
}

void InterleavedMessage::setTimestamp(uint32_t timestamp) {
  if (frameSize_ < 12) return;
  uint8_t* frame = writableFrame();
  if (frame == nullptr) return;
  timestamp_ = timestamp;
  putBe32(frame + 8, timestamp);
}

// The metadata is cloned, so a copy can change it alone, while the shared flag remains one object
// for all copies.
MessageAttributes MessageAttributes::deepCopy() const {
  MessageAttributes copy;
  copy.endOfStream = endOfStream;
  copy.binary = binary;
  copy.time = time;
  copy.shared = shared;
  if (metadata) copy.metadata = std::make_shared<Metadata::RecordingDownload>(*metadata);
  return copy;
}

InterleavedMessageContainer::InterleavedMessageContainer(const InterleavedMessageContainer& other)
    : message(other.message ? std::make_shared<InterleavedMessage>(*other.message) : nullptr),
      attributes(other.attributes.deepCopy()) {}

InterleavedMessageContainer& InterleavedMessageContainer::operator=(
    const InterleavedMessageContainer& other) {
  if (this == &other) return *this;
  message = other.message ? std::make_shared<InterleavedMessage>(*other.message) : nullptr;
  attributes = other.attributes.deepCopy();
  return *this;
}

// Microseconds since 1970 for an RTP timestamp, counted from a sender report. The signed 32-bit
// difference survives a wrap: from 4294967290 to 10 is 16 ticks. At 90000 Hz, 45000 ticks add
// 500000 microseconds. clockRate must not be 0; SenderReports checks that before calling.
int64_t senderReportTime(uint64_t ntpTime, uint32_t rtpTimestamp, uint32_t timestamp, uint32_t clockRate) {
  const int64_t ticks = static_cast<int32_t>(timestamp - rtpTimestamp);
  return static_cast<int64_t>(ntpTime) + ticks * 1000000 / static_cast<int64_t>(clockRate);
}

// The inverse of senderReportTime. A time before the report gives a negative tick count, and the
// unsigned addition then steps back modulo 2^32: one second earlier at 48000 Hz is 48000 ticks
// less.
uint32_t senderReportTimestamp(uint64_t ntpTime, uint32_t rtpTimestamp, int64_t time, uint32_t clockRate) {
  const int64_t since = time - static_cast<int64_t>(ntpTime);
  return rtpTimestamp + static_cast<uint32_t>(since * static_cast<int64_t>(clockRate) / 1000000);
}

// Stores the report under 0 for video or 1 for audio, the numbering getChannelIndex uses,
// replacing the previous one. Returns that index, or -1 if nothing was stored.
int SenderReports::note(const InterleavedMessage& message) {
  // The parser sets the NTP time only for a sender report (0: none).
  if (!message.isRtcp() || message.getNtpTime() == 0 || !(message.isVideoRtcp() || message.isAudioRtcp()))
    return -1;
  const int index = message.isVideoRtcp() ? 0 : 1;
  media[index] = {true, message.getNtpTime(), message.getTimestamp()};
  return index;
}

std::optional<int64_t> SenderReports::timeOf(int index, uint32_t timestamp, uint32_t clockRate) const {
  // The mask keeps the index at 0 or 1. It also turns the -1 of note into 1, the audio entry, so
  // that result has to be tested before it is used here.
  const Report& report = media[index & 1];
  if (!report.known || clockRate == 0) return std::nullopt;
  return senderReportTime(report.ntpTime, report.rtpTimestamp, timestamp, clockRate);
}

std::optional<uint32_t> SenderReports::timestampAt(int index, int64_t time, uint32_t clockRate) const {
  const Report& report = media[index & 1];
  if (!report.known || clockRate == 0) return std::nullopt;
  return senderReportTimestamp(report.ntpTime, report.rtpTimestamp, time, clockRate);
}

// Builds a report without reception blocks; ntpTime is in microseconds since 1970. The packet and
// byte counts in the last eight bytes stay zero.
std::shared_ptr<InterleavedMessage> createRtcpSenderReport(uint8_t channel, uint32_t ssrc,
                                                           uint64_t ntpTime, uint32_t rtpTimestamp,
                                                           uint8_t videoChannel, uint8_t audioChannel) {
  uint8_t frame[32] = {};
  frame[0] = '$';
  frame[1] = channel;
  putBe16(frame + 2, 28);
  frame[4] = 0x80;
  frame[5] = 200;
  putBe16(frame + 6, 6);
  putBe32(frame + 8, ssrc);
  putBe32(frame + 12, static_cast<uint32_t>(ntpTime / 1000000ULL + kNtpUnixOffset));
  // The remainder is below 2^20, so the shift fits in 64 bits; 500000 gives 0x80000000. Both
  // directions round down, so a time read back by analyzeRtcp can be one microsecond lower.
  putBe32(frame + 16, static_cast<uint32_t>(((ntpTime % 1000000ULL) << 32) / 1000000ULL));
  putBe32(frame + 20, rtpTimestamp);
  auto message = std::make_shared<InterleavedMessage>();
  message->assign(frame, sizeof(frame));
  // Set before analyze, which keeps it if the channel matches neither RTCP channel; the media type
  // and times then stay unset.
  message->setRtcp(true);
  message->analyze(videoChannel, audioChannel, 0, 0);
  return message;
}

// Wraps one whole NAL unit in a packet with the channel, timestamp and SSRC of the given one.
// Returns null for an empty unit or one too large for a single frame, as it does not fragment. The
// sequence number is copied too, so both packets share it until one is renumbered.
std::shared_ptr<InterleavedMessage> createH264NalPacket(const InterleavedMessage& like, const std::string& nal) {
  const uint32_t rtpHeader = 12;
  if (nal.empty() || nal.size() > InterleavedMessage::kMaxFrameSize - InterleavedMessage::kHeaderSize - rtpHeader)
    return nullptr;
  std::vector<uint8_t> frame(InterleavedMessage::kHeaderSize + rtpHeader + nal.size());
  frame[0] = '$';
  frame[1] = like.getChannel();
  putBe16(frame.data() + 2, static_cast<uint16_t>(frame.size() - InterleavedMessage::kHeaderSize));
  frame[4] = 0x80;
  // The marker bit is left clear, so the new packet does not end a frame.
  frame[5] = static_cast<uint8_t>(like.getPayloadType() & 0x7F);
  putBe16(frame.data() + 6, static_cast<uint16_t>(like.getSequenceNumber()));
  putBe32(frame.data() + 8, like.getTimestamp());
  putBe32(frame.data() + 12, like.getSsrc());
  std::copy(nal.begin(), nal.end(), frame.begin() + InterleavedMessage::kHeaderSize + rtpHeader);
  auto message = std::make_shared<InterleavedMessage>();
  message->assign(frame.data(), static_cast<uint32_t>(frame.size()));
  // Any audio channel but the video one: the frame is on the video channel.
  message->analyze(like.getChannel(), static_cast<uint8_t>(like.getChannel() + 2), 0, 0);
  return message;
}
