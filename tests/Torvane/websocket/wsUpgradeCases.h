/*
 * Pairs request heads with the status, key, sub-protocol and head length expected from
 * WsUpgradeRequest. An ended head with both key and sub-protocol filled is Complete, one lacking
 * either is Missing, and the NeedMore cases expect empty fields and length 0. The fuzz target
 * takes just name and bytes from the table, as seeds.
 */
#pragma once

// Opening handshakes of WebSocket clients and what the server reads from them.

#include <string>
#include <vector>

#include "websocket/wsUpgradeRequest.h"

struct WsUpgradeCase {
  const char* name;
  std::string bytes;
  WsUpgradeRequest::Status status;
  std::string key;
  std::string protocol;
  // Counts through the blank line that ends the head: the empty sub-protocol case has 16 + 24 + 25
  // + 2 = 67 bytes.
  size_t length;  // with Complete and Missing
};

inline std::vector<WsUpgradeCase> wsUpgradeCases() {
  using R = WsUpgradeRequest;
  const std::string rfc = "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Protocol: rtp\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The two spaces before the key and the one behind it must go, while its mixed case must stay.
  const std::string upper = "GET / HTTP/1.1\r\nSEC-WEBSOCKET-KEY:  AbCdEfGhIjKlMnOpQrStUv== \r\n"
                            "SEC-WEBSOCKET-PROTOCOL: rtsp\r\n\r\n";
  const std::string noProtocol = "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n";
  // The frame behind the head adds 6 bytes to rfc, yet the expected length stays rfc.size().
  return {
      {"RFC 6455 example", rfc, R::Complete, "dGhlIHNhbXBsZSBub25jZQ==", "rtp", rfc.size()},
      {"names in capitals, value case kept and trimmed", upper, R::Complete, "AbCdEfGhIjKlMnOpQrStUv==",
       "rtsp", upper.size()},
      {"a frame behind the head", rfc + "\x81\x80\x01\x02\x03\x04", R::Complete,
       "dGhlIHNhbXBsZSBub25jZQ==", "rtp", rfc.size()},
      {"no sub-protocol", noProtocol, R::Missing, "abc", "", noProtocol.size()},
      {"empty sub-protocol", "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Protocol:\r\n\r\n",
       R::Missing, "abc", "", 67},
      {"no key", "GET / HTTP/1.1\r\nSec-WebSocket-Protocol: rtp\r\n\r\n", R::Missing, "", "rtp", 47},
      {"audio-push is read like any other", "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Protocol: audio-push\r\n\r\n",
       R::Complete, "k", "audio-push", 76},
      {"head not ended", "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n", R::NeedMore, "", "", 0},
      {"no HTTP anywhere", "GET / XTTP/1.1\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Protocol: rtp\r\n\r\n",
       R::NeedMore, "", "", 0},
      {"empty", "", R::NeedMore, "", "", 0},
  };
}
