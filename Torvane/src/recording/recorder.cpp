/*
 * Cuts a live stream into segment files, at one or more levels: continuous ones that keep all
 * packets and time-lapses that keep one key frame every so many seconds. onMessage() gathers
 * packets into frames, handleFrameMessage() puts them on the recorder's time line and, by trigger
 * state, writes them or keeps them in the pre-buffer, and writeMessage() opens, fills and closes
 * each level's segment. Listeners hear of started, updated and finished blocks and of failures. A
 * listener may end the recorder during such a call, so state is checked again afterwards.
 * closeSegments() makes the final report once, after which nothing is written.
 */
#include "recording/recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "communication/eventCode.h"
#include "communication/eventListener.h"
#include "communication/metadataError.h"
#include "recording/recordingBlock.h"
#include "recording/recordingFile.h"
#include "recording/recordingPath.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

namespace {

constexpr uint64_t kMicros = 1000000;

uint64_t systemNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::shared_ptr<MetadataRecordingBlock> blockReport(const std::string& name, int32_t ended) {
  auto metadata = std::make_shared<MetadataRecordingBlock>();
  metadata->recordingName = name;
  metadata->recordingEnded = ended;
  return metadata;
}

}  // namespace

// A triggered recorder starts in Stopped and only fills its pre-buffer until startTriggered(); any
// other writes from the first packet.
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

// Continues another recorder's settings, trigger state and clock on a new session. Open files,
// pre-buffer and unfinished frames are not taken over, so new segments begin at the next suitable
// packet.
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
      stopTime_(other.stopTime_),
      clock_(other.clock_) {
  resetLevels();
  for (size_t i = 0; i < levels_.size() && i < other.levels_.size(); ++i) {
    // Keeps the time-lapse rhythm across the change: with spf 10 and a last frame at 100 s, the
    // new recorder takes nothing before 110 s. For spf 0 the limit is the last written time
    // itself, so recording goes on without overlap.
    const uint64_t spf = static_cast<uint32_t>(mipLevels_[i].spf);
    const uint64_t next = other.levels_[i].lastLeadingTrackTime + spf * kMicros;
    levels_[i].firstFrameTime = std::max(levels_[i].firstFrameTime, next);
  }
}

Recorder::~Recorder() { closeSegments(1); }

// Returns the text for the first level that cannot be recorded, or an empty string when all levels
// are acceptable.
std::string Recorder::durationError(const MipLevels& levels) {
  for (const MipLevel& level : levels) {
    // A time-lapse level closes its segment after a frame and takes any duration.
    if (level.spf != 0) continue;
    const std::string path = ", recording_file_path: " + level.pathTemplate;
    if (level.segmentDuration == 0)
      return "Invalid recording_segment_duration: 0, a segment lasts at least 1 second" + path;
    // Negative durations are the unsigned counts the recorder computes with
    // (-1: one segment that is never cut); only a first segment drawn below
    // 0 or beyond twice the others cannot be kept.
    if (level.segmentDuration > 0 &&
        (level.firstSegmentDuration < 0 ||
         int64_t{level.firstSegmentDuration} > 2 * int64_t{level.segmentDuration}))
      return "Invalid recording_first_segment_duration: " + std::to_string(level.firstSegmentDuration) +
             ", it lies between 0 and twice recording_segment_duration (" +
             std::to_string(level.segmentDuration) + ")" + path;
  }
  return {};
}

uint64_t Recorder::now() const { return clock_ ? clock_() : systemNow(); }

void Recorder::resetLevels() {
  segmentsClosed_ = 0;
  // 2 means not yet known; the first message that arrives with a description decides between video
  // (0) and audio (1).
  leadingTrack_ = 2;
  hasVideo_ = true;
  lastKeyFrameTime_ = 0;
  keyframeRequested_ = false;
  trackOffset_[0] = trackOffset_[1] = -1;
  trackOffsetSet_[0] = trackOffsetSet_[1] = false;
  levels_.assign(mipLevels_.size(), MipLevelState{});
  for (size_t i = 0; i < mipLevels_.size(); ++i) {
    const MipLevel& level = mipLevels_[i];
    // Draws the first segment's length between its configured value and the normal one, so that
    // recorders started together do not all cut at the same moment. With 30 and 60 the range is
    // 31, extra is 0 to 30, and the segment lasts 30 to 60 seconds.
    const int64_t range =
        std::max<int64_t>(0, int64_t(level.segmentDuration) - int64_t(level.firstSegmentDuration) + 1);
    const uint32_t r = static_cast<uint32_t>(rand());
    // An empty range (first segment longer than the others) keeps the first
    // duration as given.
    const uint32_t extra = range > 0 ? static_cast<uint32_t>(r % static_cast<uint64_t>(range)) : 0;
    // A sum of 0 is allowed and means no special first length: segmentDurationMicros() then uses
    // the normal duration.
    levels_[i].firstSegmentDuration = static_cast<uint32_t>(level.firstSegmentDuration) + extra;
    levels_[i].firstFrameTime = static_cast<uint64_t>(level.firstFrameTime);
  }
}

void Recorder::reportFailure(uint32_t event, const std::string& text, int line) {
  RuntimeError error("", __FILE__, line);
  notifyListeners(event, text, std::make_shared<MetadataError>(&error, 500));
}

// ---------------------------------------------------------------- media path

void Recorder::onMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) {
  Sdp* sdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
  if (!sdp || !container.message) return;
  // Video leads when the stream has it: segments then begin at key frames, and the leading track's
  // time is the end time of blocks that close without a new packet.
  if (leadingTrack_ == 2) {
    hasVideo_ = sdp->hasChannel(1);
    leadingTrack_ = hasVideo_ ? 0 : 1;
  }
  const InterleavedMessage& message = *container.message;
  if (message.isRtcp()) return;
  const uint32_t type = message.getMediaType();
  if (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) {
    // Neither recorded track: nothing to write it into.
    TV_LOG_DEBUG("Recorder (" + recordingName_ + ") - packet on channel " +
                 std::to_string(message.getChannel()) + " is not recorded");
    return;
  }
  const int track = message.getChannelIndex();
  auto& pending = pending_[track];
  // Packets wait until their frame is complete, because only then is it known whether a key
  // picture follows the units at its start. When a count or byte bound is reached, the packets
  // gathered so far are handled early, so a stream that never marks a frame end cannot grow the
  // buffer without limit.
  if (!message.isFrameEnd() && pending.size() < kMaxPendingPackets &&
      pendingBytes_[track] + message.getSize() <= kMaxPendingBytes) {
    pending.emplace_back(container);  // deep copy: the frame is handled when its last packet arrives
    pendingBytes_[track] += message.getSize();
    return;
  }
  std::vector<InterleavedMessageContainer> frame;
  // The member is emptied before any packet is handled, so the next frame starts from a clean
  // buffer and a byte count of 0.
  frame.swap(pending);
  pendingBytes_[track] = 0;
  // The units before the frame's key-frame picture lead it (into a new segment, when one begins there).
  bool leading = message.isKeyframe();
  for (const auto& kept : frame) leading = leading || (kept.message && kept.message->isKeyframe());
  for (const auto& kept : frame) {
    if (!kept.message) continue;
    // Only units ahead of the key picture lead. In a frame of two picture-less units followed by
    // the key picture, the first unit may open the new segment, and all three land in it.
    if (kept.message->isKeyframe()) leading = false;
    handleFrameMessage(*kept.message, kept.attributes.time, leading && kept.message->hasNoPicture());
  }
  handleFrameMessage(message, container.attributes.time,
                     leading && !message.isKeyframe() && message.hasNoPicture());
}

// Takes packets in frame order with their own times and sends each one down a single path: to the
// files while recording, or into the pre-buffer while stopped.
void Recorder::handleFrameMessage(const InterleavedMessage& message, uint64_t messageTime, bool leadsKeyFrame) {
  const int track = message.getChannelIndex();
  if (!trackOffsetSet_[track]) {
    trackOffsetSet_[track] = true;
    // With a start time given, each track's first packet is moved to it: start 1000 s and first
    // message time 20 s give an offset of 980 s, so a packet at 21 s counts as 1001 s. With -1 the
    // message times are used as they are.
    trackOffset_[track] = startTime_ != -1 ? startTime_ - static_cast<int64_t>(messageTime) : 0;
  }
  // A negative offset also works here, since unsigned addition wraps back to the right value.
  const uint64_t t = messageTime + static_cast<uint64_t>(trackOffset_[track]);
  if (message.isKeyframe()) lastKeyFrameTime_ = t;

  if (triggerState_ == Started) {
    writeToLevels(message, t, leadsKeyFrame);
    return;
  }
  if (triggerState_ == Stopping) {
    // The post-buffer is measured against the clock and not the packet's time, and the end is
    // noticed only when a packet arrives. That first late packet is no longer written; it goes on
    // to the pre-buffer below.
    if (stopTime_ >= now()) {
      writeToLevels(message, t, leadsKeyFrame);
      return;
    }
    triggerState_ = Stopped;
    stopTime_ = 0;
    preBuffer_.clear();
    preBufferBytes_ = 0;
    // The pre-buffer has just been emptied and accepts nothing before a key frame, so one is asked
    // for at once.
    requestKeyframe(message, t, true);
    for (size_t i = 0; i < levels_.size(); ++i) {
      if (!levels_[i].file) continue;
      // Recording pauses here, so the next segment must not name this one as its direct
      // predecessor.
      levels_[i].previousSegmentStart = 0;
      closeSegment(i, levels_[i].lastLeadingTrackTime);
    }
  }
  addToPreBuffer(message, t);
  requestKeyframe(message, t, false);
}

void Recorder::writeToLevels(const InterleavedMessage& message, uint64_t t, bool leadsKeyFrame) {
  for (size_t i = 0; i < levels_.size(); ++i) writeMessage(i, message, t, leadsKeyFrame);
}

uint64_t Recorder::segmentDurationMicros(size_t level) const {
  const MipLevelState& state = levels_[level];
  // The special first length holds until releaseSegment() clears it. A duration of -1 becomes
  // 4294967295 seconds, which in practice is never reached.
  const uint32_t seconds = state.firstSegmentDuration != 0
                               ? state.firstSegmentDuration
                               : static_cast<uint32_t>(mipLevels_[level].segmentDuration);
  return uint64_t{seconds} * kMicros;
}

bool Recorder::shouldWrite(size_t level, const InterleavedMessage& message, uint64_t t) {
  MipLevelState& state = levels_[level];
  // Packets before the level's first frame time are refused, whatever their kind.
  if (t < state.firstFrameTime) return false;
  const uint32_t spf = static_cast<uint32_t>(mipLevels_[level].spf);
  if (spf == 0) return true;
  // A time-lapse keeps video key frames only: the key-frame packet, then the
  // rest of that frame (same RTP timestamp).
  if (message.getMediaType() != InterleavedMessage::MediaVideo) return false;
  // Packets after the key-frame packet are known by the timestamp that countFrame() stored when it
  // was written. If the key frame was not due, nothing was stored and the rest of that frame is
  // refused too.
  if (!message.isKeyframe() && message.getTimestamp() != state.lastLeadingTimestamp) return false;
  if (state.timeLapseOrigin == 0) state.timeLapseOrigin = t;
  // Due times count from the first key frame and not from the last one written, so delays do not
  // add up: with spf 10 and 3 frames written, the next is due 30 s after the origin. The count
  // rises only at a frame's end, so all packets of a due frame pass.
  return t >= state.timeLapseOrigin + uint64_t{spf} * state.writtenFrames[0] * kMicros;
}

void Recorder::writeMessage(size_t level, const InterleavedMessage& message, uint64_t t, bool leadsKeyFrame) {
  // A recorder that made its final report (its listener may have ended it in
  // the middle of this packet) opens and writes nothing more.
  if (segmentsClosed_ || !shouldWrite(level, message, t)) return;
  MipLevelState& state = levels_[level];
  const uint32_t spf = static_cast<uint32_t>(mipLevels_[level].spf);
  // The points where a segment may begin: a key frame, the units leading it, or any packet when
  // there is no video.
  if (message.isKeyframe() || leadsKeyFrame || !hasVideo_) {
    if (!state.file) {
      openSegment(level, t);
      if (!state.file) return;
    } else if (spf == 0) {
      // A packet timed before the segment start, such as late audio, counts as 0 elapsed instead
      // of wrapping to a huge value.
      const uint64_t elapsed = t > state.segmentStart ? t - state.segmentStart : 0;
      if (elapsed >= segmentDurationMicros(level)) {
        // The old segment ends at exactly the time the new one starts, so continuous segments join
        // without a gap. The cut waits for a key frame, so a segment can run longer than its set
        // duration.
        closeSegment(level, t);
        // Closing notifies listeners; if one of them ended the recorder, a new segment would open
        // after the final report.
        if (segmentsClosed_) return;
        openSegment(level, t);
        if (!state.file) return;
      }
    }
  }
  if (!state.file) return;  // with video, a segment begins at a key frame

  const uint64_t media = mediaTime(level, message);
  if (!state.file->write(message.getData(), message.getSize(), media, message.isKeyframe())) {
    // The file keeps what reached it and is closed; no block is reported,
    // not even by a final report that the warning may bring about.
    state.file.reset();
    reportWriteFailure(__LINE__);
  }
  countFrame(level, message, t);

  // A time-lapse announces its growing segment after each complete frame, since its frames lie far
  // apart.
  if (spf != 0 && message.isFrameEnd() && state.file) {
    std::string error;
    auto block = makeBlockData(level, state.lastLeadingTrackTime);
    if (validateBlock(*block, level, error)) {
      auto report = blockReport(recordingName_, 0);
      report->blocks.push_back(block);
      notifyListeners(EventCode::RecordingBlockNewFrame, "", report);
    }
    const uint64_t elapsed = t > state.segmentStart ? t - state.segmentStart : 0;
    // Closes already when the next frame would reach the limit: with spf 10 and a duration of 60,
    // the frame at 50 s is the last, and the one at 60 s opens a new segment.
    if (elapsed + uint64_t{spf} * kMicros >= segmentDurationMicros(level)) closeSegment(level, t);
  }
}

// Gives video its microseconds since the segment's first video packet, for the file; other packets
// get 0. It updates the level's tick count, so it must run once per written packet.
uint64_t Recorder::mediaTime(size_t level, const InterleavedMessage& message) {
  if (!message.isVideoRtp()) return 0;
  MipLevelState& state = levels_[level];
  if (state.lastVideoTimestamp != 0)
    state.videoTicks += static_cast<uint32_t>(message.getTimestamp() - state.lastVideoTimestamp);
  state.lastVideoTimestamp = message.getTimestamp();
  const uint32_t rate = state.sdp ? state.sdp->getSampleInfo(1).first : 0;
  // At 90000 Hz, 180000 ticks give 2000000 microseconds; without a known clock rate the result is
  // 0.
  return rate == 0 ? 0 : state.videoTicks * kMicros / rate;
}

void Recorder::countFrame(size_t level, const InterleavedMessage& message, uint64_t t) {
  MipLevelState& state = levels_[level];
  const int track = message.getChannelIndex();
  state.segmentBytes += message.getSize();
  // Only the leading track moves the end time, so audio running ahead of video does not lengthen a
  // block.
  if (track == leadingTrack_) {
    state.lastLeadingTimestamp = message.getTimestamp();
    state.lastLeadingTrackTime = t;
  }
  if (!message.isFrameEnd()) return;
  const uint32_t frames = track == 0 ? 1 : static_cast<uint32_t>(message.getAudioFrames().size());
  // writtenFrames keeps counting across segments, as the time-lapse schedule needs; segmentFrames
  // starts again with each segment. An audio packet may carry several frames, a video frame counts
  // once, at its last packet.
  state.writtenFrames[track] += frames;
  state.segmentFrames[track] += frames;
}

// ---------------------------------------------------------------- segments

void Recorder::openSegment(size_t level, uint64_t t) {
  MipLevelState& state = levels_[level];
  const MipLevel& settings = mipLevels_[level];
  const uint32_t spf = static_cast<uint32_t>(settings.spf);
  RecordingPath path = expandRecordingPath(settings.pathTemplate, t, spf);

  state.segmentStart = t;
  state.segmentBytes = 0;
  state.segmentFrames[0] = state.segmentFrames[1] = 0;
  // 0 stands for no video packet yet, so media time starts again at 0 in each segment.
  state.lastVideoTimestamp = 0;
  state.videoTicks = 0;
  state.relativePath = path.relativePath;

  auto refuse = [&](const std::string& text, int line) {
    state.file.reset();
    // After a failed open the next segment must not point back across the gap.
    state.previousSegmentStart = 0;
    reportFailure(EventCode::Warning, text, line);
  };
  // Every segment lies inside the recordings prefix: no "..", no link out of it.
  CheckedRecordingPath directory;
  const std::string pathError = prepareRecordingWritePath(path, &directory);
  auto file = std::make_shared<RecordingFile>();
  const int mode = spf == 0 ? RecordingFile::WriteBuffered : RecordingFile::WriteDirect;
  // Opened where it was checked, following no link on the way.
  auto openAt = [&](const RecordingPath& at) {
    return file->open(directory.path + "/" + at.fileName, RecordingFile::Write, mode, directory.root);
  };
  bool opened = pathError.empty() && openAt(path);
  // Something already lies at the segment's path (an earlier segment of a
  // template without %time, the segment of a stream restarted within the same
  // time, any other file): it stays as it is, and the segment goes beside it.
  const std::string wanted = path.fullPath;
  // Only a name clash is retried; any other open error ends the loop. Each try starts from the
  // freshly expanded path, so suffixes replace one another instead of piling up.
  for (unsigned n = 1; !opened && pathError.empty() && file->openError() == EEXIST && n <= kMaxClashSuffix; ++n) {
    path = withClashSuffix(expandRecordingPath(settings.pathTemplate, t, spf), n);
    opened = openAt(path);
  }
  if (!opened) {
    if (!pathError.empty()) TV_LOG_WARN("Recorder (" + recordingName_ + ") - " + pathError);
    refuse("recorder - open file error: " + wanted, __LINE__);
    return;
  }
  if (path.fullPath != wanted)
    TV_LOG_WARN("Recorder (" + recordingName_ + ") - file exists: " + wanted + ", segment written to " +
                path.fullPath);
  state.relativePath = path.relativePath;
  state.file = file;

  if (!state.sdp) {
    Sdp* streamSdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
    if (streamSdp) {
      // The level keeps its own copy and reuses it for later segments, so filtering does not touch
      // the session's description.
      state.sdp = std::make_shared<Sdp>(*streamSdp);
      // A time-lapse writes no audio, so its description must not announce any: validateBlock()
      // refuses a block whose announced track has no frames.
      state.sdp->filterTracks(spf == 0 ? 3 : 1);
    }
  }
  if (!state.sdp || state.sdp->getText().empty()) {
    refuse("recorder - no sdp data found", __LINE__);
    return;
  }
  const std::string& sdpText = state.sdp->getText();
  RecordingFile::FileHeader header;
  header.version = RecordingFile::kVersion;
  // Links the segments of a level backwards. The member still holds the earlier segment's start
  // here and takes the new one only after the header is written; 0 means no predecessor.
  header.previousSegmentStart = state.previousSegmentStart;
  header.segmentStart = t;
  header.videoChannel = sessionInfo_->getVideoChannel();
  header.audioChannel = sessionInfo_->getAudioChannel();
  header.sdpLength = static_cast<uint32_t>(sdpText.size());
  if (!file->writeHeader(header) || !file->write(sdpText, 0, false)) {
    refuse("recorder - write file header", __LINE__);
    return;
  }
  // The reported size covers the whole file: header and description here, packets in countFrame(),
  // index and footer in releaseSegment().
  state.segmentBytes += RecordingFile::kHeaderSize + sdpText.size();
  state.previousSegmentStart = t;
  auto report = blockReport(recordingName_, 0);
  // The block has only just begun: start and end are equal and no frames are counted, so it is
  // sent without validateBlock(), which would refuse it.
  report->blocks.push_back(makeBlockData(level, t));
  notifyListeners(EventCode::RecordingBlockStart, "", report);
}

bool Recorder::releaseSegment(size_t level) {
  MipLevelState& state = levels_[level];
  // The footer is read before finish(), which closes the file; its entry count gives the size of
  // the index about to be written.
  if (auto footer = state.file->getFooter())
    state.segmentBytes += uint64_t{RecordingFile::kIndexEntrySize} * footer->count + RecordingFile::kFooterSize;
  // The drawn length applies to the first segment only; from here on the normal duration is used.
  state.firstSegmentDuration = 0;
  const bool written = state.file->finish();  // writes index and footer and closes the file
  state.file.reset();
  return written;
}

// The file logged the path and the reason. The warning ends the recorder
// where a live stream listens, as a segment that cannot be opened does.
void Recorder::reportWriteFailure(int line) {
  reportFailure(EventCode::Warning, "recorder - write message data", line);
}

// Finishes one segment and reports it by itself. Does nothing when the level has no open file, so
// callers need not check. A failed finish is reported as a write failure and no block is
// announced.
void Recorder::closeSegment(size_t level, uint64_t endTime) {
  if (!levels_[level].file) return;
  if (!releaseSegment(level)) {
    reportWriteFailure(__LINE__);
    return;
  }
  std::string error;
  auto block = makeBlockData(level, endTime);
  if (validateBlock(*block, level, error)) {
    auto report = blockReport(recordingName_, 0);
    report->blocks.push_back(block);
    notifyListeners(EventCode::RecordingBlockCreated, "", report);
  } else {
    reportFailure(EventCode::Error, error, __LINE__);
  }
}

// Describes the segment from the level's counters, which outlive the file, so it also works after
// releaseSegment().
std::shared_ptr<RecordingBlockData> Recorder::makeBlockData(size_t level, uint64_t endTime) {
  const MipLevelState& state = levels_[level];
  auto block = std::make_shared<RecordingBlockData>();
  block->relativePath = state.relativePath;
  block->startTime = state.segmentStart;
  block->endTime = endTime;
  block->duration = endTime - state.segmentStart;
  block->bytes = state.segmentBytes;
  block->videoFrameCount = state.segmentFrames[0];
  block->audioFrameCount = state.segmentFrames[1];
  block->spf = static_cast<uint32_t>(mipLevels_[level].spf);
  block->sdp = state.sdp;
  return block;
}

// Decides whether a block may be announced. Zero length and missing tracks are only logged and
// leave error empty; a reversed or overlong block fills it.
bool Recorder::validateBlock(const RecordingBlockData& block, size_t level, std::string& error) {
  const std::string who = "Recorder (" + recordingName_ + ")";
  error.clear();
  // A time-lapse segment may hold a single frame, so start and end may be equal there.
  if (block.startTime == block.endTime && block.spf == 0) {
    TV_LOG_DEBUG(who + " - invalid recording duration 0");
    return false;
  }
  Sdp* sdp = block.sdp.get();
  const bool video = sdp && sdp->hasChannel(1);
  const bool audio = sdp && sdp->hasChannel(2);
  // Frames and description must agree in both directions: an announced track needs frames, and a
  // track that is not announced may have none.
  if ((video && block.videoFrameCount == 0) || (!video && block.videoFrameCount != 0) ||
      (audio && block.audioFrameCount == 0) || (!audio && block.audioFrameCount != 0)) {
    TV_LOG_DEBUG(who + " - incomplete recording, audio or video packets are missing");
    return false;
  }
  if (block.startTime > block.endTime) {
    error = who + " - recording start time is bigger than end time";
    return false;
  }
  // Twice the set duration leaves room for a long first segment and for waiting on a key frame:
  // with 60, a block may last up to 120 seconds.
  const uint32_t limitSeconds = static_cast<uint32_t>(mipLevels_[level].segmentDuration) * 2u;
  if (block.duration > uint64_t{limitSeconds} * kMicros) {
    char text[160];
    std::snprintf(text, sizeof text, ", duration: %llu, expected duration: %u",
                  static_cast<unsigned long long>(block.duration / kMicros),
                  static_cast<uint32_t>(mipLevels_[level].segmentDuration));
    error = who + " - recording duration is too long" + text;
    return false;
  }
  return true;
}

void Recorder::closeSegments(int32_t recordingEnded) {
  if (segmentsClosed_) return;
  // Set before anything is reported, so a listener that calls back in finds the recorder closed,
  // and the destructor adds no second report.
  segmentsClosed_ = 1;
  auto report = blockReport(recordingName_, recordingEnded);
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (!levels_[i].file) continue;
    // A segment whose last bytes did not reach the disk is left out of the
    // final report (the file logged why).
    if (!releaseSegment(i)) continue;
    std::string error;
    auto block = makeBlockData(i, levels_[i].lastLeadingTrackTime);
    if (validateBlock(*block, i, error)) report->blocks.push_back(block);
  }
  // Sent even when no block is left in it, because it also carries the recordingEnded value.
  notifyListeners(EventCode::RecordingBlockCreated, "", report);
}

// Gives up open segments that started before minTime: their files are let go without finish() and
// no block is reported. Later segments stay open, and a dropped level opens a new one at its next
// suitable packet.
void Recorder::dropMipLevels(uint64_t minTime) {
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (!levels_[i].file || levels_[i].segmentStart >= minTime) continue;
    levels_[i].firstSegmentDuration = 0;
    levels_[i].file.reset();
  }
}

// Describes the segment still being written at the level with this spf, up to its last leading
// packet. Returns null when no such level has an open file with a valid block.
std::shared_ptr<RecordingBlockData> Recorder::recordingInfo(uint32_t spf) {
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (static_cast<uint32_t>(mipLevels_[i].spf) != spf || !levels_[i].file) continue;
    // Bytes that did not reach the disk are not announced; the next packet's
    // write reports the failure.
    if (!levels_[i].file->flush()) continue;
    std::string error;
    auto block = makeBlockData(i, levels_[i].lastLeadingTrackTime);
    if (validateBlock(*block, i, error)) return block;
  }
  return nullptr;
}

// ---------------------------------------------------------------- triggers

void Recorder::startTriggered() {
  if (triggered_ != 1) return;
  if (triggerState_ == Stopped) {
    // Written as if it arrived now, with the times it had.
    const std::vector<PreBufferEntry> entries = preBuffer_;
    // The entries are a copy that shares the packets, so the loop stays valid even if a listener
    // changes preBuffer_ during a write. Restarting while Stopping skips this step: the files are
    // still open and simply go on.
    for (const PreBufferEntry& entry : entries) writeToLevels(*entry.message, entry.time);
  }
  triggerState_ = Started;
  stopTime_ = 0;
}

void Recorder::stopTriggered() {
  if (triggered_ != 1 || triggerState_ != Started) return;
  triggerState_ = Stopping;
  // Writing goes on until this time; handleFrameMessage() closes the segments at the first packet
  // after it.
  stopTime_ = now() + uint64_t{postBufferSeconds_} * kMicros;
}

void Recorder::addToPreBuffer(const InterleavedMessage& message, uint64_t t) {
  const bool key = message.isKeyframe();
  size_t drop = 0;
  if (key && preBuffer_.size() >= 2) {
    // Finds the newest key frame that is old enough and drops all before it, so the buffer covers
    // at least the wanted time. With 5 seconds, key frames at 0, 4 and 8 and a new one at 10, it
    // keeps from 4 on. Index 0 is left out, as nothing lies before it.
    for (size_t i = preBuffer_.size() - 1; i >= 1; --i) {
      const PreBufferEntry& entry = preBuffer_[i];
      if (entry.message->isKeyframe() && t - entry.time >= uint64_t{preBufferSeconds_} * kMicros) {
        drop = i;
        break;
      }
    }
  }
  // Beyond the memory bound whole groups of pictures go, oldest first, so the
  // buffer still begins with a key frame (or is empty).
  uint64_t bytes = preBufferBytes_ + message.getSize();
  for (size_t i = 0; i < drop; ++i) bytes -= preBuffer_[i].message->getSize();
  while (bytes > kMaxPreBufferBytes && drop < preBuffer_.size()) {
    bytes -= preBuffer_[drop++].message->getSize();
    while (drop < preBuffer_.size() && !preBuffer_[drop].message->isKeyframe())
      bytes -= preBuffer_[drop++].message->getSize();
  }
  if (drop > 0) {
    preBuffer_.erase(preBuffer_.begin(), preBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  preBufferBytes_ = bytes - message.getSize();
  if (preBuffer_.empty()) preBufferBytes_ = 0;
  // After everything was dropped, packets are refused until a key frame comes, because pictures
  // without one cannot be decoded.
  if (preBuffer_.empty() && !key) return;
  preBuffer_.push_back({std::make_shared<InterleavedMessage>(message), t});
  preBufferBytes_ += message.getSize();
}

void Recorder::requestKeyframe(const InterleavedMessage& message, uint64_t t, bool forced) {
  if (message.getMediaType() == InterleavedMessage::MediaVideo) {
    // While nothing is recorded, a key frame is asked for once the last is over a second old, so
    // the pre-buffer has recent points to start from. The flag holds back repeats until a key
    // frame arrives; a forced request ignores both conditions.
    if ((!keyframeRequested_ && t - lastKeyFrameTime_ > kMicros) || forced) {
      keyframeRequested_ = true;
      notifyListeners(EventCode::RenewStream, "", nullptr);
    }
    if (message.isKeyframe()) keyframeRequested_ = false;
  } else if (forced) {
    // An audio packet may be the one that ends the post-buffer, so a forced request must work from
    // here too.
    keyframeRequested_ = true;
    notifyListeners(EventCode::RenewStream, "", nullptr);
  }
}
