#pragma once

#include <cstdint>

// The RTP clock ticks of one track since its first packet, as a client's
// output counts them: a 32-bit wrap runs on. Video sent in decode order
// (B-frames) carries a picture presented before the one sent last; such a
// packet is counted at its own, earlier tick and the count stays at the
// latest. A step back beyond the reorder window is the source's clock
// stepping (a seek, an encoder restart): the count goes on from where it was.
class TrackTicks {
 public:
  // The ticks of this packet. reorderWindow: how far (ticks) a packet may lie
  // behind the latest and still be a reordered picture; 0 for audio.
  uint64_t count(uint32_t timestamp, uint32_t reorderWindow) {
    if (!started_) {
      started_ = true;
      latest_ = timestamp;
      return ticks_;
    }
    const uint32_t ahead = timestamp - latest_;
    if (static_cast<int32_t>(ahead) >= 0) {
      ticks_ += ahead;
      latest_ = timestamp;
      return ticks_;
    }
    const uint32_t back = latest_ - timestamp;
    if (back <= reorderWindow && back <= ticks_) return ticks_ - back;
    latest_ = timestamp;
    return ticks_;
  }
  bool started() const { return started_; }
  // The timestamp the count stands at: the furthest one, or the one after a step.
  uint32_t latest() const { return latest_; }
  uint64_t ticks() const { return ticks_; }

 private:
  bool started_ = false;
  uint32_t latest_ = 0;
  uint64_t ticks_ = 0;
};
