#pragma once

#include <cstdint>
#include <string>

#include "communication/communicatorBase.h"

// Base of the connections that the server opens to a remote host (TcpClient,
// HttpClient, WsClient). Subclasses add to the byte counters themselves; the
// HTTP API reports them as "received_bytes" and "sent_bytes" of a stream's source.
class ClientConnectionBase : public CommunicatorBase {
 public:
  ClientConnectionBase(int32_t kind, std::string host, uint32_t port);
  ~ClientConnectionBase() override;

  const std::string& getHost() const { return host; }
  uint32_t getPort() const { return port; }
  uint64_t getReceivedBytes() const { return receivedBytes; }
  uint64_t getSentBytes() const { return sentBytes; }

 protected:
  std::string host;            // remote host name or address the connection was made for
  uint32_t port;               // remote port
  uint64_t receivedBytes = 0;  // bytes read from the socket(s)
  uint64_t sentBytes = 0;      // bytes queued for sending
};
