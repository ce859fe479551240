/*
 * Copies access units out of each packet once the next packet fixes their duration. process()
 * emits the units of the held packet, then holds a copy of the new one; a null message drops the
 * held packet without output. flush() has to follow the last packet, or its units are never
 * returned.
 */
#include "muxers/aacStream.h"

#include <cstring>

namespace {

// The access units of a packet, each lasting `duration`.
void unitsOf(const InterleavedMessage& packet, uint32_t duration, std::list<AACStream::StreamMsg>& out) {
  for (const auto& [offset, size] : packet.getAudioFrames()) {
    if (static_cast<uint64_t>(offset) + size > packet.getSize()) continue;
    AACStream::StreamMsg sample;
    sample.data = std::shared_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(sample.data.get(), packet.getData() + offset, size);
    sample.size = size;
    sample.duration = duration;
    out.push_back(std::move(sample));
  }
}

}  // namespace

std::list<AACStream::StreamMsg> AACStream::process(const InterleavedMessageContainer& container) {
  std::list<StreamMsg> result;
  const InterleavedMessage* message = container.message.get();
  if (previous && message) {
    const auto& units = previous->getAudioFrames();
    // Unsigned subtraction keeps the step right when the timestamp wraps past zero. The division
    // below drops the remainder: 2048 ticks over 2 units give 1024 each.
    const uint32_t step = message->getTimestamp() - previous->getTimestamp();
    const uint32_t duration = units.empty() ? 0 : step / static_cast<uint32_t>(units.size());
    if (!units.empty()) lastDuration = duration;
    unitsOf(*previous, duration, result);
  }
  previous = message ? std::make_shared<InterleavedMessage>(*message) : nullptr;
  return result;
}

std::list<AACStream::StreamMsg> AACStream::flush() {
  std::list<StreamMsg> result;
  if (previous) unitsOf(*previous, lastDuration != 0 ? lastDuration : kSamplesPerFrame, result);
  previous.reset();
  return result;
}
