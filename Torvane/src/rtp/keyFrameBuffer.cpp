#include "rtp/keyFrameBuffer.h"

#include <algorithm>
#include <string>

#include "utils/serverLogger.h"

KeyframeBuffer::KeyframeBuffer(bool waitForKeyframe) : KeyframeBuffer(waitForKeyframe, Limits{}) {}

KeyframeBuffer::KeyframeBuffer(bool waitForKeyframe, Limits limits)
    : started(!waitForKeyframe), limits(limits) {}

void KeyframeBuffer::add(const ContainerPtr& container) {
  if (!container || !container->message) return;
  const InterleavedMessage& message = *container->message;
  if (message.isKeyframe()) {
    started = true;
    overflowed = false;
    clear();
  }
  if (started && message.isRtp()) {
    const int i = message.getChannelIndex();
    messages.push_back(container);
    bytes += message.getSize();
    lastTimestamp[i] = message.getTimestamp();
    if (firstTimestamp[i] == 0) firstTimestamp[i] = message.getTimestamp();
    if (message.isFrameStart()) ++frameStartCount[i];
    if (message.isFrameEnd()) ++frameEndCount[i];
    if (frameStartCount[i] > limits.maxFrames || bytes > limits.maxBytes) overflow();
  }
  if (message.isRtcp()) senderReport[message.getChannelIndex()] = container;
}

void KeyframeBuffer::overflow() {
  const std::string text = "KeyframeBuffer - more than " +
                           (bytes > limits.maxBytes ? std::to_string(limits.maxBytes) + " bytes"
                                                    : std::to_string(limits.maxFrames) + " frames") +
                           " since the last key frame, buffer dropped until the next key frame";
  if (!overflowLogged) {
    TV_LOG_WARN(text);
    overflowLogged = true;
  } else {
    TV_LOG_DEBUG(text);
  }
  clear();
  started = false;
  overflowed = true;
}

std::vector<KeyframeBuffer::ContainerPtr> KeyframeBuffer::getMessages() const {
  std::vector<ContainerPtr> list;
  list.reserve(messages.size() + 2);
  if (senderReport[0]) list.push_back(senderReport[0]);
  if (senderReport[1]) list.push_back(senderReport[1]);
  list.insert(list.end(), messages.begin(), messages.end());
  return list;
}

std::vector<KeyframeBuffer::ContainerPtr> KeyframeBuffer::getSenderReports() const {
  std::vector<ContainerPtr> list;
  for (const ContainerPtr& report : senderReport)
    if (report) list.push_back(report);
  return list;
}

void KeyframeBuffer::clear() {
  for (int i = 0; i < 2; ++i) {
    frameStartCount[i] = 0;
    frameEndCount[i] = 0;
    firstTimestamp[i] = lastTimestamp[i];
  }
  messages.clear();
  bytes = 0;
}

void KeyframeBuffer::reset() {
  started = false;
  overflowed = false;
  clear();
  senderReport[0].reset();
  senderReport[1].reset();
  firstTimestamp[0] = 0;
  firstTimestamp[1] = 0;
}

namespace {
// RTCP analysis leaves the message's SSRC at 0; the rebuilt report must carry
// the sender's own SSRC (first packet of the compound, frame bytes 8-11) or a
// client cannot tie it to the RTP stream it describes.
uint32_t reportSsrc(const InterleavedMessage& report) {
  if (report.getSsrc() != 0 || report.getSize() < 12) return report.getSsrc();
  const uint8_t* d = report.getData();
  return (uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11];
}
}  // namespace

void KeyframeBuffer::rebaseSenderReports(uint8_t videoChannel, uint8_t audioChannel,
                                         uint32_t videoClockRate, uint32_t audioClockRate) {
  const uint32_t clockRates[2] = {videoClockRate, audioClockRate};
  for (int i = 0; i < 2; ++i) {
    const ContainerPtr& report = senderReport[i];
    if (!report || !report->message) continue;
    const InterleavedMessage& old = *report->message;
    // Across a wrap of the timestamps (every 13 hours at 90 kHz) a report
    // just before it lies a little before a first timestamp just after it.
    const uint64_t time =
        clockRates[i] == 0
            ? old.getNtpTime()
            : static_cast<uint64_t>(senderReportTime(old.getNtpTime(), old.getTimestamp(), firstTimestamp[i],
                                                     clockRates[i]));
    report->message = createRtcpSenderReport(old.getChannel(), reportSsrc(old), time,
                                             firstTimestamp[i], videoChannel, audioChannel);
  }
}

RtpBuffer::RtpBuffer() : RtpBuffer(KeyframeBuffer::Limits{}) {}

RtpBuffer::RtpBuffer(KeyframeBuffer::Limits limits)
    : CommunicatorBase(CommunicatorKind::RtpBuffer), buffer(true, limits) {}

RtpBuffer::~RtpBuffer() = default;

void RtpBuffer::onMessage(const InterleavedMessageContainer& container,
                          const std::shared_ptr<UserData>&) {
  const InterleavedMessage* message = container.message.get();
  if (!message || !message->isVideoRtp()) {
    // A player joining between two sender reports needs the last one at once
    // to place the media on the clock.
    if (message && message->isRtcp() && !message->isRtcpBye())
      buffer.add(std::make_shared<InterleavedMessageContainer>(container));
    sendMessageToSinks(container);
    return;
  }
  const bool keyframe = message->isKeyframe();
  if (!buffer.isStarted() && !keyframe) {
    // Before the first key frame nothing is usable downstream; after an
    // overflow the live sinks are already decoding and keep getting video.
    if (buffer.isOverflowed()) sendMessageToSinks(container);
    return;
  }
  if (message->setsFrameTimestamp() && message->isFrameStart()) notePicture(*message);
  buffer.add(std::make_shared<InterleavedMessageContainer>(container));
  sendMessageToSinks(container);
}

void RtpBuffer::notePicture(const InterleavedMessage& message) {
  // The reorder depth: the most pictures sent before one that are presented
  // after it (B-frames). Timestamps are compared as signed steps: they wrap.
  const uint32_t timestamp = message.getTimestamp();
  if (message.isKeyframe()) {
    // Reordering is measured within the group: the pictures before the key
    // frame are forgotten, so a step of the source's clock counts only within
    // its own group, but the key frame stays among the recent ones: the B
    // pictures of an open group, sent after it and shown before it, count.
    previousGroupDepth = reorderDepth;
    reorderDepth = 0;
    recentPictures.clear();
  }
  size_t presentedLater = 0;
  for (uint32_t earlier : recentPictures)
    if (static_cast<int32_t>(earlier - timestamp) > 0) ++presentedLater;
  reorderDepth = std::max(reorderDepth, presentedLater);
  recentPictures.push_back(timestamp);
  if (recentPictures.size() > kMaxReorderDepth) recentPictures.pop_front();
}

std::map<uint32_t, uint32_t> RtpBuffer::squeezedTimes(
    const std::vector<KeyframeBuffer::ContainerPtr>& list) const {
  // The buffered pictures in presentation order (relative to the first one:
  // the timestamps may wrap within the group).
  std::vector<uint32_t> pictures;
  for (const auto& container : list) {
    const InterleavedMessage* m = container->message.get();
    if (m && m->isVideoRtp() && m->setsFrameTimestamp() && m->isFrameStart()) pictures.push_back(m->getTimestamp());
  }
  std::map<uint32_t, uint32_t> times;
  if (pictures.empty()) return times;
  const uint32_t origin = pictures.front();
  const auto before = [origin](uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - origin) < static_cast<int32_t>(b - origin);
  };
  std::sort(pictures.begin(), pictures.end(), before);
  pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
  // A decoder holding back as many pictures as the stream reorders has shown
  // all but the latest `depth` of them: every picture still to come is
  // presented after the last one shown. Those shown are squeezed into
  // steps ending at the last one's own time, keeping their order; the held
  // ones keep their times, as do the live pictures after them.
  const size_t depth = getReorderDepth();
  if (pictures.size() <= depth) return times;
  const size_t shown = pictures.size() - depth;
  const uint32_t last = pictures[shown - 1];
  const uint32_t step = depth > 0 ? kReorderedSqueezeStep : 1;
  for (size_t i = 0; i < shown; ++i) times[pictures[i]] = last - step * static_cast<uint32_t>(shown - 1 - i);
  return times;
}

void RtpBuffer::addSink(const std::shared_ptr<CommunicatorBase>& sink,
                        std::shared_ptr<UserData> userData, bool dataEnabled,
                        bool messagesEnabled) {
  CommunicatorBase::addSink(sink, std::move(userData), dataEnabled, messagesEnabled);
  if (!sink || !buffer.isStarted()) return;
  const std::vector<KeyframeBuffer::ContainerPtr> list = buffer.getMessages();
  if (list.empty() || !list.back()->message) return;
  // The sink may release this node (or itself) while it is being fed.
  std::shared_ptr<CommunicatorBase> self = weak_from_this().lock();
  std::shared_ptr<CommunicatorBase> target = sink;
  // Squeezed by presentation time, not by decode order: with B-frames the
  // pictures are sent in another order than they are shown, and a player
  // derives the decode order from the presentation times it is given.
  const std::map<uint32_t, uint32_t> times = squeezedTimes(list);
  if (buffer.getFrameCount(0) == 0) return;
  const std::shared_ptr<UserData> noUserData;
  for (const auto& container : list) {
    InterleavedMessage* message = container->message.get();
    if (!message) continue;
    // Reports keep their own clock mapping (their bytes 4-7 are no RTP
    // timestamp). Packets of a picture not squeezed (held back, or not yet
    // complete: parameter sets ahead of it) keep their times.
    if (!message->isRtcp()) {
      const auto it = times.find(message->getTimestamp());
      if (it != times.end() && it->second != it->first) {
        // The wall time moves with the timestamp, so that outputs placing
        // tracks by it (fragmented MP4) see the picture where it is shown.
        const int64_t shift = static_cast<int32_t>(it->second - it->first);
        if (container->attributes.time != 0)
          container->attributes.time =
              static_cast<uint64_t>(static_cast<int64_t>(container->attributes.time) +
                                    shift * 1000000 / kVideoClockRate);
        message->setTimestamp(it->second);
      }
    }
    target->onMessage(*container, noUserData);
  }
}
