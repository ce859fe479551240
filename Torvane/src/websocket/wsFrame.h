#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// One WebSocket frame (RFC 6455 section 5.2). The codec keeps no state between
// frames: buffering of incomplete frames and size limits belong to its users.
// FIN and RSV bits are not interpreted on receipt: every frame is a message of
// its own and fragments are never joined.
class WsFrame {
 public:
  enum Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

  enum class ParseStatus { Complete, Incomplete, TooLarge };

  // Unconsumed input a connection may hold without a complete frame at its
  // front (server and client side alike); beyond it the peer is cut off.
  static constexpr uint64_t kMaxBufferedBytes = 500000;

  // True when a whole frame lay at the front of buffer: fills this record and
  // removes the frame's bytes. False when more bytes are needed; the buffer is
  // then left as it was, however large the declared length. Nothing is
  // allocated for a frame before all of it is there.
  bool parse(std::string& buffer);

  // As parse, but a frame whose whole size (head and declared payload) exceeds
  // maxFrameBytes is reported as TooLarge as soon as its head is readable,
  // before any payload arrives: such a frame could never be buffered within
  // the limit, so the connection closes at once instead of collecting it.
  ParseStatus parseBounded(std::string& buffer, uint64_t maxFrameBytes = kMaxBufferedBytes);

  // Appends the frame's bytes, in the shortest length form.
  void serialize(std::string& out) const;

  // Appends a frame head alone (no mask key): byte 0, then the length in its
  // shortest form. Senders that already hold the payload append it after.
  static void appendHead(std::string& out, bool fin, uint8_t opcode, bool masked, uint64_t length);
  // Bytes appendHead writes for an unmasked frame of that payload length.
  static size_t headSize(uint64_t length) { return length <= 125 ? 2 : length <= 65535 ? 4 : 10; }

  void setFin(bool fin) { fin_ = fin ? 1 : 0; }
  void setOpcode(uint8_t opcode) { opcode_ = opcode & 0x0F; }
  void setMasked(bool masked) { masked_ = masked ? 1 : 0; }
  void setMaskKey(const std::string& key);  // the first 4 bytes are used
  void setPayload(std::string payload) {
    payload_ = std::move(payload);
    payloadLength_ = payload_.size();
  }

  bool fin() const { return fin_ != 0; }
  uint8_t getOpcode() const { return opcode_; }
  bool getMasked() const { return masked_ != 0; }
  const std::string& getMaskKey() const { return maskKey_; }
  uint64_t getPayloadLength() const { return payloadLength_; }
  const std::string& getPayload() const { return payload_; }
  std::string& getPayload() { return payload_; }

 private:
  uint8_t fin_ = 1;
  uint8_t opcode_ = Text;
  uint8_t masked_ = 0;
  std::string maskKey_;  // 4 bytes when masked
  uint64_t payloadLength_ = 0;
  std::string payload_;
};

// SHA-1 (FIPS 180-4) of a text, by OpenSSL: 20 raw bytes.
std::array<uint8_t, 20> Sha1(std::string_view data);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 section 4.2.2): 28 characters.
std::string wsAcceptKey(std::string_view key);
