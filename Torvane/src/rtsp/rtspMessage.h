#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One entry of a PLAY reply's RTP-Info: the track's URL as the server wrote
// it and, when given, the RTP timestamp of that track at the start of the
// reply's range. Entries of one reply name the same instant, which ties the
// tracks' clocks together before any sender report arrives.
struct RtpInfoEntry {
  std::string url;
  bool hasRtpTime = false;
  uint32_t rtpTime = 0;
};

// A normal-play-time range in microseconds; 0 means that side is absent.
struct NptRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// One RTSP 1.0 request or reply taken off the front of a receive buffer. The
// head is kept as one string and searched with plain substring look-ups; no
// header table is built. A message object may be reused for several parses.
class RtspMessage {
 public:
  enum Method : int {
    OPTIONS = 0,
    DESCRIBE = 1,
    ANNOUNCE = 2,
    SETUP = 3,
    PLAY = 4,
    RECORD = 5,
    TEARDOWN = 6,
    GET_PARAMETER = 7,
    SET_PARAMETER = 8,
    UNKNOWN = 9
  };
  static constexpr int kMethodCount = 9;  // flags of getPublicMethods, indexed by Method 0-8

  // Bounds on what a peer can make us hold: a head without its empty line
  // beyond kMaxHeadSize, or a body announced beyond kMaxBodySize, is refused.
  static constexpr size_t kMaxHeadSize = 64 * 1024;
  static constexpr int32_t kMaxBodySize = 4 * 1024 * 1024;

  // True when one message was taken off the front of the buffer; false when
  // the buffer does not hold a whole message yet (nothing removed).
  bool parse(std::string& buffer);
  // True when the buffer can no longer become a valid message (a head longer
  // than kMaxHeadSize without its empty line); the caller should drop the peer.
  static bool isBufferOverLimit(const std::string& buffer);

  const std::string& getHead() const { return head_; }
  const std::string& getBody() const { return body_; }
  // name: lower case, without the colon. The value trimmed, or empty.
  std::string getHeader(const std::string& name) const;
  Method getMethod() const;
  std::string getUri() const;
  uint32_t getStatusCode() const;  // 500 when it cannot be read
  NptRange getRange() const;
  // The entries of the RTP-Info header, in order; empty without one.
  std::vector<RtpInfoEntry> getRtpInfo() const;
  void getPublicMethods(std::array<bool, kMethodCount>& flags) const;

  static Method methodFromName(const std::string& name);
  static std::string methodName(int method);

 private:
  std::string head_;       // up to and including "\r\n\r\n"
  std::string lowerHead_;  // same length and positions as head_
  std::string body_;       // the Content-Length bytes after the head
};

// An unsigned 32-bit decimal read like a formatted stream read: leading blanks
// skipped, reading stops at the first character that is not part of the
// number. *ok tells whether a number was read; a sign or overflow is no number.
uint32_t parseUnsigned(const std::string& text, bool* ok = nullptr);

// The value of a Range header without "npt=": "0.000-", "10.500-", "0.000-20.000".
std::string formatNptRange(const NptRange& range);
