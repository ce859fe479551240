#pragma once

#include <cstddef>
#include <string>

#include "rtp/interleavedMessage.h"

// One message of raw bytes passed between media-graph nodes: the bytes a
// socket received, a protocol reply, a WebSocket frame's payload. A value:
// passed by const reference; a receiver that keeps the bytes copies them.
//
// On the way to a socket: the TCP connection that queues the payload sets
// attributes.shared to true (a producer that kept the flag learns its data went
// out); a set endOfStream makes it close the socket once everything queued is
// written; binary selects a binary (set) or text (clear) WebSocket frame.
// A message derived from a received one (framing, prefixing) takes the whole
// attribute block of the original (see derivedFrom), so the flag stays shared
// along the chain.
class DataMessage {
 public:
  DataMessage() = default;
  // Payload = a copy of the text (zero bytes included); both flags clear, time
  // 0, a new shared flag holding false, no metadata.
  explicit DataMessage(std::string text) : payload(std::move(text)) {}
  DataMessage(const void* data, size_t size)
      : payload(static_cast<const char*>(data), size) {}
  ~DataMessage();

  // A new payload carrying `original`'s attribute block (shared flag and
  // metadata references shared, not copied).
  static DataMessage derivedFrom(const DataMessage& original, std::string text) {
    DataMessage message(std::move(text));
    message.attributes = original.attributes;
    return message;
  }

  const std::string& getPayload() const { return payload; }
  const char* data() const { return payload.data(); }
  size_t size() const { return payload.size(); }
  bool empty() const { return payload.empty(); }

  std::string payload;
  MessageAttributes attributes;
};
