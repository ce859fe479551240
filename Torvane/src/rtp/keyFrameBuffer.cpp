#include "rtp/keyFrameBuffer.h"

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
    int64_t shift = 0;
    if (clockRates[i] != 0) {
      const int64_t ticks =
          static_cast<int64_t>(firstTimestamp[i]) - static_cast<int64_t>(old.getTimestamp());
      shift = ticks * 1000000 / static_cast<int64_t>(clockRates[i]);  // rounds toward zero
    }
    const uint64_t time = old.getNtpTime() + static_cast<uint64_t>(shift);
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
  buffer.add(std::make_shared<InterleavedMessageContainer>(container));
  sendMessageToSinks(container);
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
  // The replay ends at the last buffered picture: packets without one (the
  // parameter sets of a frame still arriving) may carry a later timestamp.
  const InterleavedMessage* lastPicture = nullptr;
  for (auto it = list.rbegin(); it != list.rend() && !lastPicture; ++it) {
    const InterleavedMessage* m = (*it)->message.get();
    if (m && m->isVideoRtp() && m->setsFrameTimestamp()) lastPicture = m;
  }
  if (!lastPicture) return;
  uint32_t timestamp = lastPicture->getTimestamp() - buffer.getFrameCount(0);
  const std::shared_ptr<UserData> noUserData;
  for (const auto& container : list) {
    if (!container->message) continue;
    // Reports keep their own clock mapping (their bytes 4-7 are no RTP timestamp).
    if (!container->message->isRtcp()) {
      if (container->message->isFrameStart()) ++timestamp;
      container->message->setTimestamp(timestamp);
    }
    target->onMessage(*container, noUserData);
  }
}
