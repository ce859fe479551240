/*
 * Renumbers and restamps recorded packets as new RTP streams and hands them to the owner's sinks,
 * at once or paced by the wall clock. In paced mode add() gives each packet a release time and
 * queues it by track; a repeating timer calls onTick(), which sends what is due, then either
 * finishes with the end marker or asks for more. The first packet of a track fixes the pair of
 * media time and wall time that later release times are counted from. Timers and sinks can call
 * back in, so state is updated before each outgoing call.
 */
#include "recording/outputStream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "communication/communicatorBase.h"
#include "communication/userData.h"
#include "utils/eventTimer.h"

namespace {

// The timers' payload: the stream while it lives (it clears the pointer when it goes).
class UserDataOutputStream : public UserData {
 public:
  explicit UserDataOutputStream(OutputStream* stream) : stream(stream) {}
  OutputStream* stream;
};

}  // namespace

OutputStream::OutputStream(std::weak_ptr<CommunicatorBase> owner, Settings settings, uint32_t videoClockRate,
                           uint32_t audioClockRate, uint8_t videoChannel, uint8_t audioChannel)
    : owner_(std::move(owner)),
      settings_(settings),
      videoChannel_(videoChannel),
      audioChannel_(audioChannel),
      self_(std::make_shared<UserDataOutputStream>(this)) {
  // A pace of 0 or below would divide by zero or run backwards: normal pace.
  if (!(settings_.realtimeSpeed > 0)) settings_.realtimeSpeed = 1.0;
  tracks_[0].clockRate = videoClockRate;
  tracks_[0].channel = videoChannel;
  tracks_[1].clockRate = audioClockRate;
  tracks_[1].channel = audioChannel;
  // Each track starts at a random sequence number from 0 to 4999 and with a random SSRC.
  for (Track& track : tracks_) {
    track.sequence = static_cast<uint16_t>(rand() % 5000);
    track.ssrc = static_cast<uint32_t>(rand());
  }
}

OutputStream::~OutputStream() {
  // The payload is shared with the timers, so it can outlive this object; with the pointer
  // cleared, a late onTimer() call does nothing.
  static_cast<UserDataOutputStream&>(*self_).stream = nullptr;
  ticker_.reset();
  firstTick_.reset();
}

float OutputStream::duration(int track) const {
  const Track& t = tracks_[track & 1];
  if (t.clockRate == 0) return 0;
  // Only the distance between the first and last timestamps counts. For audio the last packet's
  // own length is added: two AAC frames are 2048 ticks, about 0.043 s at 48000 Hz.
  uint64_t difference = t.lastTimestamp - t.firstTimestamp;
  if ((track & 1) == 1) difference += t.audioFrames * 1024;
  return static_cast<float>(difference) / static_cast<float>(t.clockRate);
}

int64_t OutputStream::queuedUntil() const {
  int64_t until = INT64_MAX;
  for (const Track& track : tracks_) {
    if (track.clockRate == 0) continue;
    // One present track with nothing queued makes the whole answer 0, since playback is covered
    // only as far as the shortest queue.
    if (track.queue.empty()) return 0;
    until = std::min(until, track.queue.back().releaseTime);
  }
  return until == INT64_MAX ? 0 : until;
}

int64_t OutputStream::queuedAhead() const {
  int64_t ahead = 0;
  for (const Track& track : tracks_)
    if (!track.queue.empty()) ahead = std::max(ahead, track.queue.back().releaseTime);
  return ahead;
}

void OutputStream::send(const InterleavedMessageContainer& container) {
  if (auto owner = owner_.lock()) owner->sendMessageToSinks(container);
}

void OutputStream::sendSenderReport(const Track& track, const InterleavedMessageContainer& packet) {
  // The report ties the packet's wall-clock time to its new RTP timestamp, and goes out on the
  // channel after the track's own, so channel 0 reports on 1.
  MessageAttributes attributes;
  attributes.binary = true;
  InterleavedMessageContainer report(
      createRtcpSenderReport(static_cast<uint8_t>(track.channel + 1), track.ssrc, packet.attributes.time,
                             packet.message->getTimestamp(), videoChannel_, audioChannel_),
      attributes);
  send(report);
}

void OutputStream::add(const InterleavedMessageContainer& container, uint64_t timestamp) {
  // Deep copy: the caller's buffer (a file's read buffer) may be reused at once.
  InterleavedMessageContainer out(container);
  if (out.message) {
    const uint32_t type = out.message->getMediaType();
    if (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) return;
    Track& track = tracks_[out.message->getChannelIndex()];
    out.message->setSequenceNumber(track.sequence++);
    out.message->setSsrc(track.ssrc);
    out.message->setTimestamp(static_cast<uint32_t>(timestamp));
    out.message->setChannel(track.channel);
    track.lastFrameEnded = out.message->isFrameEnd() ? 1 : 0;
    if (out.message->isFrameEnd()) ++track.frameCount;
    track.audioFrames = out.message->isAudioRtp() ? out.message->getAudioFrames().size() : 0;
    // The report is sent directly, even in realtime mode, so it precedes the packet it describes.
    if (track.startWallTime == 0 || track.firstTimestamp == 0) {
      track.startWallTime = nowMicros();
      track.firstTimestamp = timestamp;
      sendSenderReport(track, out);
    }
    track.lastTimestamp = timestamp;
  }
  if (!settings_.realtime) {
    send(out);
    return;
  }
  // Any arrival, the end marker included, allows onTick() to ask for a refill again.
  refillRequested_ = false;
  if (!out.message) {
    pendingEnd_ = std::make_shared<StreamMsg>(StreamMsg{0, out});
    return;
  }
  Track& track = tracks_[out.message->getChannelIndex()];
  if (track.clockRate == 0) return;
  // Signed: a picture sent ahead of its presentation (B-frames) may be
  // followed by one presented earlier, even before the track's first.
  const int64_t mediaMicros = static_cast<int64_t>(timestamp - track.firstTimestamp) * 1000000 /
                              static_cast<int64_t>(track.clockRate);
  // At 90000 Hz and speed 2, a packet 45000 ticks after the first has 500000 microseconds of media
  // time and is released 250000 after the start.
  const int64_t release =
      track.startWallTime + static_cast<int64_t>(static_cast<double>(mediaMicros) / settings_.realtimeSpeed);
  if (out.attributes.shared) *out.attributes.shared = true;  // the producers pause after this batch
  track.queue.push_back({release, out});
  if (!ticker_) startTicker();
}

void OutputStream::startTicker() {
  const uint32_t audioRate = tracks_[1].clockRate;
  // One tick per 1024-sample audio frame: 48000 Hz gives 46 ticks a second. Rates below 31 * 1024
  // would tick too slowly for video, so 30 is used, as it is without audio.
  const uint32_t rate = audioRate >= 31744 ? audioRate / 1024 : 30;
  ticker_ = std::make_unique<EventTimer>(&OutputStream::onTimer, self_,
                                         std::chrono::microseconds(1000000 / rate), true);
  // Releases the first packet without waiting a full ticker period.
  firstTick_ = std::make_unique<EventTimer>(&OutputStream::onTimer, self_, std::chrono::microseconds(0), false);
}

void OutputStream::onTimer(const std::shared_ptr<UserData>& userData) {
  auto* payload = static_cast<UserDataOutputStream*>(userData.get());
  if (payload && payload->stream) payload->stream->onTick();
}

void OutputStream::onTick() {
  auto owner = owner_.lock();
  if (!owner) return;
  const int64_t now = nowMicros();
  for (Track& track : tracks_) {
    // Packets leave in the order they were added: one that is already due still waits behind a
    // front packet that is not.
    while (!track.queue.empty() && track.queue.front().releaseTime <= now) {
      // Taken off first: a sink may add to the queue while it handles the packet.
      StreamMsg next = std::move(track.queue.front());
      track.queue.pop_front();
      send(next.container);
    }
  }
  if (pendingEnd_) {
    if (tracks_[0].queue.empty() && tracks_[1].queue.empty()) {
      // Moved out before sending, so the marker is gone from the member while the sinks run and is
      // sent once.
      auto end = std::move(pendingEnd_);
      send(end->container);
    }
    return;
  }
  if (refillRequested_ || !mayReadAhead(now)) return;
  for (const Track& track : tracks_) {
    if (track.clockRate != 0 && track.queue.empty()) {
      // Set before the callback, because refill_ may call add() directly, which clears it; setting
      // it afterwards would block later refills.
      refillRequested_ = true;
      if (refill_) refill_();
      return;
    }
  }
}
