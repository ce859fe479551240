#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "communication/serverConnectionBase.h"
#include "http/tunnelRequest.h"

class EventTimer;
class RtspServerConnection;

// Live RTSP-over-HTTP tunnels by session cookie (lower-cased, compared
// byte-wise). The GET half enters its RTSP connection; POST halves look it up.
// Weak: the registry never keeps a tunnel alive. Loop thread only.
using RtspTunnelMap = std::map<std::string, std::weak_ptr<RtspServerConnection>>;
extern RtspTunnelMap rtspTunnels;

// One half of an RTSP-over-HTTP tunnel on the server port (kind 4). Its first
// request decides the half:
// - GET (Accept: application/x-rtsp-tunnelled): makes the RtspServerConnection
//   that serves the tunnel, becomes its sink (replies and media go out on this
//   socket), answers "HTTP/1.1 200 OK" and enters the cookie in rtspTunnels.
// - POST (Content-Type: application/x-rtsp-tunnelled): binds to the tunnel of
//   its cookie and passes the Base64-decoded body up to it as RTSP input.
//   Nothing is ever answered on a POST socket.
//
// Pairing: a GET whose cookie names a live tunnel is refused; a POST binds only
// to a tunnel whose GET came from the same peer address; a half that goes
// erases the cookie's entry only when it is its own tunnel's.
//
// The tunnel's first RTSP request (through a POST half) must come within the
// TCP connection's detection time after the GET, like a plain connection's
// first request; otherwise the GET half closes ("httpServerConnection(" + peer
// + ") - connection timeout") and the tunnel with it.
//
// Either socket's end ends the whole tunnel (ConnectionClosed reaches the RTSP
// connection, which closes and releases both halves). Refusals close without
// an answer and log the reason at debug level.
//
// Ownership: serverConnections until the first request; then the tunnel's
// RTSP connection holds both halves, each holding its socket. Loop thread
// only; made with std::make_shared.
class HttpServerConnection : public ServerConnectionBase {
 public:
  enum TunnelRole : int32_t { Undecided = 0, PostHalf = 1, GetHalf = 2 };

  explicit HttpServerConnection(std::string address);
  ~HttpServerConnection() override;

  void holdReference(const std::shared_ptr<CommunicatorBase>& reference);

  // Bytes from the socket: the first request, then (POST) the body.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  // Output of the RTSP connection: passed down on the GET half only.
  void onSourceData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  void onMessage(const InterleavedMessageContainer& message,
                 const std::shared_ptr<UserData>& userData) override;
  // ConnectionClosed closes this half; every other event is passed on.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  void close(const std::string& reason);

  // The GET half's reply to a request with that CSeq value (none when empty).
  static std::string getReply(const std::string& cseq);

  int32_t getTunnelRole() const { return tunnelRole; }
  const std::string& getSessionCookie() const { return sessionCookie; }

 private:
  std::string prefix() const { return "httpServerConnection(" + address + ")"; }
  void openGetHalf(const TunnelRequest& request);
  void openPostHalf(const TunnelRequest& request);
  void passBody(const std::string& base64);
  void onFirstRequestTimeout();
  void eraseFromServerConnections();

  std::vector<std::shared_ptr<CommunicatorBase>> heldReferences;
  int32_t tunnelRole = Undecided;
  std::string sessionCookie;
  std::weak_ptr<RtspServerConnection> tunnel;  // the RTSP connection this half belongs to
  std::unique_ptr<EventTimer> firstRequestTimer;  // GET half: until the tunnel's first request
  Base64StreamDecoder decoder;
  bool closed = false;
};
