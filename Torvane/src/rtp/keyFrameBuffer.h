#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "communication/communicatorBase.h"
#include "rtp/interleavedMessage.h"

// The media of a stream since its last key frame, so that a consumer joining
// in the middle can start decoding at once: per-track frame counts and
// timestamps, and the latest RTCP message of each track. Tracks are indexed
// 0 video, 1 audio (InterleavedMessage::getChannelIndex). The buffer shares
// the containers it holds with whoever it hands them to.
//
// Bounded: a source that sends no further key frame would otherwise make it
// grow without end. Past either limit the buffer is dropped, a warning is
// logged (once per buffer; later overflows at debug level) and nothing is
// stored until the next key frame.
class KeyframeBuffer {
 public:
  using ContainerPtr = std::shared_ptr<InterleavedMessageContainer>;

  struct Limits {
    // Frame starts of one track. Above the 1000 frames after which the RTSP
    // server gives up on a client, so that rule still decides there.
    uint32_t maxFrames = 1500;
    uint64_t maxBytes = 32ull * 1024 * 1024;  // interleaved frame bytes held
  };

  // waitForKeyframe: store nothing until the first key frame.
  explicit KeyframeBuffer(bool waitForKeyframe);
  KeyframeBuffer(bool waitForKeyframe, Limits limits);

  // A key frame empties and (re)starts the buffer; while started every RTP
  // container is appended (shared, not copied); any RTCP container replaces
  // the stored report of its track, started or not. Packets without a picture
  // (parameter sets, SEI, delimiters) are appended like any RTP packet.
  void add(const ContainerPtr& container);
  // The video report (if any), the audio report (if any), then the buffered
  // containers oldest first.
  std::vector<ContainerPtr> getMessages() const;
  // The stored reports alone (video, then audio), whether started or not.
  std::vector<ContainerPtr> getSenderReports() const;
  bool isStarted() const { return started; }
  // Dropped past a limit; waiting for the next key frame.
  bool isOverflowed() const { return overflowed; }
  uint32_t getFrameCount(int track) const { return frameStartCount[track & 1]; }
  uint32_t getFrameEndCount(int track) const { return frameEndCount[track & 1]; }
  size_t getMessageCount() const { return messages.size(); }
  uint64_t getByteCount() const { return bytes; }
  const Limits& getLimits() const { return limits; }

  // Zeroes the frame counts, drops the buffered messages, and sets each
  // track's first timestamp to its last one; last timestamps and reports stay.
  void clear();
  // Not started, cleared, reports dropped, first timestamps 0.
  void reset();
  // Rewrites each stored report so that it maps the track's first timestamp to
  // the wall-clock time the report implies for it (done just before a client
  // is sent getMessages(), so its first RTCP fits the replayed media).
  void rebaseSenderReports(uint8_t videoChannel, uint8_t audioChannel, uint32_t videoClockRate,
                           uint32_t audioClockRate);

 private:
  void overflow();

  std::vector<ContainerPtr> messages;
  bool started;
  uint32_t frameStartCount[2] = {0, 0};
  uint32_t frameEndCount[2] = {0, 0};
  uint32_t lastTimestamp[2] = {0, 0};   // RTP timestamp of the last buffered RTP message
  uint32_t firstTimestamp[2] = {0, 0};  // what sender reports are re-based to
  ContainerPtr senderReport[2];

  Limits limits;
  uint64_t bytes = 0;
  bool overflowed = false;
  bool overflowLogged = false;
};

// The key-frame buffer node behind the RTSP client of every live stream
// (kind 17). Holds back video until the first key frame, keeps the video since
// the last key frame, and replays it to every sink added later, squeezed into
// close RTP timestamps just before the live ones, in presentation order.
class RtpBuffer : public CommunicatorBase {
 public:
  RtpBuffer();
  explicit RtpBuffer(KeyframeBuffer::Limits limits);
  ~RtpBuffer() override;

  // Links the sink like CommunicatorBase::addSink, then (once started) calls
  // its onMessage directly with the buffered video, in decode order as it
  // came. Of the N buffered pictures the N - D presented first (D: the
  // stream's reorder depth, 0 without B-frames) are re-timed to steps in
  // their presentation order, the last of them keeping its time; the D others
  // keep theirs, so the live packets continue the timeline. Without B-frames
  // the steps are single ticks: the k-th picture gets last - N + k; with them,
  // kReorderedSqueezeStep. The stored copies themselves
  // are re-timed, their wall time moved by as much.
  void addSink(const std::shared_ptr<CommunicatorBase>& sink, std::shared_ptr<UserData> userData = {},
               bool dataEnabled = true, bool messagesEnabled = true) override;
  // Everything but video RTP passes at once (a sender report is also kept, for
  // sinks that join later). Video before the first key frame is dropped; after
  // it each packet is copied into the buffer and passed on. (While the buffer
  // waits after an overflow, live video still passes.)
  void onMessage(const InterleavedMessageContainer& container,
                 const std::shared_ptr<UserData>& userData) override;

  const KeyframeBuffer& getBuffer() const { return buffer; }
  // The most pictures sent ahead of one presented before them, learnt anew
  // in each group of pictures (nothing is reordered across a key frame). A
  // group that has not shown its reordering yet counts as the one before it.
  size_t getReorderDepth() const { return std::max(reorderDepth, previousGroupDepth); }

  // The squeeze step of a stream with B-frames. A player over RTSP derives
  // decode times from the presentation times only once it has seen the
  // reorder depth; those of the first pictures it may guess a picture's
  // length apart, and where a guess overtakes the squeezed times it pushes
  // each later one a tick past the one before: with single ticks the real
  // times never catch up, and every squeezed picture is out of order. A
  // millisecond also stays distinct in containers that count them.
  static constexpr uint32_t kReorderedSqueezeStep = 90;
  // A stream never reorders over more pictures than a decoder keeps.
  static constexpr size_t kMaxReorderDepth = 16;

 private:
  void notePicture(const InterleavedMessage& message);
  // Original timestamp -> replayed timestamp of each squeezed picture.
  std::map<uint32_t, uint32_t> squeezedTimes(const std::vector<KeyframeBuffer::ContainerPtr>& list) const;

  KeyframeBuffer buffer;
  std::deque<uint32_t> recentPictures;  // timestamps of the group's latest pictures, in decode order
  size_t reorderDepth = 0;               // of the current group
  size_t previousGroupDepth = 0;
};
