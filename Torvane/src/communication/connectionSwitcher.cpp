#include "communication/connectionSwitcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "communication/communicatorId.h"
#include "communication/connectionLive.h"
#include "communication/eventCode.h"
#include "communication/serverConnectionBase.h"
#include "communication/userData.h"
#include "recording/recordingPublisher.h"
#include "rtp/keyFrameBuffer.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "websocket/wsNotificationManager.h"

namespace {

std::shared_ptr<ConnectionLive> registeredLive(const std::string& name) {
  auto& registry = getServerContext().liveConnections;
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inputs

bool SwitcherStreamInfo::isReady() const {
  if (publisher) return true;
  auto live = registeredLive(linkName);
  return live && live->isReady();
}

std::shared_ptr<ConnectionLive> SwitcherStreamInfo::liveConnection() const {
  if (publisher) return nullptr;
  return registeredLive(linkName);
}

std::shared_ptr<CommunicatorBase> SwitcherStreamInfo::source() const {
  if (publisher) return publisher;
  auto live = registeredLive(linkName);
  return live ? live->getSourceNode() : nullptr;
}

ConnectionSwitcher::ConnectionSwitcher(std::string name, SwitcherStream defaultAudio)
    : Connection(Connection::Live, std::move(name), ""),
      CommunicatorBase(CommunicatorKind::ConnectionSwitcher),
      defaultAudio_(std::move(defaultAudio)),
      playlists_(streamName, playlistHooks()) {
  for (SwitcherTrackState& track : tracks_) track.sequence = static_cast<uint16_t>(rand() % 5000);
  playlists_.notifyQueueChange();
}

SwitcherPlaylistPlayer::Hooks ConnectionSwitcher::playlistHooks() {
  SwitcherPlaylistPlayer::Hooks hooks;
  // The player is a member: it never outlives this switcher.
  hooks.playItem = [this](const SwitcherStreamItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                          int32_t index) { return playItem(item, playlist, index); };
  hooks.switchStreams = [this](const SwitcherStreamItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                               int32_t index) { return switchStreams(item, playlist, index); };
  hooks.notify = &ConnectionSwitcher::notify;
  hooks.ensureWatchdog = [this] { startWatchdog(); };
  return hooks;
}

// Timers, inputs (with their publishers) and the queue go without a word.
ConnectionSwitcher::~ConnectionSwitcher() = default;

void ConnectionSwitcher::notify(const std::string& type, const std::string& data) {
  auto& manager = getServerContext().notificationManager;
  if (manager) manager->send(type, data);
}

std::shared_ptr<SwitcherStreamInfo> ConnectionSwitcher::openStream(const SwitcherStream& stream,
                                                                   uint8_t transitionClip, uint8_t master) {
  if (stream.type != SwitcherStream::Recording) {
    auto live = registeredLive(stream.name);
    if (!live) return nullptr;
    auto info = std::make_shared<SwitcherStreamInfo>();
    info->name = stream.name;
    info->linkName = stream.name;
    info->session = live->getSessionInfo();
    return info;
  }
  RecordingListItem item;
  item.kind = RecordingListItem::File;
  item.location = stream.name;
  auto info = std::make_shared<SwitcherStreamInfo>();
  info->name = stream.name;
  info->linkName = stream.name + "_" + std::to_string(rand());
  info->session = std::make_shared<RtspSessionInfo>();
  OutputStream::Settings settings;
  settings.realtime = true;
  settings.realtimeSpeed = 1.0;
  info->publisher = std::make_shared<RecordingPublisher>(RecordingList{item}, info->session, settings, 0, false, 1.0);
  info->transitionClip = transitionClip;
  info->master = master;
  // Read on the loop: the SDP must be known when this returns.
  info->publisher->start(true);
  if (!info->session->getSdp()) return nullptr;
  return info;
}

void ConnectionSwitcher::attachStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
  if (!info) return;
  auto self = sharedSelf<ConnectionSwitcher>();
  if (!self) return;
  auto source = info->source();
  if (!source) return;
  source->addSink(self, std::make_shared<UserDataString>(info->linkName), true, true);
  source->addListener(std::static_pointer_cast<Connection>(self));
  info->nodeIds.push_back(source->getId().id);
  if (auto live = info->liveConnection()) {
    if (const auto& transport = live->getTransport()) {
      transport->addListener(std::static_pointer_cast<Connection>(self));
      info->nodeIds.push_back(transport->getId().id);
    }
    // Its last sender reports, so that its first packets are placed by them.
    if (const auto& buffer = live->getRtpBuffer()) {
      for (const auto& report : buffer->getBuffer().getSenderReports())
        if (report && report->message) noteInputReport(*report->message, info->linkName);
    }
  }
}

void ConnectionSwitcher::noteInputReport(const InterleavedMessage& message, const std::string& linkName) {
  // An entry without reports places like no entry; detachStream drops it.
  inputReports_[linkName].note(message);
}

bool ConnectionSwitcher::usesLink(const std::string& linkName) const {
  for (const auto* slot : {&activeVideo_, &activeAudio_, &activeSecondary_, &pendingVideo_, &pendingAudio_,
                           &pendingSecondary_}) {
    if (*slot && (*slot)->linkName == linkName) return true;
  }
  return false;
}

void ConnectionSwitcher::detachStream(const std::shared_ptr<SwitcherStreamInfo>& info) {
  if (!info || usesLink(info->linkName)) return;
  inputReports_.erase(info->linkName);
  auto self = sharedSelf<ConnectionSwitcher>();
  if (!self) return;
  const std::shared_ptr<EventListener> listener = std::static_pointer_cast<Connection>(self);
  if (info->publisher) {
    info->publisher->removeSink(self);
    info->publisher->removeListener(listener);
    return;
  }
  auto live = registeredLive(info->linkName);
  if (!live) return;
  if (const auto& source = live->getSourceNode()) {
    source->removeSink(self);
    source->removeListener(listener);
  }
  // The transport's stop would otherwise still end this switcher.
  if (const auto& transport = live->getTransport()) transport->removeListener(listener);
}

// The slot takes info first, so that the stream it held is let go only when
// no other slot still reads the same link.
void ConnectionSwitcher::replaceStream(std::shared_ptr<SwitcherStreamInfo>& slot,
                                       const std::shared_ptr<SwitcherStreamInfo>& info) {
  detachStream(std::exchange(slot, info));
}

void ConnectionSwitcher::setPendingVideo(std::shared_ptr<SwitcherStreamInfo> info) {
  replaceStream(pendingVideo_, info);
  attachStream(info);
}

void ConnectionSwitcher::setPendingAudio(std::shared_ptr<SwitcherStreamInfo> info) {
  replaceStream(pendingAudio_, info);
  attachStream(info);
}

void ConnectionSwitcher::setPendingSecondaryAudio(std::shared_ptr<SwitcherStreamInfo> info) {
  replaceStream(pendingSecondary_, info);
  attachStream(info);
}

void ConnectionSwitcher::activateVideo(std::shared_ptr<SwitcherStreamInfo> info) {
  replaceStream(activeVideo_, info);
  ensureOutputTrack(info, TrackVideo);
}

void ConnectionSwitcher::activateAudio(std::shared_ptr<SwitcherStreamInfo> info) {
  replaceStream(activeAudio_, info);
  ensureOutputTrack(info, TrackAudio);
}

void ConnectionSwitcher::activateSecondaryAudio(std::shared_ptr<SwitcherStreamInfo> info) {
  replaceStream(activeSecondary_, info);
}

void ConnectionSwitcher::ensureOutputTrack(const std::shared_ptr<SwitcherStreamInfo>& info, int channel) {
  if (!info) return;
  Sdp* output = sessionInfo->getSdp();
  if (output && output->hasChannel(channel)) return;
  std::shared_ptr<RtspSessionInfo> source;
  if (info->isRecording()) {
    source = info->session;
  } else {
    auto live = info->liveConnection();
    if (!live || !live->isReady()) return;
    source = live->getSessionInfo();
  }
  if (channel == TrackVideo)
    outputSdp(sessionInfo, source, sessionInfo);
  else
    outputSdp(sessionInfo, sessionInfo, source);
}

void ConnectionSwitcher::outputSdp(const std::shared_ptr<RtspSessionInfo>& output,
                                   const std::shared_ptr<RtspSessionInfo>& videoSource,
                                   const std::shared_ptr<RtspSessionInfo>& audioSource) {
  if (!output) return;
  const auto& base = videoSource && videoSource->getSdp() ? videoSource : audioSource;
  if (!base || !base->getSdp()) return;
  output->setSessionId(base->getSessionId());

  const std::string& baseText = base->getSdp()->getText();
  const size_t media = baseText.find("\r\nm=");
  std::string text = media == std::string::npos ? std::string() : baseText.substr(0, media + 2);
  const size_t control = text.find("a=control:");
  if (control != std::string::npos) text = text.substr(0, control) + "a=control:*\r\n";

  int next = 96;
  std::string video, audio;
  if (videoSource && videoSource->getSdp() && videoSource->getSdp()->hasChannel(TrackVideo)) {
    Sdp& sdp = *videoSource->getSdp();
    output->setVideoSsrc(videoSource->getVideoSsrc());
    sdp.setControl(TrackVideo, "streamid=0");
    video = getChannelSection(sdp.getText(), TrackVideo);
    if (renumberSectionPayloadType(video, std::to_string(next))) ++next;
  }
  if (audioSource && audioSource->getSdp() && audioSource->getSdp()->hasChannel(TrackAudio)) {
    Sdp& sdp = *audioSource->getSdp();
    output->setAudioSsrc(audioSource->getAudioSsrc());
    sdp.setControl(TrackAudio, "streamid=1");
    sdp.setAudioProfileLevelId(2);
    audio = getChannelSection(sdp.getText(), TrackAudio);
    renumberSectionPayloadType(audio, std::to_string(next));
  }
  output->setSdp(std::make_unique<Sdp>(text + video + audio));
}

// ---------------------------------------------------------------------------
// Packets

void ConnectionSwitcher::checkStreamEnd(const InterleavedMessageContainer& container, const std::string& linkName) {
  if (!playlists_.currentPlaylist() || !activeVideo_ || activeVideo_->linkName != linkName) return;
  const bool endOfStream = container.attributes.endOfStream;
  if (!endOfStream && !(container.message && container.message->isVideoRtp())) return;
  if (playlists_.checkStreamEnd(endOfStream)) playTransitionClip();
}

void ConnectionSwitcher::playTransitionClip() {
  if (!(switchPending_ & 1u) || !activeVideo_ || !activeVideo_->isRecording() || activeVideo_->transitionClip ||
      !pendingVideo_ || pendingVideo_->isRecording()) {
    return;
  }
  TV_LOG_DEBUG("Switcher - switch to the transition clip");
  const std::string path = transitionClipPath(activeVideo_->name);
  auto clip = openStream(SwitcherStream{path, SwitcherStream::Recording}, 1, 0);
  if (!clip) {
    TV_LOG_WARN("Switcher - video transition stream switch: could not get stream \"" + path + "\"");
    return;
  }
  if (!clip->source()) {
    TV_LOG_WARN("Switcher - video transition stream switch: stream \"" + path + "\" is not available");
    return;
  }
  // The pending live video stays pending and ends the clip at its first key frame.
  activateVideo(clip);
  attachStream(clip);
}

void ConnectionSwitcher::onMessage(const InterleavedMessageContainer& container,
                                   const std::shared_ptr<UserData>& userData) {
  auto link = std::dynamic_pointer_cast<UserDataString>(userData);
  if (!link) return;
  // Handlers below may release inputs and this switcher's registry entry.
  auto self = sharedSelf<ConnectionSwitcher>();
  const std::string linkName = link->value;
  checkStreamEnd(container, linkName);
  if (container.attributes.endOfStream) {
    if (activeAudio_ && activeAudio_->linkName == linkName && !pendingAudio_) {
      restartAudioClip(activeAudio_, false);
    } else if (activeSecondary_ && activeSecondary_->linkName == linkName && !pendingSecondary_) {
      restartAudioClip(activeSecondary_, true);
    }
    return;
  }
  const InterleavedMessage* message = container.message.get();
  if (message && message->isRtcp() && usesLink(linkName)) noteInputReport(*message, linkName);
  if (!message || !message->isRtp()) return;
  for (const auto* slot : {&pendingVideo_, &pendingAudio_, &pendingSecondary_}) {
    if (*slot && !(*slot)->isReady()) return;
  }
  if (outputStartTime_ == 0) {
    if (!message->isKeyframe()) return;
    outputStartTime_ = nowMicros();
  }
  initAudioProcessing();
  if (message->isVideoRtp())
    passVideo(container, linkName);
  else if (message->isAudioRtp())
    passAudio(container, linkName);
}

void ConnectionSwitcher::passVideo(const InterleavedMessageContainer& container, const std::string& linkName) {
  const InterleavedMessage& message = *container.message;
  SwitcherTrackState& track = tracks_[0];
  if (pendingVideo_ && pendingVideo_->linkName == linkName) {
    if (!message.isKeyframe() && holdBuffer_.empty()) return;
    if (!track.switchReady) {
      if (message.isKeyframe()) holdBuffer_.clear();
      holdBuffer_.emplace_back(linkName, std::make_shared<InterleavedMessageContainer>(container));
      return;
    }
    TV_LOG_DEBUG("Switcher - set active video stream: " + linkName);
    const bool wasReady = isReady();
    activateVideo(pendingVideo_);
    pendingVideo_.reset();
    playlists_.setItemStartTime(static_cast<uint64_t>(nowMicros()));
    auto held = std::move(holdBuffer_);
    holdBuffer_.clear();
    for (const auto& [heldLink, heldContainer] : held) sendToOutputs(*heldContainer, heldLink);
    sendToOutputs(container, linkName);
    switchPending_ &= ~1u;
    if (!wasReady && isReady()) notifyStreamChanged();
    return;
  }
  if (activeVideo_ && activeVideo_->linkName == linkName) {
    if (holdBuffer_.empty() || !track.switchReady) sendToOutputs(container, linkName);
  }
}

void ConnectionSwitcher::passAudio(const InterleavedMessageContainer& container, const std::string& linkName) {
  if (pendingAudio_ && pendingAudio_->linkName == linkName) {
    // The sound changes with the picture: while a video switch waits for the
    // new input's key frame, the old sound plays on under the old picture.
    if (!(switchPending_ & 1u)) {
      TV_LOG_DEBUG("Switcher - set active audio stream: " + linkName);
      const bool wasReady = isReady();
      activateAudio(pendingAudio_);
      pendingAudio_.reset();
      if (audioProcessing_) audioProcessing_->setMasterAudioStream(container, linkName, outputStartTime_);
      switchPending_ &= ~2u;
      if (!wasReady && isReady()) notifyStreamChanged();
    }
  } else if (activeAudio_ && activeAudio_->linkName == linkName) {
    // Up to the switch point, so the sound does not break off while it waits.
    if (audioProcessing_) audioProcessing_->setMasterAudioStream(container, linkName, outputStartTime_);
  }

  if (pendingSecondary_) {
    if (pendingSecondary_->linkName == linkName) {
      TV_LOG_DEBUG("Switcher - set active secondary audio stream: " + linkName);
      activateSecondaryAudio(pendingSecondary_);
      pendingSecondary_.reset();
      if (audioProcessing_)
        audioProcessing_->setSecondaryAudioStream(container, linkName, masterAudioLevel_, secondaryAudioLevel_);
      switchPending_ &= ~4u;
      return;
    }
    if (switchPending_ & 4u) return;
  } else if (switchPending_ & 4u) {
    activateSecondaryAudio(nullptr);
    if (audioProcessing_) audioProcessing_->clearSecondaryAudioStream();
    switchPending_ &= ~4u;
    return;
  }
  if (activeSecondary_ && activeSecondary_->linkName == linkName && audioProcessing_)
    audioProcessing_->setSecondaryAudioStream(container, linkName, masterAudioLevel_, secondaryAudioLevel_);
}

void ConnectionSwitcher::restartAudioClip(const std::shared_ptr<SwitcherStreamInfo>& ended, bool secondary) {
  const std::shared_ptr<SwitcherStreamInfo> keep = ended;
  TV_LOG_DEBUG("Switcher - audio clip end, play the same file again (" + keep->name + ")");
  auto fresh = openStream(SwitcherStream{keep->name, SwitcherStream::Recording}, 0, keep->master);
  if (!fresh) {
    TV_LOG_WARN("Switcher - audio stream switch: could not get stream \"" + keep->name + "\"");
    return;
  }
  auto source = fresh->source();
  if (!source) {
    TV_LOG_WARN("Switcher - audio stream switch: stream \"" + keep->name + "\" is not available");
    return;
  }
  if (secondary)
    activateSecondaryAudio(fresh);
  else
    activateAudio(fresh);
  attachStream(fresh);
}

void ConnectionSwitcher::initAudioProcessing() {
  if (audioProcessing_) return;
  std::weak_ptr<ConnectionSwitcher> weak = weakSelf<ConnectionSwitcher>();
  audioProcessing_ = std::make_shared<AudioProcessing>(
      std::make_shared<AudioProcessing::AudioPushInfo>(),
      [weak](const InterleavedMessageContainer& container, const std::string& linkName) {
        if (auto self = weak.lock()) self->sendToOutputs(container, linkName);
      },
      [weak] {
        if (auto self = weak.lock()) self->closeSwitcher();
      });
}

void ConnectionSwitcher::setAudioPushFormat(const AudioProcessing::AudioPushInfo& format) {
  if (audioProcessing_) audioProcessing_->stopAudioPush(format);
}

void ConnectionSwitcher::pushAudio(const DataMessage& data, float masterLevel, float pushLevel) {
  if (audioProcessing_) audioProcessing_->setAudioLevels(data, masterLevel, pushLevel);
}

// Each input brings its own sequence numbers, SSRC, payload type and RTP
// timestamp line; the outputs must see one stream. So every packet is copied
// (the input's packet is shared with its other consumers and must not change)
// and renumbered: a running sequence per medium, one SSRC per medium, the
// output SDP's payload type and channel, and timestamps moved by an offset
// that is fixed whenever the medium's input changes (placeNewInput).
void ConnectionSwitcher::sendToOutputs(const InterleavedMessageContainer& container, const std::string& linkName) {
  if (!container.message) return;
  const uint32_t type = container.message->getMediaType();
  if (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) return;
  const int index = container.message->getChannelIndex();
  SwitcherTrackState& track = tracks_[index];
  Sdp* sdp = sessionInfo->getSdp();
  const int channel = index == 0 ? TrackVideo : TrackAudio;
  const uint32_t clockRate = sdp ? sdp->getSampleInfo(channel).first : 0;
  const int64_t now = nowMicros();

  const uint32_t inputTimestamp = container.message->getTimestamp();
  std::optional<int64_t> source;
  if (auto it = inputReports_.find(linkName); it != inputReports_.end())
    source = it->second.timeOf(index, inputTimestamp, clockRate);
  bool continued = track.started && track.link == linkName;
  if (!continued) placeNewInput(track, index, inputTimestamp, clockRate, linkName, source, now);
  const uint32_t outputTimestamp = inputTimestamp + track.offset;
  const uint32_t step = outputTimestamp - track.lastTimestamp;
  if (track.trimming) {
    if (static_cast<int32_t>(step) < static_cast<int32_t>(track.trimStep)) return;
    track.trimming = false;
    continued = false;  // the step over the cut is no frame duration
  }
  // Forward steps of up to a second are frame durations, others gaps; the
  // least of them is one frame with B-frames too (they leave in decode order).
  if (continued && step != 0 && clockRate != 0 && step <= clockRate &&
      (!track.frameTicksOfInput || step < track.frameTicks)) {
    track.frameTicks = step;
    track.frameTicksOfInput = true;
  }
  if (!continued || static_cast<int32_t>(outputTimestamp - track.latestTimestamp) > 0)
    track.latestTimestamp = outputTimestamp;
  // An input whose first report came after its first packet: its lead from now on.
  if (!track.lead && source) {
    if (auto time = track.reportClock.timeOf(outputTimestamp, clockRate)) track.lead = *source - *time;
  }

  InterleavedMessageContainer out(container);
  InterleavedMessage& message = *out.message;
  message.setSequenceNumber(track.sequence++);
  message.setSsrc(track.ssrc);
  message.setTimestamp(outputTimestamp);
  message.setChannel(index == 0 ? sessionInfo->getVideoChannel() : sessionInfo->getAudioChannel());
  if (sdp) {
    const std::string& payloadType = sdp->getPayloadType(channel);
    if (!payloadType.empty()) message.setPayloadType(static_cast<uint8_t>(std::atoi(payloadType.c_str())));
  }
  track.lastTimestamp = outputTimestamp;
  track.lastWallTime = now;
  track.lastDataTime = now;
  if (index == 0) track.switchReady = message.isFrameEnd() ? 1 : 0;

  // A sender report ahead of the first packet of a time line and then every
  // 5 seconds, mapping the output timestamps to the wall clock; outputs that
  // attach later get the last one first.
  if (track.lastReportTime == 0 || now - track.lastReportTime >= 5000000) {
    const std::optional<int64_t> placed = track.reportClock.timeOf(outputTimestamp, clockRate);
    const int64_t reportTime =
        track.lastReportTime == 0 && placed
            ? *placed
            : track.reportClock.follow(outputTimestamp, clockRate, source && track.lead ? *source - *track.lead : now);
    track.lastReportTime = now;
    MessageAttributes attributes;
    attributes.binary = true;
    attributes.time = static_cast<uint64_t>(reportTime);
    const uint8_t videoChannel = sessionInfo->getVideoChannel();
    const uint8_t audioChannel = sessionInfo->getAudioChannel();
    track.lastSenderReport = std::make_shared<InterleavedMessageContainer>(
        createRtcpSenderReport(static_cast<uint8_t>((index == 0 ? videoChannel : audioChannel) + 1), track.ssrc,
                               static_cast<uint64_t>(reportTime), outputTimestamp, videoChannel, audioChannel),
        attributes);
    sendMessageToSinks(*track.lastSenderReport);
  }
  sendMessageToSinks(out);
}

// The first packet of another input (or of the output). A picture goes at the
// time it is handled, as the first one did; the sound goes on from the old
// sound by the time that passed. An input that sends sender reports instead
// has each medium go where its reports put it against its other medium when
// that plays already (the sound is cut after the picture, so it lies as far
// from the picture as the input's reports say), within a second of the
// default. A picture goes at least a frame after the latest one shown (with
// B-frames the last one sent is not the latest), unless that one lies more
// than kMaxAheadMicros ahead of the time: then no further ahead than that and
// a frame, however many switches come. Sound
// placed by the reports that would begin before the old sound ends is dropped
// up to there, as a player would otherwise hear it early or late against its
// picture.
void ConnectionSwitcher::placeNewInput(SwitcherTrackState& track, int index, uint32_t inputTimestamp,
                                       uint32_t clockRate, const std::string& linkName,
                                       const std::optional<int64_t>& source, int64_t now) {
  const SwitcherTrackState& other = tracks_[index ^ 1];
  const std::optional<int64_t> partner =
      source && other.started && other.link == linkName && other.lead ? std::optional<int64_t>(*source - *other.lead)
                                                                      : std::nullopt;
  track.trimming = false;
  uint32_t timestamp = 0;
  if (!track.started) {
    const std::string& ssrcText = index == 0 ? sessionInfo->getVideoSsrc() : sessionInfo->getAudioSsrc();
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(ssrcText.c_str(), &end, 16);
    track.ssrc = !ssrcText.empty() && end && *end == '\0' ? static_cast<uint32_t>(parsed)
                                                          : static_cast<uint32_t>(rand());
    track.started = true;
    timestamp = static_cast<uint32_t>(rand());
    track.reportClock.set(timestamp, partner && std::abs(*partner - now) < SenderReportClock::kResyncMicros
                                         ? *partner
                                         : now);
  } else {
    const int64_t elapsed = now > track.lastWallTime ? now - track.lastWallTime : 0;
    const uint64_t ticks = clockRate == 0 ? 1 : static_cast<uint64_t>(elapsed) * clockRate / 1000000;
    const uint32_t passed = track.lastTimestamp + static_cast<uint32_t>(std::max<uint64_t>(ticks, 1));
    std::optional<int64_t> wanted = index == 0 ? std::optional<int64_t>(now) : track.reportClock.timeOf(passed, clockRate);
    const bool anchored = wanted && partner && std::abs(*partner - *wanted) < SenderReportClock::kResyncMicros;
    if (anchored) wanted = partner;
    const std::optional<uint32_t> at = wanted ? track.reportClock.timestampAt(*wanted, clockRate) : std::nullopt;
    // One frame of the old input: players that give each frame its own slot
    // of the frame rate would see two pictures in one.
    const int32_t least = std::max<int32_t>(1, static_cast<int32_t>(track.frameTicks));
    if (!at || std::abs(*wanted - now) >= SenderReportClock::kResyncMicros) {
      // The mapping is far from the handling time (the timestamps jumped): a new one.
      timestamp = index == 0 ? track.latestTimestamp + static_cast<uint32_t>(least) : passed;
      track.reportClock.set(timestamp, now);
    } else if (index == 0) {
      // Each switch that spaces the new picture a frame after the latest
      // moves the time line on by up to a frame, for good: players' delay
      // would grow with every switch. Beyond kMaxAheadMicros the step is
      // shortened instead, this once.
      const int32_t sinceLatest = static_cast<int32_t>(*at - track.latestTimestamp);
      const auto maxAhead = static_cast<int32_t>(kMaxAheadMicros * clockRate / 1000000);
      const int32_t step = sinceLatest >= least      ? sinceLatest
                           : sinceLatest >= -maxAhead ? least
                                                      : std::max<int32_t>(1, sinceLatest + maxAhead + least);
      timestamp = track.latestTimestamp + static_cast<uint32_t>(step);
    } else {
      timestamp = *at;
      track.trimming = anchored && static_cast<int32_t>(timestamp - track.lastTimestamp) < least;
      track.trimStep = static_cast<uint32_t>(least);
    }
    track.frameTicksOfInput = false;  // the old input's until the new one's first step
  }
  const int64_t time = track.reportClock.timeOf(timestamp, clockRate).value_or(now);
  track.offset = timestamp - inputTimestamp;
  track.link = linkName;
  track.lead = source ? std::optional<int64_t>(*source - time) : std::nullopt;
  track.lastReportTime = 0;  // a new time line: players get its sender report at once
}

int64_t SenderReportClock::set(uint32_t rtpTimestamp, int64_t time) {
  known = true;
  timestamp = rtpTimestamp;
  wallTime = time;
  return time;
}

std::optional<int64_t> SenderReportClock::timeOf(uint32_t rtpTimestamp, uint32_t clockRate) const {
  if (!known || clockRate == 0) return std::nullopt;
  return senderReportTime(static_cast<uint64_t>(wallTime), timestamp, rtpTimestamp, clockRate);
}

std::optional<uint32_t> SenderReportClock::timestampAt(int64_t time, uint32_t clockRate) const {
  if (!known || clockRate == 0) return std::nullopt;
  return senderReportTimestamp(static_cast<uint64_t>(wallTime), timestamp, time, clockRate);
}

int64_t SenderReportClock::follow(uint32_t rtpTimestamp, uint32_t clockRate, int64_t target) {
  const std::optional<int64_t> predicted = timeOf(rtpTimestamp, clockRate);
  if (!predicted) return set(rtpTimestamp, target);
  const int64_t away = target - *predicted;
  if (away <= -kResyncMicros || away >= kResyncMicros) return set(rtpTimestamp, target);
  return set(rtpTimestamp, *predicted + std::clamp(away, -kSlewMicros, kSlewMicros));
}

void ConnectionSwitcher::addSink(const std::shared_ptr<CommunicatorBase>& sink, std::shared_ptr<UserData> userData,
                                 bool dataEnabled, bool messagesEnabled) {
  CommunicatorBase::addSink(sink, std::move(userData), dataEnabled, messagesEnabled);
  for (const SwitcherTrackState& track : tracks_) {
    if (track.lastSenderReport) sendMessageToSinks(*track.lastSenderReport);
  }
}

// ---------------------------------------------------------------------------
// Outputs and events

bool ConnectionSwitcher::isReady() {
  return sessionInfo->getSdp() && activeVideo_ && activeAudio_ && activeVideo_->isReady() &&
         activeAudio_->isReady();
}

std::shared_ptr<RtspSessionInfo> ConnectionSwitcher::getSessionInfo() { return sessionInfo; }

void ConnectionSwitcher::notifyStreamChanged() {
  const ClientMap outputs = clients;
  for (const auto& [id, output] : outputs) {
    if (auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output)) server->streamChanged();
  }
}

void ConnectionSwitcher::onOutputStart(uint64_t outputId) {
  auto it = clients.find(outputId);
  if (it == clients.end()) return;
  auto output = it->second;
  addSink(output, nullptr, true, true);
  auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
  if (!server) return;
  server->setOutputAttached(true);
  notify("OutStreamStart", "{\"stream_name\":\"" + StringUtils::EscapeJson(streamName) + "\", \"ip\":\"" +
                               StringUtils::EscapeJson(server->getAddress()) + "\"}");
}

void ConnectionSwitcher::onOutputStop(const CommunicatorId& source) {
  if (source.kind != CommunicatorKind::RtspServerConnection && source.kind != CommunicatorKind::RtpServerConnection)
    return;
  auto it = clients.find(source.id);
  if (it == clients.end()) return;
  if (auto server = std::dynamic_pointer_cast<ServerConnectionBase>(it->second)) {
    notify("OutStreamStop", "{\"stream_name\":\"" + StringUtils::EscapeJson(streamName) + "\", \"ip\":\"" +
                                StringUtils::EscapeJson(server->getAddress()) + "\"}");
  }
  clients.erase(it);
}

bool ConnectionSwitcher::isInputNode(uint64_t nodeId) const {
  for (const auto* slot : {&activeVideo_, &activeAudio_, &activeSecondary_, &pendingVideo_, &pendingAudio_,
                           &pendingSecondary_}) {
    if (!*slot) continue;
    for (uint64_t id : (*slot)->nodeIds)
      if (id == nodeId) return true;
  }
  return false;
}

void ConnectionSwitcher::onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
                                 const std::shared_ptr<EventMetadata>& data) {
  auto self = sharedSelf<ConnectionSwitcher>();
  switch (event) {
    case EventCode::StreamEnded:
      // A node of an input this switcher has already left (a listener entry
      // that outlived the switch) is no reason to stop.
      if (source.kind != CommunicatorKind::HttpApi && !isInputNode(source.id)) {
        TV_LOG_DEBUG("Switcher - stop of a stream no longer in use ignored: " + text);
        return;
      }
      if (ServerLogger::getLevel() >= static_cast<int>(ServerLogger::Trace))
        TV_LOG_TRACE("Switcher - stream stop detected, closing switcher");
      closeSwitcher();
      break;
    case EventCode::NewClient:
      Connection::onEvent(source, event, text, data);
      break;
    case EventCode::ClientPlay:
      onOutputStart(source.id);
      break;
    case EventCode::ConnectionClosed:
      onOutputStop(source);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Watchdog and removal

std::chrono::seconds& ConnectionSwitcher::watchdogInterval() {
  static std::chrono::seconds interval{kWatchdogSeconds};
  return interval;
}

void ConnectionSwitcher::startWatchdog() {
  if (watchdogTimer_) return;
  watchdogTimer_ = std::make_unique<EventTimer>(&ConnectionSwitcher::onWatchdogTimer,
                                                std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
                                                watchdogInterval(), true);
}

void ConnectionSwitcher::onWatchdogTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  auto self = weak ? std::dynamic_pointer_cast<ConnectionSwitcher>(weak->communicator.lock()) : nullptr;
  if (!self) return;
  const int64_t now = nowMicros() / 1000000;
  if (now - self->tracks_[0].lastDataTime / 1000000 > kWatchdogSeconds - 1) {
    TV_LOG_WARN("Switcher - no video data received for 5s. Both video and audio streams are mandatory: close switcher");
    self->closeSwitcher();
  } else if (now - self->tracks_[1].lastDataTime / 1000000 > kWatchdogSeconds - 1) {
    TV_LOG_WARN("Switcher - no audio data received for 5s. Both video and audio streams are mandatory: close switcher");
    self->closeSwitcher();
  }
}

void ConnectionSwitcher::closeSwitcher() {
  closeTimer_ = std::make_unique<EventTimer>(&ConnectionSwitcher::onCloseTimer,
                                             std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
                                             std::chrono::microseconds(0), false);
}

void ConnectionSwitcher::onCloseTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  auto self = weak ? std::dynamic_pointer_cast<ConnectionSwitcher>(weak->communicator.lock()) : nullptr;
  if (!self) return;
  auto& registry = getServerContext().switcherConnections;
  auto it = registry.find(self->streamName);
  if (it != registry.end() && it->second == self) registry.erase(it);
}
