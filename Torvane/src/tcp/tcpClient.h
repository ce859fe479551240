#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "communication/clientConnectionBase.h"

struct bufferevent;
class EventTimer;

// The plain TCP transport of an outgoing RTSP connection: the node above an
// RTSP client. Requests that come up from the client (onSinkData) are written
// to the socket; every read goes down to the sinks as one DataMessage.
//
// Connects on the first bytes it has to send and never reconnects by itself.
// Its listeners learn of a failed connect (EventCode::Warning with a
// MetadataError 500: "tcpClient - get socket address error", "tcpClient -
// error connect to server"; the bytes are dropped and the next send tries
// again) and of the end of the connection, once (EventCode::StreamEnded:
// "tcpClient - EOF", "tcpClient - communication error: " + system text,
// "tcpClient - connection timeout" 60 seconds after the last received bytes,
// or 20 seconds after the connect began when nothing was received yet: a peer
// that never answers, or a connect that never completes). Host names are
// resolved without blocking the loop; a name that does not resolve gives the
// address warning. What follows is the owner's decision.
//
// Loop thread only. Must be made with std::make_shared.
class TcpClient : public ClientConnectionBase {
 public:
  TcpClient(std::string host, uint32_t port);
  // A fresh client for the other's host and port (counters 0, no socket).
  TcpClient(const TcpClient& other);
  ~TcpClient() override;

  // Idle limit after received bytes; tests shorten it.
  static std::chrono::microseconds& idleTimeout();
  // Limit from the start of the connect to the first received bytes.
  static std::chrono::microseconds& firstReplyTimeout();

  // Sends the message's bytes (attributes and link payload are not looked at);
  // bytes sent while connecting go out once the connection is up, in order.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;

  bool isConnected() const { return bufferEvent != nullptr; }

  // Buffer-event callbacks (arg: the raw client) and the idle timer's callback.
  static void onRead(bufferevent* bev, void* arg);
  static void onSocketEvent(bufferevent* bev, short events, void* arg);
  static void onIdleTimeout(const std::shared_ptr<UserData>& payload);

 private:
  // Resolves and starts a non-blocking connect; false (after a Warning) when
  // no address accepted the start.
  bool connect();
  void warn(const std::string& text);
  // Reports the end once: stops reading and the idle timer.
  void end(const std::string& text);

  void armTimer(std::chrono::microseconds delay);

  bufferevent* bufferEvent = nullptr;     // owned; none until the first send
  std::unique_ptr<EventTimer> idleTimer;  // re-armed by every read
  bool ended = false;
};
