#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "communication/clientConnectionBase.h"
#include "utils/httpAuth.h"

struct bufferevent;
class DataMessage;
class EventTimer;

// The media server's outgoing WebSocket (RFC 6455, client side): the transport
// of RTSP sources reached over WebSocket (sub-protocol "rtsp") and of the
// notification client ("notifications").
//
// Connects on the first message to send, sends the opening handshake, checks
// the 101 answer (accept value and sub-protocol), then carries every message
// that reaches onSinkData to the server as one masked text frame and hands the
// payload of every text or binary frame it receives to its sinks. A 401 is
// answered once with a new connection whose request carries the credentials
// in the scheme the server asked for. Failures go to the listeners (codes 0, 1
// and 3); the client logs none of them itself. Kind 13; must be owned by a
// shared pointer (callbacks and timers reach it through a weak reference).
// Loop thread only.
class WsClient : public ClientConnectionBase {
 public:
  static constexpr int32_t kKind = 13;
  static constexpr int kPingSeconds = 30;
  static constexpr int kReceiveTimeoutSeconds = 60;
  // Unconsumed input once open: a frame that cannot complete within this many
  // bytes is invalid input.
  static constexpr size_t kMaxInput = 500000;
  // The handshake reply must end its head within this many bytes.
  static constexpr size_t kMaxHandshakeReply = 64 * 1024;
  // Frames held until the handshake completes; beyond this, new frames are
  // dropped (a server that never opens cannot make us hold without end).
  static constexpr size_t kMaxPendingOutput = 8 * 1024 * 1024;

  // hostHeader: the value of the Host line (the host the user asked for, which
  // may differ from `host` when a proxy is used).
  WsClient(std::string host, uint32_t port, std::string path, std::string user,
           std::string password, std::string hostHeader, std::string subProtocol);
  // A fresh client with the other one's settings and a new key; nothing else
  // (no socket, no challenge, counters 0).
  WsClient(const WsClient& other);
  ~WsClient() override;

  // Sends the message's text as one text frame (connecting first when needed);
  // dropped when no connection could be opened.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;

  // True when a socket exists or was just opened.
  bool connect();
  // One unfragmented masked frame; written at once when open, else held.
  void sendFrame(const std::string& payload, uint8_t opcode);

  // The opening handshake as it goes out now.
  std::string handshakeRequest();
  bool isOpen() const { return open_; }
  const std::string& getKey() const { return key_; }
  const std::string& getSubProtocol() const { return subProtocol_; }
  size_t pendingOutputSize() const { return pending_.size(); }

  static void onReadCallback(bufferevent* bev, void* arg);
  static void onEventCallback(bufferevent* bev, short events, void* arg);
  static void onPingTimer(const std::shared_ptr<UserData>& userData);
  static void onReceiveTimer(const std::shared_ptr<UserData>& userData);

 private:
  void onRead();
  void onSocketEvent(short events);
  void onHandshakeReply();
  void processFrames();
  // Callbacks removed; the socket stays allocated until the client goes.
  void detachSocket();
  // Callbacks removed and the socket freed (closed).
  void closeSocket();
  void reportError(uint32_t event, const std::string& text, int32_t status, int line);

  std::string path_;
  HttpAuth auth_;
  std::string hostHeader_;
  std::string subProtocol_;
  std::string key_;      // Sec-WebSocket-Key: base64 of 16 random characters
  std::string receive_;  // received bytes not yet consumed
  std::string pending_;  // serialized frames waiting for the handshake
  bufferevent* socket_ = nullptr;
  std::unique_ptr<EventTimer> pingTimer_;
  std::unique_ptr<EventTimer> receiveTimer_;
  bool open_ = false;
  bool retried_ = false;  // the one 401 retry was used
  bool detached_ = false; // no more input is processed (end, close frame, invalid input)
  bool rejected_ = false; // the handshake was turned down: input is ignored, the end still reported
};
