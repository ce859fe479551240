#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "rtp/interleavedMessage.h"

// Cuts the AAC access units out of the RTP packets of one stream and gives
// each its duration. Works one packet late: a packet's duration is the step to
// the next packet's timestamp, shared by its units.
class AACStream {
 public:
  struct StreamMsg {
    std::shared_ptr<uint8_t[]> data;
    uint32_t size = 0;      // bytes
    uint32_t duration = 0;  // ticks of the audio clock
  };

  std::list<StreamMsg> process(const InterleavedMessageContainer& container);
  // The end of the stream: the units of the packet still held, each lasting
  // as long as a unit before it (one AAC frame when none came before).
  std::list<StreamMsg> flush();

  static constexpr uint32_t kSamplesPerFrame = 1024;  // an AAC frame

 private:
  std::shared_ptr<InterleavedMessage> previous;
  uint32_t lastDuration = 0;  // of a unit of the packet before, in clock ticks
};
