#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aliases/mipLevel.h"
#include "communication/communicatorBase.h"

class RtspSessionInfo;

// Records one live stream into segment files at one or more mip levels. A node
// of the media graph (kind 15) attached below the stream's source node; it
// reports segments to its listeners (the live stream connection) with the
// codes 8, 9 and 10 and a MetadataRecordingBlock, failures with 0 and 1, and
// asks for a key frame with 12.
//
// This part holds the recorder's settings, its restart copy and the final
// report (closeSegments); the media path (onMessage, segment files, triggers,
// pre-buffer) builds on it.
class Recorder : public CommunicatorBase {
 public:
  static constexpr int32_t kKind = 15;
  enum TriggerState : int32_t { Started = 0, Stopped = 1, Stopping = 2 };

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
  const std::shared_ptr<RtspSessionInfo>& sessionInfo() const { return sessionInfo_; }

 protected:
  struct MipLevelState {
    uint64_t firstFrameTime = 0;         // nothing earlier is written to the level
    uint64_t lastLeadingTrackTime = 0;   // time of the last written packet of the leading track
    uint32_t firstSegmentDuration = 0;   // seconds; 0 once a segment was closed
  };

  // Fresh level states; the first segment's duration is drawn from
  // [first segment duration, segment duration].
  void resetLevels();

  std::string recordingName_;
  MipLevels mipLevels_;
  int32_t triggered_ = 0;
  int64_t startTime_ = -1;
  uint32_t preBufferSeconds_ = 0;
  uint32_t postBufferSeconds_ = 0;
  std::shared_ptr<RtspSessionInfo> sessionInfo_;
  int32_t triggerState_ = Started;
  uint64_t stopTime_ = 0;
  uint8_t segmentsClosed_ = 0;
  std::vector<MipLevelState> levels_;
};
