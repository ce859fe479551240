/*
 * Pairs inputs with the results expected from TunnelRequest::parse and from the feed of a fresh
 * Base64StreamDecoder. The unit tests compare a row's expected fields, while the fuzz target takes
 * just its name and input as a seed, so a new row reaches both. Each call builds its vector anew,
 * and callers share no state.
 */
#pragma once

// First requests of tunnel halves and what the server reads from them; shared
// by the unit tests and the fuzz seeds.

#include <string>
#include <vector>

#include "http/tunnelRequest.h"

struct TunnelCase {
  const char* name;
  std::string request;
  TunnelRequest::Role role;
  // Expected in small letters, whatever the request sent; not compared when the role is
  // Unsupported.
  std::string cookie;
  std::string cseq;
  std::string body;
};

inline std::vector<TunnelCase> tunnelCases() {
  using R = TunnelRequest;
  // Stops after the cookie line, so a row that uses it must add its remaining headers and the
  // blank line. The mixed-case AbC123 is expected back as abc123.
  const std::string get = "GET /cam HTTP/1.1\r\nx-sessioncookie: AbC123\r\n";
  return {
      {"GET half with CSeq", get + "CSeq: 1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", R::Get,
       "abc123", "1", ""},
      {"GET half without CSeq", get + "Accept: Application/X-RTSP-Tunnelled\r\n\r\n", R::Get, "abc123",
       "", ""},
      {"POST half with the start of its body",
       "POST /cam HTTP/1.1\r\nX-SessionCookie: abc123\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
       "Content-Length: 32767\r\n\r\nT1BUSU9OUyAq",
       R::Post, "abc123", "", "T1BUSU9OUyAq"},
      {"POST half, empty body",
       "POST /cam HTTP/1.0\r\nx-sessioncookie: z\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n",
       R::Post, "z", "", ""},
      {"POST half that also accepts the tunnel type",
       "POST /cam HTTP/1.0\r\nx-sessioncookie: z\r\nAccept: application/x-rtsp-tunnelled\r\n"
       "Content-Type: application/x-rtsp-tunnelled\r\n\r\nQUJD",
       R::Post, "z", "", "QUJD"},
      {"no cookie", "GET /cam HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
       R::MissingCookie, "", "", ""},
      {"empty cookie", "GET /cam HTTP/1.1\r\nx-sessioncookie:  \r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
       R::MissingCookie, "", "", ""},
      {"no HTTP", "GET /cam\r\nx-sessioncookie: a\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
       R::Unsupported, "", "", ""},
      {"neither media type", get + "Accept: text/html\r\n\r\n", R::Unsupported, "abc123", "", ""},
      // Headers count in the head only, never in the client's body.
      {"cookie only in the body",
       "POST /cam HTTP/1.1\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nx-sessioncookie: a\r\n",
       R::MissingCookie, "", "", "x-sessioncookie: a\r\n"},
  };
}

// Base64 bodies as clients write them: each request encoded on its own.
struct Base64Case {
  const char* name;
  std::string encoded;
  std::string decoded;
};

inline std::vector<Base64Case> base64Cases() {
  // Padding closes a group but not the body, so decoding goes on behind it. An invalid character
  // drops the rest of its piece, though whole bytes of the group before it still count: in
  // QUJDQQ-, QUJD gives ABC and the 12 bits of QQ give one more A.
  return {
      {"one group", "UlRTUA==", "RTSP"},
      {"two requests, padded each", "T1BUSU9OUw==REVTQ1JJQkU=", "OPTIONSDESCRIBE"},
      {"single padding then a group", "QUI=Q0Q=", "ABCD"},
      {"no padding", "QUJD", "ABC"},
      {"line breaks anywhere", "QU\r\nJD\nRA=\r\n=", "ABCD"},
      {"double padding in pieces", "QQ==QQ==", "AA"},
      {"stray padding", "==QUJD", "ABC"},
      {"invalid character ends the piece", "QUJD*QUJD", "ABC"},
      {"partial group before an invalid character", "QUJDQQ-", "ABCA"},
  };
}
