#include "muxers/h264Stream.h"

#include <cstring>

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// A buffer of the given parts.
H264Stream::StreamMsg join(std::initializer_list<std::pair<const void*, size_t>> parts) {
  size_t size = 0;
  for (const auto& part : parts) size += part.second;
  H264Stream::StreamMsg sample;
  sample.data = std::shared_ptr<uint8_t[]>(new uint8_t[size]);
  sample.size = static_cast<uint32_t>(size);
  size_t at = 0;
  for (const auto& [data, length] : parts) {
    if (length != 0) std::memcpy(sample.data.get() + at, data, length);
    at += length;
  }
  return sample;
}

}  // namespace

H264Stream::H264Stream(std::string sps, std::string pps) : sps(std::move(sps)), pps(std::move(pps)) {}

std::list<H264Stream::StreamMsg> H264Stream::process(const InterleavedMessageContainer& container) {
  std::list<StreamMsg> result;
  const InterleavedMessage* message = container.message.get();
  if (previous && previous->getData()) {
    uint8_t* frame = const_cast<uint8_t*>(previous->getData());  // our own copy
    const uint32_t payloadOffset = InterleavedMessage::kHeaderSize + previous->getRtpHeaderSize();
    for (const auto& [offset, length] : previous->getNalUnits()) {
      if (length == 0 || static_cast<uint64_t>(offset) + length > previous->getSize()) continue;
      // A fragmentation unit's position is its FU header. The start fragment
      // carries the unit's type there; the unit's own header is the
      // indicator's F and NRI bits with that type.
      const bool fragment = offset == payloadOffset + 1 && (frame[payloadOffset] & 0x1F) == 28;
      if (fragment && (frame[offset] & 0x80))
        frame[offset] = static_cast<uint8_t>((frame[payloadOffset] & 0xE0) | (frame[offset] & 0x1F));
      StreamMsg buffer;
      if (!parameterSetsWritten) {
        parameterSetsWritten = 1;
        buffer = join({{kStartCode, 4}, {sps.data(), sps.size()}, {kStartCode, 4},
                       {pps.data(), pps.size()}, {kStartCode, 4}, {frame + offset, length}});
      } else {
        buffer = join({{kStartCode, 4}, {frame + offset, length}});
      }
      if (current) {
        // A continuation fragment: its bytes after the FU header join the unit.
        if (buffer.size > 5)
          *current = join({{current->data.get(), current->size}, {buffer.data.get() + 5, buffer.size - 5}});
      } else {
        current = std::make_unique<StreamMsg>(std::move(buffer));
      }
      if (previous->isNalEnd()) {
        frameSamples.push_back(std::move(*current));
        current.reset();
      }
    }
    if (previous->isFrameEnd() && message) {
      const uint32_t duration = message->getTimestamp() - previous->getTimestamp();
      for (StreamMsg& sample : frameSamples) {
        sample.duration = duration;
        result.push_back(std::move(sample));
      }
      frameSamples.clear();
    }
  }
  previous = message ? std::make_shared<InterleavedMessage>(*message) : nullptr;
  return result;
}
