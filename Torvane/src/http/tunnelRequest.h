#pragma once

#include <cstdint>
#include <string>

// The first request of one half of an RTSP-over-HTTP tunnel, read from the
// bytes that protocol detection collected (the head and whatever followed it).
// No socket: the table of cases is tested and fuzzed as is.
struct TunnelRequest {
  enum Role : int32_t {
    Unsupported = 0,    // no "HTTP", or neither half's media type
    MissingCookie = 1,  // no "x-sessioncookie:" value
    Get = 2,            // the half the server answers on (Accept: application/x-rtsp-tunnelled)
    Post = 3,           // the half that carries the requests (Content-Type: ...)
  };

  // Reads the head up to the first "\r\n\r\n" (the whole text when there is
  // none); the body is what follows it.
  static TunnelRequest parse(const std::string& text);

  Role role = Unsupported;
  std::string cookie;  // lower-cased, as both halves must compare equal
  std::string cseq;    // as sent; empty when the request has none
  std::string body;    // POST: the first Base64 bytes of the body
};

// Decodes a POST body that arrives in pieces of any size. The client encodes
// each RTSP request on its own, so padded groups end in the middle of the
// body: a group ends at its fourth character or at its padding, and the next
// group starts fresh. CR and LF are skipped wherever they stand. A character
// outside the alphabet ends the current piece: what was complete before it is
// kept, the rest of that piece is dropped.
class Base64StreamDecoder {
 public:
  // The bytes that the characters received so far complete.
  std::string feed(const std::string& chunk);
  // Characters of an unfinished group, carried into the next piece.
  size_t pendingCharacters() const { return count_; }
  // Pieces that held a character outside the alphabet.
  uint64_t invalidPieces() const { return invalidPieces_; }

 private:
  void flushPartial(std::string& out);

  uint8_t group_[4] = {0, 0, 0, 0};  // alphabet positions of the current group
  size_t count_ = 0;                 // characters in group_
  bool inPadding_ = false;           // after "=": further "=" belong to the same group
  uint64_t invalidPieces_ = 0;
};
