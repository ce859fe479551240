#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "communication/serverConnectionBase.h"
#include "rtp/interleavedMessage.h"

class DataMessage;
class EventTimer;

// A WebSocket client on the server port (kind 7). The TCP connection hands it
// the socket once it has seen an upgrade request for "rtp", "rtsp" or
// "audio-push"; this connection answers the handshake, reads the client's
// frames and, on the first text message, binds the protocol handler of the
// sub-protocol: the stream output (RtpServerConnection) for "rtp", RTSP in
// WebSocket messages (RtspServerConnection) for "rtsp". "audio-push" is
// refused. From then on received payloads go up to the handler and everything
// the handler sends goes out as one unmasked, unfragmented frame each.
//
// Like a plain connection's first request, the client's first request must
// come within the TCP connection's detection time after the upgrade arrived:
// for "rtp" the message that names its alias, for "rtsp" a whole RTSP request.
// Otherwise the connection is closed ("wsServerConnection(" + peer + ") -
// connection timeout"), so that no idle client holds a place for ever.
//
// Ownership: serverConnections until a handler is bound, then the handler (or
// the stream connection it joined) through the handler's held references. This
// connection holds the TCP connection; every other link is weak.
//
// Loop thread only; made with std::make_shared.
class WsServerConnection : public ServerConnectionBase {
 public:
  enum State : uint32_t { AwaitingUpgrade = 0, Upgraded = 1, HandlerBound = 2 };
  enum HandlerKind : uint32_t { Rtp = 0, Rtsp = 1, AudioPush = 2 };

  // peer: the client's IPv4 address in dotted-decimal form.
  explicit WsServerConnection(std::string peer);
  ~WsServerConnection() override;

  void holdReference(const std::shared_ptr<CommunicatorBase>& reference);

  // Bytes from the socket: the handshake, then frames.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  // From the bound handler: one frame each, binary or text by the message's
  // binary flag, resp. binary with the interleaved frame. Dropped before a
  // handler is bound.
  void onSourceData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  void onMessage(const InterleavedMessageContainer& container,
                 const std::shared_ptr<UserData>& userData) override;
  // From the TCP connection: its end closes this connection; every other
  // event (output drained, output full) goes on to the handler.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

  // One unmasked frame with FIN set carrying the message's payload and attributes.
  void sendFrame(const DataMessage& message, uint8_t opcode);
  // With a bound handler: tells it (ConnectionClosed with the text), and it
  // ends the chain. Without: logs the text at debug level and leaves the registry.
  void close(const std::string& text);

  uint32_t getState() const { return state; }
  uint32_t getHandlerKind() const { return handlerKind; }

 private:
  std::string prefix() const { return "wsServerConnection(" + address + ")"; }
  void readHandshake();
  // Whether the handler has had the first request of its sub-protocol.
  bool hadFirstRequest() const;
  void onFirstRequestTimeout();
  void readFrames();
  void bindHandler();
  void sendFrame(uint8_t opcode, const char* data, size_t size, const MessageAttributes& attributes);

  std::vector<std::shared_ptr<CommunicatorBase>> heldReferences;
  std::weak_ptr<ServerConnectionBase> handler;       // bound on the first text message
  std::unique_ptr<EventTimer> firstRequestTimer;     // from the upgrade to the first request
  std::string receiveBuffer;  // received bytes not yet consumed
  uint32_t state = AwaitingUpgrade;
  uint32_t handlerKind = Rtp;
  bool closed = false;  // close ran: nothing more is read
};
