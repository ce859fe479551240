#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "rtp/interleavedMessage.h"

// The pacing of live video towards one client, shared by the RTSP and the
// WebSocket outputs. Video goes out while less than one second of its media
// time has gone out since the client's output last drained; later video waits
// in a queue until the next drain. When more than two seconds have piled up,
// the queue is thrown away at the next key frame and the client resumes from
// it; past the queue's bound everything waits for a key frame. Audio and
// RTCP are never paced here.
//
// Media time is measured by arrival: the furthest video timestamp since the
// drain, taken as a signed step from the first one. H.264 with B-frames sends
// a picture before the pictures it is presented after, so a timestamp below
// the one before is not a wrap but the next picture, and neither sends it
// ahead of held video nor makes the lag jump.
class VideoPacer {
 public:
  enum Verdict {
    Send,     // send it now
    Held,     // keep a private copy with hold(); it goes out at the next drain
    Dropped,  // the client is too far behind: this packet is not sent
    Stalled,  // nothing drained for longer than stallSeconds of media
  };
  // Bound of the held video (the transport's own bound is above it).
  static constexpr size_t kMaxQueueBytes = 2 * 1024 * 1024;
  static constexpr size_t kMaxQueuePackets = 4096;
  // Bound of the video held by all pacers together: past it a pacer that
  // would hold more drops its queue as at its own bound.
  static size_t& totalQueueBudget();  // bytes, 32 MiB unless tests change it
  static size_t totalQueuedBytes();

  VideoPacer() = default;
  ~VideoPacer();
  VideoPacer(const VideoPacer&) = delete;
  VideoPacer& operator=(const VideoPacer&) = delete;

  // One video RTP packet. paced: the stream plays in real time (a live stream
  // or a switcher); a recording paces itself by its producer and is never
  // held here. clockRate: the video clock of the session (Hz).
  Verdict admit(const InterleavedMessage& packet, bool paced, uint32_t clockRate,
                const std::string& streamName);
  // After Held.
  void hold(std::shared_ptr<InterleavedMessageContainer> copy);
  // The client's output drained: the measure starts again. The held video,
  // oldest first; the queue is left empty.
  std::deque<std::shared_ptr<InterleavedMessageContainer>> release();
  void drop();
  // What was sent broke the current picture: video waits for a key frame.
  void skipToKeyframe();

  // Media seconds without a drain after which admit says Stalled; 0 never.
  double stallSeconds = 0;

  double lag() const { return lagSeconds; }
  size_t queued() const { return queue.size(); }
  size_t queuedBytes() const { return queueBytes; }
  bool isSkipping() const { return skipping; }
  uint64_t droppedPackets() const { return dropped; }

 private:
  bool hasBase = false;
  uint32_t baseTimestamp = 0;  // the first video since the last drain
  double lagSeconds = 0;       // the furthest video media time from it
  std::deque<std::shared_ptr<InterleavedMessageContainer>> queue;
  size_t queueBytes = 0;
  bool skipping = false;
  uint64_t dropped = 0;
};
