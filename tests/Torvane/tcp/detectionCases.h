/*
 * Supplies raw request bytes paired with the decision that detectProtocol is expected to give for
 * them. DecisionTable passes each request whole, while the incremental test feeds it byte by byte
 * and skips requests above 4096 bytes, so a row meant for both has to stay within that size. The
 * rows do not depend on each other, and the table is built anew for each call, so no state passes
 * between tests.
 */
#pragma once

// First requests of accepted sockets and what the server makes of them.

#include <string>
#include <vector>

#include "tcp/protocolDetection.h"

// Rows fill this aggregate by position. A field inserted in the middle shifts the values behind
// it, while one added at the end is value-initialized in rows that leave it out.
struct DetectionCase {
  const char* name;
  // The length counts, not a terminator: the binary row has a zero byte at index 4 and therefore
  // passes its size, 10, explicitly.
  std::string request;
  ProtocolDetection::Outcome outcome;
  // Rows with another outcome carry Rtsp as a filler that is not compared.
  ProtocolKind kind;      // with HandOver
  // Compared for every outcome. It is false where the sub-protocol is exactly rtp or webrtc; "RTP"
  // and "rtp, rtsp" leave it true.
  bool graceful;          // gracefulShutdown after the decision
  // Set for HandOver too, because the server logs this text when the kind has no handler. Only
  // NeedMore rows leave it empty.
  std::string suffix;     // the refusal text after "tcpServerConnection(" + peer
};

inline std::vector<DetectionCase> detectionCases() {
  using D = ProtocolDetection;
  // Stops after a header line without the closing blank line, so that rows can append headers.
  // Each row has to add the final "\r\n" itself, or the outcome would be NeedMore.
  const std::string ws = "GET /stream HTTP/1.1\r\nHost: cam\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string unknownGet = ") - unknown protocol: GET /index.html HTTP/1.1";
  // The size limit comes before the head: 22 bytes of complete RTSP head plus 1048576 more are
  // refused, although the head alone would be handed over. The preview limit works on the request
  // line: "X" and 300 letters make 301 characters, of which 200 are kept ("X" and 199 letters)
  // before "...".
  return {
      {"RTSP OPTIONS", "OPTIONS rtsp://127.0.0.1:4554/a RTSP/1.0\r\nCSeq: 1\r\n\r\n", D::HandOver,
       ProtocolKind::Rtsp, true, ") - unknown protocol: OPTIONS rtsp://127.0.0.1:4554/a RTSP/1.0"},
      {"head with more bytes behind it", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE", D::HandOver,
       ProtocolKind::Rtsp, true, ") - unknown protocol: OPTIONS * RTSP/1.0"},
      {"HTTP path naming RTSP is RTSP", "GET /RTSP/x HTTP/1.1\r\nHost: a\r\n\r\n", D::HandOver,
       ProtocolKind::Rtsp, true, ") - unknown protocol: GET /RTSP/x HTTP/1.1"},
      {"head not complete", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r", D::NeedMore, ProtocolKind::Rtsp,
       true, ""},
      {"fewer than 4 bytes", "\r\n\r", D::NeedMore, ProtocolKind::Rtsp, true, ""},
      {"WebSocket rtp, upgrade in mixed case",
       "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nSec-WebSocket-Protocol: rtp\r\n\r\n", D::HandOver,
       ProtocolKind::WebSocket, false, ") - unknown websocket protocol: rtp"},
      {"WebSocket rtsp", ws + "Sec-WebSocket-Protocol: rtsp\r\n\r\n", D::HandOver,
       ProtocolKind::WebSocket, true, ") - unknown websocket protocol: rtsp"},
      {"WebSocket audio-push (its handler refuses it)", ws + "Sec-WebSocket-Protocol: audio-push\r\n\r\n",
       D::HandOver, ProtocolKind::WebSocket, true, ") - unknown websocket protocol: audio-push"},
      {"WebSocket by key alone", "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Protocol: rtp\r\n\r\n",
       D::HandOver, ProtocolKind::WebSocket, false, ") - unknown websocket protocol: rtp"},
      {"prefixed header name counts as upgrade",
       "GET / HTTP/1.1\r\nX-Upgrade: websocket\r\nSec-WebSocket-Protocol: rtsp\r\n\r\n", D::HandOver,
       ProtocolKind::WebSocket, true, ") - unknown websocket protocol: rtsp"},
      {"webrtc", ws + "Sec-WebSocket-Protocol: webrtc\r\n\r\n", D::Refused, ProtocolKind::Rtsp, false,
       ") - WebRTC protocol is not compiled in"},
      {"sub-protocol in capitals", ws + "Sec-WebSocket-Protocol: RTP\r\n\r\n", D::Refused,
       ProtocolKind::Rtsp, true, ") - unknown websocket protocol: RTP"},
      {"two sub-protocols", ws + "Sec-WebSocket-Protocol: rtp, rtsp\r\n\r\n", D::Refused,
       ProtocolKind::Rtsp, true, ") - unknown websocket protocol: rtp, rtsp"},
      {"upgrade without sub-protocol", ws + "\r\n", D::Refused, ProtocolKind::Rtsp, true,
       ") - unknown websocket protocol: "},
      {"tunnel GET half",
       "GET /a HTTP/1.0\r\nx-sessioncookie: 123\r\nAccept: Application/x-rtsp-Tunnelled\r\n\r\n",
       D::HandOver, ProtocolKind::HttpTunnel, true, ") - unknown protocol: GET /a HTTP/1.0"},
      {"tunnel POST half",
       "POST /a HTTP/1.0\r\nx-sessioncookie: 123\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nT1BUSU9OUw==",
       D::HandOver, ProtocolKind::HttpTunnel, true, ") - unknown protocol: POST /a HTTP/1.0"},
      {"tunnel POST whose body spells RTSP",
       "POST /a HTTP/1.0\r\nx-sessioncookie: 1\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nxRTSPx==",
       D::HandOver, ProtocolKind::HttpTunnel, true, ") - unknown protocol: POST /a HTTP/1.0"},
      // The refusal names the request line only: never the cookies or credentials behind it.
      {"plain HTTP GET with secrets",
       "GET /index.html HTTP/1.1\r\nCookie: session=s3cr3t\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
       D::Refused, ProtocolKind::Rtsp, true, unknownGet},
      {"neither word", "HELLO\r\n\r\n", D::Refused, ProtocolKind::Rtsp, true,
       ") - unknown protocol: HELLO"},
      {"binary request line", std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10), D::Refused,
       ProtocolKind::Rtsp, true, ") - unknown protocol: [binary]"},
      {"long request line is cut", "X" + std::string(300, 'a') + "\r\n\r\n", D::Refused,
       ProtocolKind::Rtsp, true, ") - unknown protocol: X" + std::string(199, 'a') + "..."},
      {"1048575 bytes without a blank line wait", std::string(1048575, 'a'), D::NeedMore,
       ProtocolKind::Rtsp, true, ""},
      {"1048576 bytes without a blank line", std::string(1048576, 'a'), D::Refused,
       ProtocolKind::Rtsp, true, ") - invalid input found: connection closed"},
      {"oversized read with a whole head", "OPTIONS * RTSP/1.0\r\n\r\n" + std::string(1048576, 'a'),
       D::Refused, ProtocolKind::Rtsp, true, ") - invalid input found: connection closed"},
  };
}
