#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where one HTTP request on an API connection ends, read from its bytes as
// they arrive, before the HTTP server reads them. The server takes the first
// Content-Length and reads a value with a sign or an overflow as a number,
// so a request that another reader (a proxy in front) frames otherwise would
// let the bytes after its body run as a second, hidden request. Such a head is
// refused whole, as HTTP/1.1 asks:
// - Content-Length not 1*DIGIT (a sign, blanks inside, a list, empty) or
//   beyond 64 bits: 400; several with different values: 400; one above the
//   body bound: 413, at once (the body is never waited for);
// - Transfer-Encoding with Content-Length: 400; a Transfer-Encoding other than
//   one "chunked" (the only coding the server reads): 501;
// - blanks between a header's name and its colon (the server would not see
//   the header): 400; a folded line continuing Content-Length or
//   Transfer-Encoding: 400; a body declared on HEAD or TRACE, which the server
//   reads none for: 400.
// Lines end at LF with an optional CR before it, as the server reads them.
// Everything else (request line, other headers, sizes of the head) is left to
// the server. Only the request's own bytes are read: what follows its body
// belongs to the next request, read with a new RequestFraming.
//
// No socket: its table of cases is tested and fuzzed as is.
class RequestFraming {
 public:
  enum class State {
    Head,     // the head has not ended
    Body,     // the head is whole; bodyLength() bytes of body follow
    Chunked,  // the head is whole; a chunked body follows, framed by the server
    Whole,    // head and body are whole
    Refused,  // status() and reason() say why
  };

  explicit RequestFraming(uint64_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  // Reads bytes of the request; returns how many belong to it (fewer than
  // `size` once it is whole or refused: the rest is not looked at).
  size_t feed(const char* data, size_t size);

  State state() const { return state_; }
  // Any byte of this request has come.
  bool started() const { return received_ > 0; }
  uint64_t received() const { return received_; }
  // The declared Content-Length once the head is whole and taken (0 before,
  // after a refusal and without one).
  uint64_t bodyLength() const {
    return state_ == State::Head || state_ == State::Refused ? 0 : contentLength_;
  }
  // Refused: the HTTP status and the reply's message.
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  enum class Header { Other, ContentLength, TransferEncoding };
  void endLine();
  void endHead();

  uint64_t maxBodyBytes_;
  State state_ = State::Head;
  uint64_t received_ = 0;
  uint64_t bodyLeft_ = 0;
  int status_ = 0;
  std::string reason_;

  // The line being read: its first kLineBytes bytes, and its whole length
  // (LF not counted).
  std::string line_;
  uint64_t lineLength_ = 0;
  bool firstLine_ = true;
  Header lastHeader_ = Header::Other;  // the header a folded line continues

  // What the head said so far.
  bool haveLength_ = false;
  uint64_t contentLength_ = 0;
  bool lengthsDiffer_ = false;
  bool lengthInvalid_ = false;  // not a number, or beyond 64 bits
  int transferEncodings_ = 0;
  bool chunked_ = false;        // the only Transfer-Encoding is "chunked"
  bool badFold_ = false;
  bool blankBeforeColon_ = false;
  bool bodyless_ = false;  // HEAD or TRACE
};
