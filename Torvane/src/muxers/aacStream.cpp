#include "muxers/aacStream.h"

#include <cstring>

std::list<AACStream::StreamMsg> AACStream::process(const InterleavedMessageContainer& container) {
  std::list<StreamMsg> result;
  const InterleavedMessage* message = container.message.get();
  if (previous && message) {
    const auto& units = previous->getAudioFrames();
    const uint32_t step = message->getTimestamp() - previous->getTimestamp();
    const uint32_t duration = units.empty() ? 0 : step / static_cast<uint32_t>(units.size());
    for (const auto& [offset, size] : units) {
      if (static_cast<uint64_t>(offset) + size > previous->getSize()) continue;
      StreamMsg sample;
      sample.data = std::shared_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
      if (size != 0) std::memcpy(sample.data.get(), previous->getData() + offset, size);
      sample.size = size;
      sample.duration = duration;
      result.push_back(std::move(sample));
    }
  }
  previous = message ? std::make_shared<InterleavedMessage>(*message) : nullptr;
  return result;
}
