/*
 * Supplies raw RTSP buffers together with the state expected after a single parse: whether a
 * message was taken, how the bytes split into head, body and remainder, and what the look-ups
 * answer. A row names only what differs from the defaults of Case, so a field left out is still an
 * expectation. The table is built anew and returned by value on each call, so callers share no
 * state.
 */
#pragma once
// One table of RTSP byte buffers with what one parse and the look-ups give.
// The unit tests check them; the fuzz target writes every buffer as a seed.

#include <cstdint>
#include <string>
#include <vector>

namespace rtsp_cases {

// Rows use designated initializers, which must follow the order of declaration; a field moved or
// inserted here has to keep that order valid for every row.
struct Case {
  std::string name = {};
  std::string buffer = {};
  bool parsed = true;
  std::string head = {};   // empty: the whole buffer up to and including the empty line
  std::string body = {};
  std::string rest = {};   // what stays in the buffer
  bool loggedError = false;
  // 9 stands for no recognised method, which is what replies and unknown words give.
  int method = 9;
  std::string uri = {};
  // Requests keep 500, and so does a reply whose status is not a number.
  uint32_t status = 500;
  // Microseconds: 10.5 seconds are 10500000. Zero also covers an absent, open or unusable bound.
  uint64_t rangeStart = 0, rangeEnd = 0;
  std::string headerName = {};
  std::string headerValue = {};
  std::vector<int> publicMethods = {};
  std::string rtpInfo = {};  // entries as "url@rtptime" ("url@-" without one), joined by "|"
};

inline std::vector<Case> cases() {
  // Lacks the empty line, so it is incomplete until a row adds one. The blanks around 5 must not
  // appear in the header value.
  const std::string options = "OPTIONS rtsp://127.0.0.1:4554/live RTSP/1.0\r\nCSeq:   5  \r\n";
  const std::string describeReply =
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://h/s/\r\nContent-Type: application/sdp\r\n"
      "Content-Length: 10\r\n\r\n";
  std::vector<Case> c;
  c.push_back({.name = "options_without_empty_line", .buffer = options, .parsed = false, .rest = options});
  c.push_back({.name = "options", .buffer = options + "\r\n", .method = 0, .uri = "rtsp://127.0.0.1:4554/live",
               .status = 500, .headerName = "cseq", .headerValue = "5"});
  // Four of the ten announced bytes are there. Nothing is consumed, the head included, so a later
  // parse can start over.
  c.push_back({.name = "reply_body_incomplete", .buffer = describeReply + "v=0\r", .parsed = false,
               .rest = describeReply + "v=0\r"});
  // The body takes exactly ten bytes and the start of the next reply stays. For a reply, uri holds
  // the second word of the status line.
  c.push_back({.name = "reply_body_complete_and_next", .buffer = describeReply + "v=0\r\no=- 1" + "RTSP/1.0 200",
               .head = describeReply, .body = "v=0\r\no=- 1", .rest = "RTSP/1.0 200", .uri = "200", .status = 200,
               .headerName = "content-base", .headerValue = "rtsp://h/s/"});
  // An unusable length is logged and counts as no body: the head is consumed, and "v=0" stays in
  // the buffer.
  c.push_back({.name = "content_length_abc", .buffer = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: abc\r\n\r\nv=0",
               .head = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: abc\r\n\r\n", .rest = "v=0",
               .loggedError = true, .method = 2, .uri = "rtsp://h/x"});
  c.push_back({.name = "content_length_negative",
               .buffer = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: -5\r\n\r\nv=0",
               .head = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: -5\r\n\r\n", .rest = "v=0",
               .loggedError = true, .method = 2, .uri = "rtsp://h/x"});
  c.push_back({.name = "content_length_beyond_int32",
               .buffer = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: 99999999999\r\n\r\nv=0",
               .head = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: 99999999999\r\n\r\n", .rest = "v=0",
               .loggedError = true, .method = 2, .uri = "rtsp://h/x"});
  // This value fits a signed 32-bit integer, unlike the one above, and is refused all the same.
  c.push_back({.name = "content_length_huge_refused",
               .buffer = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: 2000000000\r\n\r\nv=0",
               .head = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: 2000000000\r\n\r\n", .rest = "v=0",
               .loggedError = true, .method = 2, .uri = "rtsp://h/x"});
  // Zero is a valid length, so no error is logged and X belongs to what follows.
  c.push_back({.name = "content_length_zero", .buffer = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 0\r\n\r\nX",
               .head = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 0\r\n\r\n", .rest = "X", .method = 8,
               .uri = "*"});
  // The look-up matches the first "session" in the buffer, here inside the URI. The value is the
  // rest of that line after one more character, not 1234.
  c.push_back({.name = "first_occurrence_wins",
               .buffer = "SETUP rtsp://h/session/track1 RTSP/1.0\r\nSession: 1234\r\n\r\n", .method = 3,
               .uri = "rtsp://h/session/track1", .headerName = "session", .headerValue = "track1 RTSP/1.0"});
  c.push_back({.name = "status_404", .buffer = "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n\r\n", .uri = "404",
               .status = 404});
  c.push_back({.name = "no_space_anywhere", .buffer = "GARBAGE\r\n\r\n"});
  // No space follows the second word, so it runs to the end of the buffer.
  c.push_back({.name = "status_abc", .buffer = "RTSP/1.0 abc\r\n\r\n", .uri = "abc\r\n\r\n"});
  // The first space is the one after "CSeq:", so the 3 behind it is read as the status.
  c.push_back({.name = "status_line_without_space", .buffer = "RTSP/1.0\r\nCSeq: 3\r\n\r\n", .uri = "3\r\n\r\n",
               .status = 3});
  // Method names match by exact case, yet the URI is still found.
  c.push_back({.name = "lower_case_method", .buffer = "play rtsp://h/ RTSP/1.0\r\n\r\n", .uri = "rtsp://h/"});
  c.push_back({.name = "public_list", .buffer = "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n",
               .uri = "200", .status = 200, .publicMethods = {0, 1, 3, 4, 6}});
  c.push_back({.name = "public_lower_case", .buffer = "RTSP/1.0 200 OK\r\nPublic: options\r\n\r\n", .uri = "200",
               .status = 200});
  c.push_back({.name = "range_open", .buffer = "PLAY rtsp://h/ RTSP/1.0\r\nRange: npt=0.000-\r\n\r\n", .method = 4,
               .uri = "rtsp://h/"});
  c.push_back({.name = "range_both", .buffer = "PLAY rtsp://h/ RTSP/1.0\r\nRange: npt=10.5-20\r\n\r\n", .method = 4,
               .uri = "rtsp://h/", .rangeStart = 10500000, .rangeEnd = 20000000});
  c.push_back({.name = "range_now", .buffer = "PLAY rtsp://h/ RTSP/1.0\r\nRange: NPT=now-\r\n\r\n", .method = 4,
               .uri = "rtsp://h/"});
  c.push_back({.name = "range_start_only", .buffer = "PLAY rtsp://h/ RTSP/1.0\r\nRange: npt=5-;time=x\r\n\r\n",
               .method = 4, .uri = "rtsp://h/", .rangeStart = 5000000});
  c.push_back({.name = "range_clock", .buffer = "PLAY rtsp://h/ RTSP/1.0\r\nRange: clock=19961108T142300Z-\r\n\r\n",
               .method = 4, .uri = "rtsp://h/"});
  // The start is far beyond what 64 bits can hold in microseconds, so both bounds stay zero.
  c.push_back({.name = "range_absurd", .buffer = "PLAY rtsp://h/ RTSP/1.0\r\nRange: npt=1e300-inf\r\n\r\n", .method = 4,
               .uri = "rtsp://h/"});
  c.push_back({.name = "rtp_info_two_tracks",
               .buffer = "RTSP/1.0 200 OK\r\nRTP-Info: url=rtsp://h:554/test/stream=0;seq=31743;rtptime=2265907410, "
                         "url=rtsp://h:554/test/stream=1;seq=8129;rtptime=310210740\r\n\r\n",
               .uri = "200", .status = 200,
               .rtpInfo = "rtsp://h:554/test/stream=0@2265907410|rtsp://h:554/test/stream=1@310210740"});
  // Key names ignore case and blanks around separators are dropped. Five entries give four: the
  // one without a url is left out. 4294967295 is the largest time accepted; 4294967296 and -1
  // count as none.
  c.push_back({.name = "rtp_info_relative_and_partial",
               .buffer = "RTSP/1.0 200 OK\r\nrtp-info: URL=trackID=1 ; RTPTIME=4294967295;seq=1,url=trackID=2;seq=9,"
                         ";rtptime=5, url=x;rtptime=4294967296, url=y;rtptime=-1\r\n\r\n",
               .uri = "200", .status = 200, .rtpInfo = "trackID=1@4294967295|trackID=2@-|x@-|y@-"});
  c.push_back({.name = "rtp_info_empty", .buffer = "RTSP/1.0 200 OK\r\nRTP-Info: \r\n\r\n", .uri = "200",
               .status = 200});
  // The header name is found in another spelling, and the two bytes of body are cut off before the
  // next request.
  c.push_back({.name = "get_parameter_with_body",
               .buffer = "GET_PARAMETER rtsp://h/ RTSP/1.0\r\nContent-length: 2\r\n\r\nokTEARDOWN",
               .head = "GET_PARAMETER rtsp://h/ RTSP/1.0\r\nContent-length: 2\r\n\r\n", .body = "ok",
               .rest = "TEARDOWN", .method = 7, .uri = "rtsp://h/"});
  c.push_back({.name = "empty_buffer", .buffer = "", .parsed = false});
  // Interleaved data is not an RTSP message and stays untouched. The explicit length keeps the
  // zero bytes.
  c.push_back({.name = "interleaved_bytes", .buffer = std::string("$\0\0\x04\x80\x60\0\x01", 8), .parsed = false,
               .rest = std::string("$\0\0\x04\x80\x60\0\x01", 8)});
  return c;
}

}  // namespace rtsp_cases
