#include "recording/recordingPublisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "communication/userData.h"
#include "recording/concat.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

MetadataRecordingSent::~MetadataRecordingSent() = default;

RecordingPublisher::RecordingPublisher(RecordingList list, std::shared_ptr<RtspSessionInfo> sessionInfo,
                                       OutputStream::Settings settings, uint32_t spf, bool sendNotification,
                                       double speed)
    : CommunicatorBase(kKind),
      list_(std::move(list)),
      sessionInfo_(std::move(sessionInfo)),
      settings_(settings),
      spf_(spf),
      speed_(speed),
      sendNotification_(sendNotification),
      sentFrames_(std::make_shared<MetadataRecordingSent>()) {
  tracks_[0].outputTimestamp = static_cast<uint64_t>(rand() % 10000);
  tracks_[1].outputTimestamp = static_cast<uint64_t>(rand() % 10000);
}

RecordingPublisher::~RecordingPublisher() {
  if (sendNotification_) {
    // Frames still queued were never sent.
    size_t unsent = 0;
    if (output_)
      for (const auto& queued : output_->queue(0))
        if (queued.container.message && queued.container.message->isFrameEnd()) ++unsent;
    auto& times = sentFrames_->times;
    times.resize(times.size() > unsent ? times.size() - unsent : 0);
    notifyListeners(EventCode::RecordingSent, "", sentFrames_);
  }
}

void RecordingPublisher::reportError(const std::string& text, int line) {
  RuntimeError error("", __FILE__, line);
  notifyListeners(EventCode::Error, text, std::make_shared<MetadataError>(&error, 500));
}

void RecordingPublisher::start(bool readOnLoop) {
  ServerContext& ctx = getServerContext();
  const bool pooled = ctx.threadPool && ctx.io_read_async && !readOnLoop;
  concat_ = std::make_shared<Concat>(list_, pooled ? ctx.threadPool : nullptr, pooled ? 3 : 1, spf_ != 0 ? 1 : 0);
  auto self = std::static_pointer_cast<RecordingPublisher>(shared_from_this());
  concat_->addListener(std::static_pointer_cast<EventListener>(self));
  concat_->addSink(self, nullptr, true, true);
  concat_->start();
}

void RecordingPublisher::addSink(const std::shared_ptr<CommunicatorBase>& sink, std::shared_ptr<UserData> userData,
                                 bool dataEnabled, bool messagesEnabled) {
  if (getSinkCount() > 0) return;  // one consumer per playback
  CommunicatorBase::addSink(sink, std::move(userData), dataEnabled, messagesEnabled);
  armFetch();
}

void RecordingPublisher::armFetch() {
  fetchTimer_ = std::make_unique<EventTimer>(&RecordingPublisher::onFetchTimer,
                                             std::make_shared<UserDataCommunicatorWeak>(weak_from_this()),
                                             std::chrono::microseconds(0), false);
}

void RecordingPublisher::onFetchTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  auto self = weak ? std::dynamic_pointer_cast<RecordingPublisher>(weak->communicator.lock()) : nullptr;
  if (self) self->fetchNext();
}

void RecordingPublisher::fetchNext() {
  paused_ = false;
  if (concat_) concat_->requestNext();
}

void RecordingPublisher::requestNext() {
  if (settings_.realtime || finished_) return;
  fetchNext();
}

void RecordingPublisher::appendRecordings(const RecordingList& list) {
  if (!concat_) return;
  concat_->appendRecordings(list);
  if (finished_) {
    finished_ = false;
    fetchNext();
  }
}

void RecordingPublisher::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                 const std::shared_ptr<EventMetadata>& data) {
  auto self = weak_from_this().lock();
  if (event == EventCode::Warning || event == EventCode::Error) {
    notifyListeners(event, text, data);
    return;
  }
  if (event != EventCode::StreamReady) return;
  if (!initializeOutputStream()) {
    reportError("Recording publisher - output stream initialization error", __LINE__);
    return;
  }
  notifyListeners(EventCode::StreamReady, "", nullptr);
  if (getSinkCount() > 0) fetchNext();
}

bool RecordingPublisher::initializeOutputStream() {
  if (output_) return true;
  if (!concat_ || !concat_->getSdp() || !sessionInfo_) return false;
  auto sdp = std::make_unique<Sdp>(concat_->getSdp()->getText());
  sdp->filterTracks(spf_ != 0 || speed_ != 1.0 ? 1 : 3);
  sdp->replaceRange("npt=0-");
  tracks_[0].clockRate = sdp->getSampleInfo(1).first;
  tracks_[1].clockRate = sdp->getSampleInfo(2).first;
  const bool hasVideo = sdp->hasChannel(1);
  const bool hasAudio = sdp->hasChannel(2);
  sessionInfo_->setSdp(std::move(sdp));
  if ((!hasVideo && !hasAudio) || (hasVideo && tracks_[0].clockRate == 0) ||
      (hasAudio && tracks_[1].clockRate == 0)) {
    TV_LOG_ERROR("Recording publisher - invalid sdp: could not parse video control or sample rate");
    return false;
  }
  output_ = std::make_unique<OutputStream>(weak_from_this(), settings_, tracks_[0].clockRate,
                                           tracks_[1].clockRate, sessionInfo_->getVideoChannel(),
                                           sessionInfo_->getAudioChannel());
  if (settings_.realtime) {
    std::weak_ptr<CommunicatorBase> weak = weak_from_this();
    output_->setRefillCallback([weak] {
      if (auto self = std::dynamic_pointer_cast<RecordingPublisher>(weak.lock())) self->fetchNext();
    });
  }
  char text[16];
  if (hasVideo) {
    std::snprintf(text, sizeof text, "%08X", output_->ssrc(0));
    sessionInfo_->setVideoSsrc(text);
  }
  if (hasAudio) {
    std::snprintf(text, sizeof text, "%08X", output_->ssrc(1));
    sessionInfo_->setAudioSsrc(text);
  }
  return true;
}

void RecordingPublisher::onMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) {
  const auto& metadata = container.attributes.metadata;
  if (!metadata) {
    reportError("Recording publisher - message metadata not found. Invalid concat implementation?", __LINE__);
    return;
  }
  if (!output_) return;
  if (container.attributes.endOfStream) {
    if (metadata->batchEnd) {
      // In realtime mode the output asks for more only once per tick when a
      // track runs dry; a stream of more packets per tick than one read
      // batch holds would fall behind its pace. So reading goes on until
      // the queues reach a little beyond the next ticks.
      const int64_t now = nowMicros();
      const bool behind = settings_.realtime && output_->queuedUntil() < now + kRealtimeLeadMicros &&
                          output_->mayReadAhead(now);
      if (!paused_ || behind) armFetch();
      return;
    }
    output_->add(container, 0);
    finished_ = true;
    return;
  }
  if (!container.message) return;
  const InterleavedMessage& message = *container.message;
  Sdp* sdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
  const uint32_t type = message.getMediaType();
  if (!sdp || (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) ||
      !sdp->hasChannel(static_cast<int>(type)))
    return;
  const int k = message.getChannelIndex();
  Track& track = tracks_[k];
  // Signed steps: in decode order a picture may present before the one sent
  // ahead of it (B-frames). A step back beyond any such reordering is the
  // recorded clock stepping back, which starts a block of its own.
  const int64_t step = static_cast<int32_t>(message.getTimestamp() - track.lastRtpTimestamp);
  uint64_t ts;
  if (metadata->blockNumber == track.block && step >= -int64_t{track.clockRate} &&
      static_cast<int64_t>(track.outputTimestamp) + step >= 0) {
    ts = track.outputTimestamp + static_cast<uint64_t>(step);
  } else {
    const int32_t previousBlock = track.block;
    track.block = metadata->blockNumber;
    track.blockStarts = true;
    track.blockAfterFrame = false;
    const uint64_t gap = uint64_t{track.clockRate} * spf_;
    ts = track.outputTimestamp + (gap == 0 ? 1 : gap);
    if (output_->duration(1) != 0 && (k == 1 || sdp->hasChannel(2))) {
      ts = blockStart(k, step, previousBlock);
      // The sound may end before the last picture has been shown its frame.
      track.blockAfterFrame = k == 0;
    }
    // The first packet starts a second into the output clock: pictures of
    // an open group presented before it (as far back as reordering reaches)
    // still have a time after 0.
    if (previousBlock == -1) ts += track.clockRate;
  }
  track.outputTimestamp = ts;
  track.lastRtpTimestamp = message.getTimestamp();
  if (!pushToOutput(container, ts)) return;
  if (container.attributes.shared && *container.attributes.shared) paused_ = true;
  if (sendNotification_ && message.isVideoRtp() && message.isFrameEnd())
    sentFrames_->times.push_back(container.attributes.time);
}

uint64_t RecordingPublisher::blockStart(int k, int64_t step, int32_t previousBlock) {
  const Track& track = tracks_[k];
  const double rate = track.clockRate;
  const double first = static_cast<double>(output_->firstTimestamp(k));
  // Where the track would go on by its recorded clock.
  const double natural = static_cast<double>(track.outputTimestamp) + static_cast<double>(step);
  const double soundEnd = output_->duration(1);
  double at;
  if (nextBlock_.number != track.block || nextBlock_.taken[k]) {
    // The first track of the block: it starts after all sound and every
    // picture handed out (and the pictures of an open group that may come
    // before its first), at a place both tracks share.
    double end = soundEnd;
    const Track& video = tracks_[0];
    if (video.pictureSent && video.clockRate != 0) {
      const uint64_t last = video.latestPictureTimestamp + (video.frameTicks != 0 ? video.frameTicks : 1) +
                            video.leadTicks;
      end = std::max(end, static_cast<double>(last - output_->firstTimestamp(0)) / video.clockRate);
    }
    at = end;
    nextBlock_ = {track.block, end, (first + end * rate - natural) / rate, previousBlock, {false, false}};
  } else {
    // The other track moves by as much as the first did, so each keeps the
    // offset against the other that it was recorded with. That holds only
    // where both went on from the same block (one recording's clocks); with
    // clocks unrelated (further apart than any recording's tracks start) it
    // starts where the first did. Sound never goes back over sound handed out.
    at = nextBlock_.at;
    if (previousBlock == nextBlock_.from) {
      const double moved = (natural - first) / rate + nextBlock_.shift;
      if (moved >= 0 && std::abs(moved - at) <= kMaxTrackSkewSeconds) at = moved;
    }
    if (k == 1) at = std::max(at, soundEnd);
  }
  nextBlock_.taken[k] = true;
  return output_->firstTimestamp(k) + static_cast<uint64_t>(std::llround(at * rate));
}

bool RecordingPublisher::pushToOutput(const InterleavedMessageContainer& container, uint64_t ts) {
  const InterleavedMessage& message = *container.message;
  const int k = message.getChannelIndex();
  const uint64_t first = output_->firstTimestamp(k);
  const uint64_t base = first != 0 ? first : ts;
  if (speed_ != 1.0 && speed_ > 0 && ts >= base)
    ts = base + static_cast<uint64_t>(static_cast<double>(ts - base) / speed_);
  // A new block starts after every picture presented so far (one frame
  // after the latest when it is placed by the sound), however its place was
  // worked out: all of its pictures move by the same shift.
  Track& track = tracks_[k];
  if (track.blockStarts) {
    track.blockStarts = false;
    track.blockFloor = track.pictureSent ? track.latestPictureTimestamp : 0;
    const uint64_t after = track.blockFloor +
                           (track.blockAfterFrame && track.frameTicks != 0 ? track.frameTicks : 1) +
                           track.leadTicks;
    track.blockShift = track.pictureSent && ts < after ? after - ts : 0;
    track.pictureInBlock = false;
  }
  ts += track.blockShift;
  // Never backwards otherwise: a repeated or older time follows the latest
  // picture, one tick later when it begins a new frame. The units that come
  // before a picture (delimiter, parameter sets, SEI) take the time that
  // picture will take, so one access unit never spreads over two timestamps.
  const bool picture = message.setsFrameTimestamp();
  if (track.pictureSent) {
    const bool newFrame = picture ? message.isFrameStart()
                                  : track.lastPictureEnded || message.getTimestamp() != track.lastPictureRtp;
    if (ts <= track.lastPictureTimestamp && !(newFrame && presentsEarlier(track, ts, message.getTimestamp())))
      ts = newFrame ? track.latestPictureTimestamp + 1 : track.lastPictureTimestamp;
  } else {
    // Before the first picture only the units that lead it went out, with its time.
    ts = std::max(ts, output_->lastTimestamp(k));
  }
  if (spf_ != 0) {
    if (!message.isKeyframe() && output_->lastFrameEnded(k) == 1) return false;
    const uint32_t rate = tracks_[k].clockRate;
    const uint64_t elapsed = rate == 0 ? 0 : (ts - base) * 1000000 / rate;
    if (output_->frameCount(k) * spf_ * 1000000 > elapsed) return false;
  }
  output_->add(container, ts);
  if (picture) {
    // The shortest step between two pictures recorded in one block: a frame's duration.
    const uint32_t recorded = message.getTimestamp() - track.lastPictureRtp;
    const uint32_t step = std::min(recorded, 0u - recorded);
    if (track.pictureInBlock && step != 0 && step <= track.clockRate &&
        (track.frameTicks == 0 || step < track.frameTicks))
      track.frameTicks = step;
    // Pictures of an open group presented before the block's first: how far
    // back they reach (a new block leaves them that room).
    if (!track.pictureInBlock)
      track.blockFirstPicture = ts;
    else if (ts < track.blockFirstPicture)
      track.leadTicks = std::max<uint64_t>(track.leadTicks,
                                           std::min<uint64_t>(track.blockFirstPicture - ts, track.clockRate));
    track.pictureInBlock = true;
    track.latestPictureTimestamp = track.pictureSent ? std::max(track.latestPictureTimestamp, ts) : ts;
    track.pictureSent = true;
    track.lastPictureTimestamp = ts;
    track.lastPictureRtp = message.getTimestamp();
    track.lastPictureEnded = message.isFrameEnd();
  }
  return true;
}

bool RecordingPublisher::presentsEarlier(const Track& track, uint64_t ts, uint32_t rtpTimestamp) {
  // Recorded before the last picture (a time repeated, as in the frames
  // folded before a trim start, is not), within the current block and within
  // a second (far more than any encoder's reordering) of the latest picture.
  return static_cast<int32_t>(rtpTimestamp - track.lastPictureRtp) < 0 && ts > track.blockFloor &&
         track.latestPictureTimestamp - ts <= track.clockRate;
}
