/*
 * Converts WebSocket frames between their wire bytes and the object's fields, and computes the
 * handshake's accept value. parseBounded takes one frame off the front of a buffer and stores its
 * payload unmasked; serialize appends the frame to a string and masks only that copy. Both use
 * xorMask and the same three length forms. A caller can therefore keep adding received bytes to
 * one buffer and parse until it reports Incomplete.
 */
#include "websocket/wsFrame.h"

#include <openssl/evp.h>

#include <cstring>

#include "utils/httpAuth.h"

namespace {

// Fixed by RFC 6455; client and server must append exactly this text or their accept values
// differ.
constexpr char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// XOR undoes itself, so the same call masks and unmasks: 0x48 with key byte 0x37 gives 0x7F, and
// 0x7F with 0x37 gives 0x48 again. A key under four bytes leaves the data unchanged.
void xorMask(char* data, size_t size, const std::string& key) {
  if (key.size() < 4) return;
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

}  // namespace

void WsFrame::setMaskKey(const std::string& key) { maskKey_ = key.substr(0, 4); }

bool WsFrame::parse(std::string& buffer) {
  return parseBounded(buffer, UINT64_MAX) == ParseStatus::Complete;
}

// Fields and buffer change only on Complete; otherwise the caller can append more bytes and try
// again from the same start.
WsFrame::ParseStatus WsFrame::parseBounded(std::string& buffer, uint64_t maxFrameBytes) {
  const size_t have = buffer.size();
  if (have < 2) return ParseStatus::Incomplete;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer.data());
  const bool masked = (p[1] & 0x80) != 0;
  uint64_t length = p[1] & 0x7F;
  size_t head = 2;
  // 126 and 127 are markers for a 2-byte or 8-byte length that follows, high byte first: 0x01 0x2C
  // means 300.
  if (length == 126) {
    if (have < 4) return ParseStatus::Incomplete;
    length = (uint64_t(p[2]) << 8) | p[3];
    head = 4;
  } else if (length == 127) {
    if (have < 10) return ParseStatus::Incomplete;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    head = 10;
  }
  // The mask key is the last part of the head, hence the read at head - 4 below.
  if (masked) head += 4;
  // Compared without adding to the declared length, which may be near 2^64.
  if (head > maxFrameBytes || length > maxFrameBytes - head) return ParseStatus::TooLarge;
  // The first test keeps have - head from wrapping below zero.
  if (have < head || have - head < length) return ParseStatus::Incomplete;

  fin_ = (p[0] & 0x80) ? 1 : 0;
  opcode_ = p[0] & 0x0F;
  masked_ = masked ? 1 : 0;
  maskKey_ = masked ? buffer.substr(head - 4, 4) : std::string();
  payloadLength_ = length;
  payload_.assign(buffer, head, static_cast<size_t>(length));
  if (masked) xorMask(payload_.data(), payload_.size(), maskKey_);
  buffer.erase(0, head + static_cast<size_t>(length));
  return ParseStatus::Complete;
}

void WsFrame::appendHead(std::string& out, bool fin, uint8_t opcode, bool masked, uint64_t length) {
  out += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  // The shortest form that fits is used: a masked 300-byte payload gets 0xFE, 0x01, 0x2C.
  if (length <= 125) {
    out += static_cast<char>(maskBit | length);
  } else if (length <= 65535) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
}

void WsFrame::serialize(std::string& out) const {
  appendHead(out, fin_ != 0, opcode_, masked_ != 0, payload_.size());
  if (masked_) {
    std::string key = maskKey_;
    // The head has announced a mask, so the receiver expects exactly four key bytes, even if a
    // shorter key was set.
    key.resize(4, '\0');
    out += key;
    const size_t start = out.size();
    out += payload_;
    xorMask(out.data() + start, payload_.size(), key);
  } else {
    out += payload_;
  }
}

std::array<uint8_t, 20> Sha1(std::string_view data) {
  std::array<uint8_t, 20> out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha1(), nullptr);
  return out;
}

std::string wsAcceptKey(std::string_view key) {
  std::string text(key);
  // The base64 text of the key is hashed as it stands, not the bytes it encodes.
  text += kWsGuid;
  const auto digest = Sha1(text);
  return base64Encode(digest.data(), static_cast<uint32_t>(digest.size()));
}
