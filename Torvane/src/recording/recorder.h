#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aliases/mipLevel.h"
#include "communication/communicatorBase.h"
#include "rtp/interleavedMessage.h"

class RecordingBlockData;
class RecordingFile;
class RtspSessionInfo;
class Sdp;

// Records one live stream into segment files at one or more mip levels. A node
// of the media graph (kind 15) attached below the stream's source node; it
// reports segments to its listeners (the live stream connection) with the
// codes 8, 9 and 10 and a MetadataRecordingBlock, failures with 0 and 1, and
// asks for a key frame with 12.
//
// A level with spf 0 keeps every packet of the recorded tracks in segments
// that begin at key frames; a level with spf N keeps one video key frame every
// N seconds (a time-lapse). A triggered recorder keeps a pre-buffer of the
// recent past while stopped, writes it out when started and goes on for the
// post-buffer time after a stop.
//
// Every time is a 64-bit count of microseconds on the recording time line: the
// message time plus a per-track offset fixed at the track's first message.
// Loop thread only.
class Recorder : public CommunicatorBase {
 public:
  static constexpr int32_t kKind = 15;
  enum TriggerState : int32_t { Started = 0, Stopped = 1, Stopping = 2 };
  // Microseconds since 1970; the system clock unless a test sets another.
  using Clock = std::function<uint64_t()>;

  // startTime: recording time of each track's first message, -1 = none.
  Recorder(std::string recordingName, MipLevels mipLevels, int32_t triggered, int64_t startTime,
           uint32_t preBufferSeconds, uint32_t postBufferSeconds,
           std::shared_ptr<RtspSessionInfo> sessionInfo);
  // The copy a restarted stream makes: the other's settings, trigger state and
  // stop time, bound to the new stream's session record; each level goes on
  // from where the other stopped (nothing older than it wrote is written).
  Recorder(const Recorder& other, const std::shared_ptr<RtspSessionInfo>& sessionInfo);
  // closeSegments(1) unless it already ran.
  ~Recorder() override;

  void onMessage(const InterleavedMessageContainer& message,
                 const std::shared_ptr<UserData>& userData) override;

  // Triggered recorders only: a stopped one writes its pre-buffer out; then
  // STARTED. A stop keeps writing for the post-buffer seconds.
  void startTriggered();
  void stopTriggered();
  // Closes, without a report, the open segment of every level that began
  // before minTime; the next eligible packet opens a new one.
  void dropMipLevels(uint64_t minTime);
  // The open segment of the first level with that spf whose block is sound,
  // with the segment's bytes written out first; empty when there is none.
  std::shared_ptr<RecordingBlockData> recordingInfo(uint32_t spf);
  // Once in the recorder's life: closes every open segment and reports them in
  // one event 9 (also with no block), with the recording-ended flag given.
  void closeSegments(int32_t recordingEnded);

  const std::string& recordingName() const { return recordingName_; }
  MipLevels mipLevels() const { return mipLevels_; }
  int64_t startTime() const { return startTime_; }
  int32_t triggerState() const { return triggerState_; }
  bool isTriggered() const { return triggered_ == 1; }
  uint64_t levelFirstFrameTime(size_t level) const { return levels_.at(level).firstFrameTime; }
  uint32_t levelFirstSegmentDuration(size_t level) const {
    return levels_.at(level).firstSegmentDuration;
  }
  size_t preBufferSize() const { return preBuffer_.size(); }
  const std::shared_ptr<RtspSessionInfo>& sessionInfo() const { return sessionInfo_; }
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // "" when the recorder can keep every level's segment durations; else the
  // reason, for the first level that it cannot. A full-rate segment is cut at
  // the first key frame after its duration and refused as damaged when it
  // lasts more than twice that, which ends the recorded stream: a duration of
  // 0, and a first segment that is negative or longer than twice the others,
  // would do that to every segment (or the first one).
  static std::string durationError(const MipLevels& levels);

  // A stopped recorder's pre-buffer never holds more than this; beyond it the
  // oldest groups of pictures go (a source that stops sending key frames).
  static constexpr uint64_t kMaxPreBufferBytes = 64ull * 1024 * 1024;
  // Packets of one frame kept while its last packet is awaited; a source that
  // never marks a frame's end gets its packets written in runs of at most
  // this many packets and bytes (the bytes bound a run of large packets; a
  // picture beyond it is out of what any consumer of the recording takes).
  static constexpr size_t kMaxPendingPackets = 4096;
  // A segment whose path is taken goes to "<name>_<n>.<ext>", n from 1 to this.
  static constexpr unsigned kMaxClashSuffix = 1000;
  static constexpr uint64_t kMaxPendingBytes = 8ull * 1024 * 1024;
  // Bytes of the packets kept for the open frame of a track (0 video, 1 audio).
  uint64_t pendingBytes(int track) const { return pendingBytes_[track & 1]; }

 protected:
  struct MipLevelState {
    uint64_t firstFrameTime = 0;         // nothing earlier is written to the level
    uint64_t timeLapseOrigin = 0;        // time of the level's first frame; 0 = unset
    uint64_t lastLeadingTrackTime = 0;   // time of the last written packet of the leading track
    uint64_t writtenFrames[2] = {0, 0};  // video, audio; since the recorder was made
    uint32_t firstSegmentDuration = 0;   // seconds; 0 once a segment was closed
    std::shared_ptr<RecordingFile> file;  // the open segment; empty when none
    std::string relativePath;
    uint64_t segmentStart = 0;
    // 64-bit: a segment of 4 GiB or more still reports its true size.
    uint64_t segmentBytes = 0;
    uint32_t segmentFrames[2] = {0, 0};  // video, audio
    uint32_t lastVideoTimestamp = 0;     // RTP, for the media time of the index
    uint64_t videoTicks = 0;
    uint64_t previousSegmentStart = 0;   // for the next header
    uint32_t lastLeadingTimestamp = 0;   // RTP
    std::shared_ptr<Sdp> sdp;            // the stream's SDP filtered to the level's tracks
  };
  struct PreBufferEntry {
    std::shared_ptr<InterleavedMessage> message;  // deep copy
    uint64_t time = 0;
  };

  // Fresh level states; the first segment's duration is drawn from
  // [first segment duration, segment duration].
  void resetLevels();

 private:
  // leadsKeyFrame: a unit without a picture (delimiter, parameter sets, SEI)
  // that comes before the key-frame picture of its frame; it goes into the
  // segment that the key frame begins, so no access unit spreads over two.
  void handleFrameMessage(const InterleavedMessage& message, uint64_t messageTime, bool leadsKeyFrame);
  void writeToLevels(const InterleavedMessage& message, uint64_t t, bool leadsKeyFrame = false);
  void writeMessage(size_t level, const InterleavedMessage& message, uint64_t t, bool leadsKeyFrame);
  bool shouldWrite(size_t level, const InterleavedMessage& message, uint64_t t);
  void openSegment(size_t level, uint64_t t);
  void closeSegment(size_t level, uint64_t endTime);
  // Finalises the file, index bytes counted: false when bytes of the segment
  // did not reach the disk (then it must not be reported as written).
  bool releaseSegment(size_t level);
  void reportWriteFailure(int line);
  void countFrame(size_t level, const InterleavedMessage& message, uint64_t t);
  uint64_t mediaTime(size_t level, const InterleavedMessage& message);
  std::shared_ptr<RecordingBlockData> makeBlockData(size_t level, uint64_t endTime);
  // Empty when sound; else the error text (empty for the cases only logged).
  bool validateBlock(const RecordingBlockData& block, size_t level, std::string& error);
  void addToPreBuffer(const InterleavedMessage& message, uint64_t t);
  void requestKeyframe(const InterleavedMessage& message, uint64_t t, bool forced);
  void reportFailure(uint32_t event, const std::string& text, int line);
  uint64_t segmentDurationMicros(size_t level) const;
  uint64_t now() const;

  std::string recordingName_;
  MipLevels mipLevels_;
  int32_t triggered_ = 0;
  int64_t startTime_ = -1;
  uint32_t preBufferSeconds_ = 0;
  uint32_t postBufferSeconds_ = 0;
  std::shared_ptr<RtspSessionInfo> sessionInfo_;
  std::vector<InterleavedMessageContainer> pending_[2];  // video, audio: packets of an open frame
  uint64_t pendingBytes_[2] = {0, 0};
  int32_t triggerState_ = Started;
  uint64_t stopTime_ = 0;
  uint8_t segmentsClosed_ = 0;
  int32_t leadingTrack_ = 2;  // 0 video, 1 audio (no video in the SDP), 2 undecided
  bool hasVideo_ = true;
  int64_t trackOffset_[2] = {-1, -1};
  bool trackOffsetSet_[2] = {false, false};
  uint64_t lastKeyFrameTime_ = 0;
  bool keyframeRequested_ = false;
  std::vector<PreBufferEntry> preBuffer_;
  uint64_t preBufferBytes_ = 0;
  std::vector<MipLevelState> levels_;
  Clock clock_;
};
