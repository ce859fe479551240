#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "rtp/interleavedMessage.h"

// Rebuilds whole H.264 NAL units (Annex B, each behind 00 00 00 01) from the
// RTP packets of one stream and gives each the duration of its picture. Works
// one packet late: a picture's duration is known only when the next starts.
class H264Stream {
 public:
  struct StreamMsg {
    std::shared_ptr<uint8_t[]> data;
    uint32_t size = 0;      // bytes
    uint32_t duration = 0;  // 90 kHz ticks
  };

  // sps, pps: the stream's parameter sets (decoded sprop-parameter-sets),
  // written once, in front of the first unit.
  H264Stream(std::string sps, std::string pps);

  // The units of the picture that the previous packet completed (empty while
  // the picture goes on). Takes a private copy of the packet.
  std::list<StreamMsg> process(const InterleavedMessageContainer& container);

 private:
  std::string sps;
  std::string pps;
  std::shared_ptr<InterleavedMessage> previous;
  std::unique_ptr<StreamMsg> current;  // the unit being assembled from fragments
  std::list<StreamMsg> frameSamples;   // completed units of the picture in progress
  uint8_t parameterSetsWritten = 0;
};
