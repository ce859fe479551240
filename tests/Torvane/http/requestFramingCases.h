#pragma once

// The framing of API requests: one table of raw requests with what the server
// answers, shared by the parser's tests, the connection tests and the fuzz
// target's seeds.

#include <string>
#include <vector>

#include "http/requestFraming.h"

struct FramingCase {
  const char* name;
  std::string request;  // head and body, as sent
  int status;           // 200: read as one request and served; else the refusal's status
  RequestFraming::State state;  // of the parser once the whole request has come
};

// Sent behind every refused request: it must never run.
inline const std::string kHiddenRequest = "GET /hidden HTTP/1.1\r\nHost: cam\r\n\r\n";

inline std::vector<FramingCase> framingCases() {
  using S = RequestFraming::State;
  const std::string post = "POST /x HTTP/1.1\r\nHost: cam\r\n";
  // A head with the given header lines, then the five bytes most of them declare.
  const auto with = [&](const std::string& headers) { return post + headers + "\r\n\r\nhello"; };
  return {
      {"a GET without body", "GET /x HTTP/1.1\r\nHost: cam\r\n\r\n", 200, S::Whole},
      {"a body of its Content-Length", with("Content-Length: 5"), 200, S::Whole},
      {"lines ending in LF alone", "POST /x HTTP/1.1\nHost: cam\nContent-Length: 5\n\nhello", 200, S::Whole},
      {"the name in any case, blanks around the value", with("content-LENGTH:\t 5 "), 200, S::Whole},
      {"two equal Content-Lengths", with("Content-Length: 5\r\nContent-Length: 5"), 200, S::Whole},
      {"a zero Content-Length", post + "Content-Length: 0\r\n\r\n", 200, S::Whole},
      {"a chunked body", post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, S::Chunked},
      {"two different Content-Lengths", with("Content-Length: 5\r\nContent-Length: 41"), 400, S::Refused},
      {"different Content-Lengths, the first longer", with("Content-Length: 41\r\nContent-Length: 5"), 400,
       S::Refused},
      {"a plus sign", with("Content-Length: +5"), 400, S::Refused},
      {"a minus sign", with("Content-Length: -5"), 400, S::Refused},
      {"a blank inside the number", with("Content-Length: 5 0"), 400, S::Refused},
      {"a list of lengths", with("Content-Length: 5, 5"), 400, S::Refused},
      {"an empty Content-Length", with("Content-Length:"), 400, S::Refused},
      {"a hexadecimal length", with("Content-Length: 0x5"), 400, S::Refused},
      {"a length beyond 64 bits", with("Content-Length: 184467440737095516160"), 400, S::Refused},
      {"a length beyond a signed 64-bit number", with("Content-Length: 9223372036854775808"), 400, S::Refused},
      {"a length of 300 digits", with("Content-Length: " + std::string(300, '9')), 400, S::Refused},
      {"a body one byte above the bound", with("Content-Length: 1048577"), 413, S::Refused},
      {"a body far above the bound", with("Content-Length: 1000000000000"), 413, S::Refused},
      {"Transfer-Encoding with Content-Length", with("Transfer-Encoding: chunked\r\nContent-Length: 5"), 400,
       S::Refused},
      {"a coding the server does not read", with("Transfer-Encoding: gzip"), 501, S::Refused},
      {"chunked before another coding", with("Transfer-Encoding: chunked, gzip"), 501, S::Refused},
      {"two Transfer-Encodings", with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"), 501,
       S::Refused},
      {"a blank before the colon", with("Content-Length : 5"), 400, S::Refused},
      {"a folded Content-Length", with("Content-Length: 5\r\n 0"), 400, S::Refused},
      {"a body on HEAD", "HEAD /x HTTP/1.1\r\nHost: cam\r\nContent-Length: 5\r\n\r\nhello", 400, S::Refused},
  };
}
