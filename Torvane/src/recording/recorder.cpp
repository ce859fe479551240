#include "recording/recorder.h"

#include <algorithm>
#include <cstdlib>

#include "communication/eventCode.h"
#include "communication/eventListener.h"
#include "recording/recordingBlock.h"

Recorder::Recorder(std::string recordingName, MipLevels mipLevels, int32_t triggered,
                   int64_t startTime, uint32_t preBufferSeconds, uint32_t postBufferSeconds,
                   std::shared_ptr<RtspSessionInfo> sessionInfo)
    : CommunicatorBase(kKind),
      recordingName_(std::move(recordingName)),
      mipLevels_(std::move(mipLevels)),
      triggered_(triggered),
      startTime_(startTime),
      preBufferSeconds_(preBufferSeconds),
      postBufferSeconds_(postBufferSeconds),
      sessionInfo_(std::move(sessionInfo)),
      triggerState_(triggered == 1 ? Stopped : Started) {
  resetLevels();
}

Recorder::Recorder(const Recorder& other, const std::shared_ptr<RtspSessionInfo>& sessionInfo)
    : CommunicatorBase(kKind),
      recordingName_(other.recordingName_),
      mipLevels_(other.mipLevels_),
      triggered_(other.triggered_),
      startTime_(other.startTime_),
      preBufferSeconds_(other.preBufferSeconds_),
      postBufferSeconds_(other.postBufferSeconds_),
      sessionInfo_(sessionInfo),
      triggerState_(other.triggerState_),
      stopTime_(other.stopTime_) {
  resetLevels();
  for (size_t i = 0; i < levels_.size() && i < other.levels_.size(); ++i) {
    const uint64_t spf = static_cast<uint32_t>(mipLevels_[i].spf);
    const uint64_t next = other.levels_[i].lastLeadingTrackTime + spf * 1000000ull;
    levels_[i].firstFrameTime = std::max(levels_[i].firstFrameTime, next);
  }
}

Recorder::~Recorder() { closeSegments(1); }

void Recorder::resetLevels() {
  segmentsClosed_ = 0;
  levels_.assign(mipLevels_.size(), MipLevelState{});
  for (size_t i = 0; i < mipLevels_.size(); ++i) {
    const MipLevel& level = mipLevels_[i];
    const int64_t range =
        std::max<int64_t>(0, int64_t(level.segmentDuration) - int64_t(level.firstSegmentDuration) + 1);
    const uint32_t r = static_cast<uint32_t>(rand());
    // An empty range (first segment longer than the others) keeps the first
    // duration as given.
    const uint32_t extra = range > 0 ? static_cast<uint32_t>(r % static_cast<uint64_t>(range)) : 0;
    levels_[i].firstSegmentDuration = static_cast<uint32_t>(level.firstSegmentDuration) + extra;
    levels_[i].firstFrameTime = static_cast<uint64_t>(level.firstFrameTime);
  }
}

void Recorder::closeSegments(int32_t recordingEnded) {
  if (segmentsClosed_) return;
  segmentsClosed_ = 1;
  auto metadata = std::make_shared<MetadataRecordingBlock>();
  metadata->recordingName = recordingName_;
  metadata->recordingEnded = recordingEnded;
  // No segment is open before the media path writes one: the report holds
  // no block.
  notifyListeners(EventCode::RecordingBlockCreated, "", metadata);
}
