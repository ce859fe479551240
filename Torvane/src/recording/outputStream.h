#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "rtp/interleavedMessage.h"

class CommunicatorBase;
class EventTimer;
class UserData;

// The last stage of a recording playback: each packet becomes a packet of a
// new RTP stream (own sequence numbers, SSRC, channel; the RTP timestamp is
// the low 32 bits of the 64-bit output timestamp, so it wraps as RTP wants),
// each track is announced by an RTCP sender report, and the packets go to the
// owner's sinks at once or, in realtime mode, each at the wall-clock moment
// its timestamp gives. In realtime mode it asks for more (refill callback)
// when a track runs dry and holds the end marker back until all before it
// went out. Not a media node: it sends through its owner. Loop thread only.
class OutputStream {
 public:
  struct Settings {
    bool realtime = false;
    double realtimeSpeed = 1.0;  // divisor of the pacing; 0 or below counts as 1.0
  };
  struct StreamMsg {
    int64_t releaseTime = 0;  // microseconds since 1970
    InterleavedMessageContainer container;
  };

  OutputStream(std::weak_ptr<CommunicatorBase> owner, Settings settings, uint32_t videoClockRate,
               uint32_t audioClockRate, uint8_t videoChannel, uint8_t audioChannel);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void setRefillCallback(std::function<void()> callback) { refill_ = std::move(callback); }
  // One packet with its output timestamp (in its track's clock), or the end marker.
  void add(const InterleavedMessageContainer& container, uint64_t timestamp);

  // Per track (0 video, 1 audio).
  uint64_t firstTimestamp(int track) const { return tracks_[track & 1].firstTimestamp; }
  uint64_t lastTimestamp(int track) const { return tracks_[track & 1].lastTimestamp; }
  uint32_t lastFrameEnded(int track) const { return tracks_[track & 1].lastFrameEnded; }
  uint64_t frameCount(int track) const { return tracks_[track & 1].frameCount; }
  uint32_t ssrc(int track) const { return tracks_[track & 1].ssrc; }
  const std::deque<StreamMsg>& queue(int track) const { return tracks_[track & 1].queue; }
  // Seconds of media handed in so far; audio counts its last packet's frames.
  float duration(int track) const;
  // Realtime mode: the wall-clock time (microseconds since 1970) up to which
  // every present track has packets queued; 0 when one has none.
  int64_t queuedUntil() const;
  // Realtime mode: the wall-clock time up to which the track queued furthest
  // ahead reaches; 0 when every queue is empty.
  int64_t queuedAhead() const;
  // Realtime mode: whether reading more would still keep the queues within
  // kMaxLeadMicros of `now`. A track that the description announces but that
  // carries no packets (for a while, or at all) stays empty however much is
  // read, so it must not keep the reading going.
  bool mayReadAhead(int64_t now) const { return queuedAhead() < now + kMaxLeadMicros; }

  // How far ahead of the wall clock (microseconds) the queues may reach.
  // Well above the skew between a recording's audio and video, so a track
  // that lags still gets its packets in time.
  static constexpr int64_t kMaxLeadMicros = 3000000;

  // Releases what is due; public for the timer and for tests.
  void onTick();

 private:
  struct Track {
    uint32_t clockRate = 0;  // 0: absent
    uint8_t channel = 0;
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
    int64_t startWallTime = 0;
    uint64_t firstTimestamp = 0;
    uint64_t lastTimestamp = 0;
    uint32_t lastFrameEnded = 1;
    uint64_t frameCount = 0;
    uint64_t audioFrames = 0;
    std::deque<StreamMsg> queue;
  };

  void send(const InterleavedMessageContainer& container);
  void sendSenderReport(const Track& track, const InterleavedMessageContainer& packet);
  void startTicker();
  static void onTimer(const std::shared_ptr<UserData>& userData);

  std::weak_ptr<CommunicatorBase> owner_;
  Settings settings_;
  std::function<void()> refill_;
  Track tracks_[2];
  uint8_t videoChannel_ = 0;
  uint8_t audioChannel_ = 2;
  std::unique_ptr<EventTimer> ticker_;
  std::unique_ptr<EventTimer> firstTick_;
  bool refillRequested_ = false;
  std::shared_ptr<StreamMsg> pendingEnd_;
  // The timers reach this object through a payload that dies with it.
  std::shared_ptr<UserData> self_;
};
