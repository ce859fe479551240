#pragma once

#include <cstddef>
#include <string>

// The opening handshake a WebSocket client sends on the server port, read from
// the bytes received so far (no socket), and the server's 101 reply to it.
//
// Only the key and the sub-protocol are examined: the request line, Upgrade,
// Connection, Sec-WebSocket-Version and Origin are not (the TCP connection has
// already chosen the sub-protocols it hands over).
struct WsUpgradeRequest {
  enum Status {
    NeedMore,  // no "HTTP" or no "\r\n\r\n" yet
    Missing,   // the head is whole but the key or the sub-protocol is empty
    Complete,  // key and protocol read
  };

  // Largest head kept while waiting for its end; beyond it the client is cut off.
  static constexpr size_t kMaxHeadBytes = 500000;

  Status status = NeedMore;
  std::string key;       // Sec-WebSocket-Key, its letter case unchanged, trimmed
  std::string protocol;  // Sec-WebSocket-Protocol, as sent, trimmed
  size_t length = 0;     // bytes of the request through its "\r\n\r\n"

  // Header names are matched without regard to case, anywhere in the head.
  static WsUpgradeRequest read(const std::string& buffer);

  // "HTTP/1.1 101 Switching Protocols" with the accept value of the key and
  // the sub-protocol echoed.
  std::string reply() const;
};
