/*
 * Feeds the packets of an RTSP stream to a recording reader as if they came from a stored
 * recording. StartReading builds a transport and client chain that reports back to this object,
 * which is both their listener and the client's sink. The stream-ready event supplies the SDP and
 * marks the source ready; media is asked for only by the first requestNext. Packets then pass
 * through onMessage until an end or failure event closes the item with a single end marker.
 */
#include "recording/recordingRtspSource.h"

#include "communication/eventCode.h"
#include "http/sourceTransport.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspClient.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "utils/serverLogger.h"

RecordingRtspSource::RecordingRtspSource(std::string url, std::string protocol, std::string proxyAddress,
                                         int32_t proxyPort, std::string channel, uint64_t trimStart,
                                         uint64_t trimEnd, uint64_t startTime)
    : RecordingSource(trimStart, trimEnd),
      url_(std::move(url)),
      protocol_(std::move(protocol)),
      proxyAddress_(std::move(proxyAddress)),
      proxyPort_(proxyPort),
      channel_(std::move(channel)),
      baseTime_(startTime) {}

RecordingRtspSource::~RecordingRtspSource() = default;

void RecordingRtspSource::StartReading() {
  // Throws std::bad_weak_ptr when the source is not shared-owned.
  auto self = std::static_pointer_cast<RecordingRtspSource>(shared_from_this());
  const SourceAddress source =
      sourceAddress(url_, protocol_, proxyAddress_, static_cast<uint32_t>(proxyPort_));
  sessionInfo_ = std::make_shared<RtspSessionInfo>();
  transport_ = makeTransport(source, protocol_);
  // Old recordings carry sender-report times far from our clock: take them as they are.
  client_ = std::make_shared<RtspClient>(url_, trimStart_, trimEnd_, source.url.auth.user,
                                         source.url.auth.password, channel_, 0, sessionInfo_);
  // Listeners and sink are attached before start, so no event or packet can precede them.
  transport_->addListener(self);
  client_->addListener(self);
  linkChain(transport_, client_);
  client_->addSink(self, nullptr, true, true);
  client_->start();
}

void RecordingRtspSource::requestNext() {
  // A call before StartReading is dropped without setting playRequested_, so a later one can still
  // start play.
  if (playRequested_ || !client_) return;
  playRequested_ = true;
  client_->play();
}

// How far the trim start lies past the point where the server began: trim start 500 with play
// range 300 gives 200, and a range starting at 500 or later gives 0.
uint64_t RecordingRtspSource::trimStartOffset() {
  if (!client_) return 0;
  const uint64_t start = client_->getPlayRange();
  return start < trimStart_ ? trimStart_ - start : 0;
}

uint64_t RecordingRtspSource::trimEndOffset() {
  if (trimEnd_ == 0) return 0;
  const uint64_t start = client_ ? client_->getPlayRange() : 0;
  // A server that starts at or after the requested end ends the item at once (0 would mean no end).
  return trimEnd_ > start ? trimEnd_ - start : 1;
}

void RecordingRtspSource::onMessage(const InterleavedMessageContainer& container,
                                    const std::shared_ptr<UserData>&) {
  if (endSent_) return;
  const InterleavedMessage* message = container.message.get();
  // Dropped before the base time is taken, so an RTCP packet never sets it.
  if (message && message->isRtcp()) return;
  // A start time of 0 means unknown: the first packet's time then stands for the whole item.
  if (baseTime_ == 0) baseTime_ = container.attributes.time;
  MessageAttributes attributes = container.attributes;
  attributes.metadata = std::make_shared<Metadata::RecordingDownload>();
  attributes.metadata->blockNumber = -1;
  attributes.metadata->segmentStart = baseTime_;
  sendMessageToSinks(InterleavedMessageContainer(container.message, attributes));
}

void RecordingRtspSource::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                  const std::shared_ptr<EventMetadata>&) {
  auto self = weak_from_this().lock();
  switch (event) {
    case EventCode::StreamReady: {
      Sdp* sdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
      if (sdp) sdp_ = std::make_shared<Sdp>(sdp->getText());
      available_ = true;
      setReady();
      return;
    }
    case EventCode::Warning:
    case EventCode::Error:
    case EventCode::StreamEnded:
      TV_LOG_DEBUG("RecordingRtspSource - " + text);
      available_ = false;
      setReady();
      // Transport and client both report here, so endSent_ keeps a second event from ending the
      // item twice. It is set before sendEnd so that a nested call already sees it. Without a play
      // request no end marker goes out, just readiness with available_ false.
      if (playRequested_ && !endSent_) {
        endSent_ = true;
        sendEnd(0, 0, 0);
      }
      return;
    default:
      return;
  }
}
