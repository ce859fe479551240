/*
 * Plays a list of recordings back to back as one stream. Sources are made for the whole list but
 * started a few ahead of the current one; start() waits for the first valid source and takes its
 * SDP, which describes the stream from then on. Sinks pull with requestNext(), the current source
 * answers through onMessage(), and that dates, trims and numbers the media before sendMessage()
 * hands it out. When an entry ends, advanceSource() clears the per-entry state and the next entry
 * is asked, unless a sink has paused the stream.
 */
#include "recording/concat.h"

#include <chrono>

#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "communication/userData.h"
#include "recording/recordingPath.h"
#include "recording/recordingRtspSource.h"
#include "recording/recordingSource.h"
#include "rtsp/sdp.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

Concat::Concat(RecordingList list, std::shared_ptr<ThreadPool> threadPool, uint32_t readAhead,
               uint32_t preRollMode)
    : CommunicatorBase(kKind),
      list_(std::move(list)),
      threadPool_(std::move(threadPool)),
      readAhead_(readAhead),
      preRollMode_(preRollMode) {}

Concat::~Concat() = default;

void Concat::reportError(uint32_t event, const std::string& text, int line) {
  RuntimeError error("", __FILE__, line);
  notifyListeners(event, text, std::make_shared<MetadataError>(&error, 500));
}

// Needs an owning shared_ptr, because the steps below call shared_from_this(); the constructor
// could not do this work.
void Concat::start() {
  createSources(0);
  startPendingSources();
  openCurrentSource();
}

// Slots below `from` are left alone, so appending neither revives finished entries nor replaces
// running ones.
void Concat::createSources(size_t from) {
  sources_.resize(list_.size());
  auto self = shared_from_this();
  for (size_t i = from; i < list_.size(); ++i) {
    const RecordingListItem& item = list_[i];
    std::shared_ptr<RecordingSource> source;
    if (item.kind == RecordingListItem::File) {
      source = std::make_shared<RecordingFileSource>(
          expandRecordingPath(item.location, 0, 0).fullPath, static_cast<uint64_t>(item.trimStart),
          static_cast<uint64_t>(item.trimEnd), threadPool_, static_cast<int32_t>(getId().id & 0xFFFFFFFF));
    } else {
      source = std::make_shared<RecordingRtspSource>(
          item.location, item.protocol, item.proxyAddress, item.proxyPort, item.channel,
          static_cast<uint64_t>(item.trimStart), static_cast<uint64_t>(item.trimEnd),
          static_cast<uint64_t>(item.startTime));
    }
    if (source) source->addSink(self, nullptr, true, true);
    sources_[i] = source;
  }
}

// Keeps entries below current_ + readAhead_ started: with current_ 2 and readAhead_ 3 that is up
// to index 4. started_ just rises, so no entry is started twice.
void Concat::startPendingSources() {
  while (started_ < current_ + readAhead_ && started_ < sources_.size()) {
    if (sources_[started_]) sources_[started_]->StartReading();
    ++started_;
  }
}

RecordingSource* Concat::currentSource() const {
  return current_ < sources_.size() ? sources_[current_].get() : nullptr;
}

// Skips entries that turn out invalid and waits on a timer for one that is not ready yet.
// StreamReady is sent once a valid entry is found; a list without one ends in a warning instead.
void Concat::openCurrentSource() {
  auto self = shared_from_this();
  for (;;) {
    if (current_ >= list_.size()) {
      reportError(EventCode::Warning, "Concat - no valid recording found", __LINE__);
      return;
    }
    RecordingSource* source = currentSource();
    if (source && !source->isReady()) {
      // The timer carries a weak reference: a waiting retry does not keep this object alive, and
      // one that fires after its end does nothing.
      openRetryTimer_ = std::make_unique<EventTimer>(
          &Concat::onOpenRetryTimer, std::make_shared<UserDataCommunicatorWeak>(weak_from_this()),
          std::chrono::microseconds(kRetryMicros), false);
      return;
    }
    if (!source || !source->isValid()) {
      advanceSource();
      continue;
    }
    sdp_ = source->getSdp();
    if (sdp_) {
      // What players know from the description; giveParameterSets() compares later entries with
      // these.
      givenSps_ = sdp_->getSps();
      givenPps_ = sdp_->getPps();
    }
    notifyListeners(EventCode::StreamReady, "", nullptr);
    return;
  }
}

void Concat::onOpenRetryTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  auto self = weak ? std::dynamic_pointer_cast<Concat>(weak->communicator.lock()) : nullptr;
  if (self) self->openCurrentSource();
}

void Concat::onRequestRetryTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  auto self = weak ? std::dynamic_pointer_cast<Concat>(weak->communicator.lock()) : nullptr;
  if (self) self->requestNext();
}

void Concat::requestNext() {
  // A source that ends inside its own requestNext (a short file) makes
  // onMessage ask for the next entry while this call is still on the stack:
  // that request is taken up by this loop, not by a nested call, so a long
  // list of short entries does not nest once per entry.
  if (requesting_) {
    requestAgain_ = true;
    return;
  }
  auto self = shared_from_this();
  // Clears the flag on every way out, exceptions included; left set, it would turn all later
  // requests into mere notes. Declared after `self`, it is destroyed while the flag still exists.
  struct Requesting {
    bool& flag;
    ~Requesting() { flag = false; }
  } requesting{requesting_};
  requesting_ = true;
  do {
    // Cleared before the call, so that a request made during requestOnce() is still seen by the
    // loop's test.
    requestAgain_ = false;
    requestOnce();
  } while (requestAgain_);
}

void Concat::requestOnce() {
  for (;;) {
    paused_ = false;
    if (current_ >= list_.size()) {
      // Repeated requests past the end send one end message; appendRecordings() re-arms it.
      if (!endSent_) {
        endSent_ = true;
        MessageAttributes attributes;
        attributes.endOfStream = true;
        attributes.binary = true;
        attributes.metadata = std::make_shared<Metadata::RecordingDownload>();
        attributes.metadata->blockNumber = -1;
        sendMessage(InterleavedMessageContainer(nullptr, attributes));
      }
      return;
    }
    RecordingSource* source = currentSource();
    // Without sdp_ the first entry is still being opened, so the request is retried by timer. An
    // empty slot counts as ready here and is skipped below.
    if (sdp_ && (!source || source->isReady())) {
      if (source && source->isValid()) {
        source->requestNext();
        return;
      }
      advanceSource();
      continue;
    }
    requestRetryTimer_ = std::make_unique<EventTimer>(
        &Concat::onRequestRetryTimer, std::make_shared<UserDataCommunicatorWeak>(weak_from_this()),
        std::chrono::microseconds(kRetryMicros), false);
    return;
  }
}

void Concat::sendMessage(const InterleavedMessageContainer& container) {
  if (!parameterSetsChecked_ && container.message && container.message->isVideoRtp()) {
    parameterSetsChecked_ = true;
    giveParameterSets(container);
  }
  sendMessageToSinks(container);
  // Looked at after delivery, so a flag raised by a sink while handling this message counts. The
  // entry's end then does not ask for the next one; the next request clears the pause.
  if (container.attributes.shared && *container.attributes.shared) paused_ = true;
}

void Concat::giveParameterSets(const InterleavedMessageContainer& firstVideo) {
  // The stream goes on under the first entry's description: an entry of
  // another encoder whose sets are only in its own description (a camera
  // that does not repeat them in the stream) would leave players decoding its
  // pictures with the first one's.
  RecordingSource* source = currentSource();
  const std::shared_ptr<Sdp> sdp = source ? source->getSdp() : nullptr;
  if (!sdp) return;
  const std::string& sps = sdp->getSps();
  const std::string& pps = sdp->getPps();
  if (sps.empty() || pps.empty() || (sps == givenSps_ && pps == givenPps_)) return;
  for (const std::string* unit : {&sps, &pps}) {
    std::shared_ptr<InterleavedMessage> packet = createH264NalPacket(*firstVideo.message, *unit);
    if (!packet) return;
    sendMessageToSinks(InterleavedMessageContainer(packet, firstVideo.attributes.deepCopy()));
  }
  // Remembers the sets last sent, not the first ones: for entries with sets A, B, A, the third
  // entry gets A again.
  givenSps_ = sps;
  givenPps_ = pps;
}

// blockCounter_, lastSegmentStart_ and lastTrimEnd_ are kept on purpose: the next entry's first
// message is compared with them.
void Concat::advanceSource() {
  if (current_ < sources_.size()) sources_[current_].reset();
  ++current_;
  parameterSetsChecked_ = false;
  firstSeen_ = 0;
  lastTimestamp_[0] = lastTimestamp_[1] = 0;
  elapsedTicks_[0] = elapsedTicks_[1] = 0;
  trimReached_ = false;
  preRoll_.reset();
  startPendingSources();
}

void Concat::appendRecordings(const RecordingList& list) {
  endSent_ = false;
  const size_t from = list_.size();
  list_.insert(list_.end(), list.begin(), list.end());
  createSources(from);
  startPendingSources();
}

void Concat::onMessage(const InterleavedMessageContainer& incoming, const std::shared_ptr<UserData>&) {
  auto self = shared_from_this();
  const auto& metadata = incoming.attributes.metadata;
  if (!metadata) {
    reportError(EventCode::Error, "Concat - message metadata not found. Invalid recording source implementation?",
                __LINE__);
    return;
  }
  if (incoming.attributes.endOfStream) {
    if (metadata->batchEnd) {
      sendMessage(incoming);
      return;
    }
    // Must come before advanceSource(), which empties the pre-roll: an entry that ends before its
    // trim start still gives what was kept.
    flushPreroll();
    advanceSource();
    if (!paused_) requestNext();
    return;
  }
  if (!incoming.message || !sdp_ || current_ >= list_.size()) return;
  const InterleavedMessage& message = *incoming.message;
  const uint32_t mediaType = message.getMediaType();
  if (message.isRtcp() ||
      (mediaType != InterleavedMessage::MediaVideo && mediaType != InterleavedMessage::MediaAudio) ||
      !sdp_->hasChannel(static_cast<int>(mediaType)))
    return;
  const int track = message.getChannelIndex();
  const RecordingListItem& item = list_[current_];

  if (firstSeen_ == 0) {
    // An entry stays in the block when it names the previous segment as its predecessor and
    // nothing is cut at the joint. After a segment started at 1000 with trimEnd 0,
    // previousSegmentStart 1000 with trimStart 0 continues; any other trimStart opens a new block.
    const bool continues = metadata->previousSegmentStart != 0 &&
                           metadata->previousSegmentStart == lastSegmentStart_ && item.trimStart == 0 &&
                           lastTrimEnd_ == 0;
    if (!continues) ++blockCounter_;
    firstSeen_ = 1;
    lastSegmentStart_ = metadata->segmentStart;
    lastTrimEnd_ = item.trimEnd;
  }

  // The unsigned 32-bit difference survives a timestamp wrap: from 0xFFFFFF00 to 0x00000100 adds
  // 512 ticks. 0 means no message yet.
  if (lastTimestamp_[track] != 0)
    elapsedTicks_[track] += static_cast<uint32_t>(message.getTimestamp() - lastTimestamp_[track]);
  lastTimestamp_[track] = message.getTimestamp();
  const uint32_t rate = sdp_->getSampleInfo(static_cast<int>(mediaType)).first;
  const uint64_t elapsed = rate == 0 ? 0 : elapsedTicks_[track] * 1000000ull / rate;

  RecordingSource* source = currentSource();
  const uint64_t skip = source ? source->trimStartOffset() : 0;
  InterleavedMessageContainer outgoing(incoming.message, incoming.attributes);
  // The source begins `skip` before the trim start. With trimStart 10000000 and skip 4000000, a
  // message 4000000 us in is dated segmentStart + 10000000.
  outgoing.attributes.time = static_cast<uint64_t>(item.trimStart) + metadata->segmentStart + elapsed - skip;
  metadata->blockNumber = static_cast<int32_t>(blockCounter_);

  if (skip != 0 && !trimReached_) {
    const bool hasVideo = sdp_->hasChannel(1);
    bool reached = false;
    if (message.isVideoRtp()) {
      // Pictures ahead of the first key frame cannot be decoded, so the pre-roll begins with one.
      if (!preRoll_.isStarted() && !message.isKeyframe()) return;
      reached = elapsed > skip;
    } else if (message.isAudioRtp()) {
      if (!preRoll_.isStarted() && hasVideo) return;
      if (elapsed > skip) {
        if (hasVideo) return;  // audio waits for the video to reach the trim start
        reached = true;
      } else if (!hasVideo || preRollMode_ != 1) {
        return;
      }
    } else {
      reached = true;
    }
    if (!reached) {
      // Kept (deep copy) until the trim start is reached: the video from the
      // key frame before it.
      preRoll_.add(std::make_shared<InterleavedMessageContainer>(outgoing));
      return;
    }
    if (message.isKeyframe()) preRoll_.reset();  // decoding starts here: the pre-roll is not needed
    trimReached_ = true;
  }

  const uint64_t end = source ? source->trimEndOffset() : 0;
  // 0 means no trim end. Later media is dropped here, but the entry goes on until its source
  // reports the end.
  if (end != 0 && elapsed > end) return;
  flushPreroll();
  sendMessage(outgoing);
}

void Concat::flushPreroll() {
  if (!preRoll_.isStarted()) return;
  const auto messages = preRoll_.getMessages();
  // Emptied before sending, so that a call coming back from a sink finds nothing to send twice.
  preRoll_.reset();
  std::shared_ptr<InterleavedMessageContainer> last;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)->message && (*it)->message->isVideoRtp()) {
      last = *it;
      break;
    }
  }
  bool folding = true;
  for (const auto& container : messages) {
    const InterleavedMessage* message = container->message.get();
    // Folding stops at the first packet of the last kept picture; the signed difference holds
    // across a wrap.
    if (last && message && message->isVideoRtp() &&
        static_cast<int32_t>(message->getTimestamp() - last->message->getTimestamp()) >= 0)
      folding = false;
    if (folding && last) {
      if (container->attributes.metadata) container->attributes.metadata->preRoll = 1;
      // Mode 0 moves the earlier messages onto the last picture's instant: pictures at 0, 3000,
      // 6000 and 9000 go out as 9000 four times, the first three marked as pre-roll. Other modes
      // keep the times and just mark.
      if (preRollMode_ == 0 && container != last && message) {
        container->message->setTimestamp(last->message->getTimestamp());
        container->attributes.time = last->attributes.time;
      }
    }
    sendMessage(*container);
  }
}
