#pragma once

#include <cstddef>
#include <memory>
#include <string>

class ServerConnectionBase;

// The protocols served on the one server port besides refusals.
enum class ProtocolKind : int { Rtsp = 0, WebSocket = 1, HttpTunnel = 2 };
constexpr int kProtocolKindCount = 3;

// What the first request of an accepted socket asks for, decided from the
// accumulated bytes alone (no socket), so the decision table is tested as is.
struct ProtocolDetection {
  enum Outcome {
    NeedMore,  // no "\r\n\r\n" yet: keep reading
    Refused,   // close with reasonSuffix, answer nothing
    HandOver,  // give the connection to the handler of `kind`
  };
  Outcome outcome = NeedMore;
  ProtocolKind kind = ProtocolKind::Rtsp;
  // Decided once a WebSocket upgrade is seen: streams of the "rtp" and
  // "webrtc" sub-protocols are not drained at their end (the peer closes).
  bool gracefulShutdown = true;
  // Refused: the text after "tcpServerConnection(" + peer. HandOver: the text
  // used instead when no handler for `kind` is made (its factory unset or
  // failing), so such a request is refused exactly like an unknown one.
  std::string reasonSuffix;
};

// Largest first request kept while waiting for "\r\n\r\n" (one byte less than 1 MiB).
constexpr size_t kMaxDetectionBytes = 1048575;

// The table of the first request: "RTSP" anywhere wins, then "HTTP" with a
// WebSocket upgrade (by sub-protocol) or a tunnel half; anything else is
// refused. More than kMaxDetectionBytes is refused before the head is looked at.
// scanned: how many leading bytes an earlier call already searched for the end
// of the head, so that a head arriving in many pieces is not searched anew each time.
ProtocolDetection detectProtocol(const std::string& buffer, size_t scanned = 0);

// For log lines of refused requests: the request line alone (never the
// headers, which may carry cookies or credentials), at most 200 bytes,
// "[binary]" when it is not printable text.
std::string requestLinePreview(const std::string& buffer);

// ---------------------------------------------------------------------------
// The one dispatch point from a recognised protocol to its handler.
//
// A factory makes the handler for the peer's address with shared ownership
// and hands it the transport below it (the handler's holdReference), which it
// keeps alive from then on. The transport is a TcpServerConnection, or for a
// tunnel the HttpServerConnection that carries it.
using ProtocolHandlerFactory = std::shared_ptr<ServerConnectionBase> (*)(
    const std::string& peer, const std::shared_ptr<ServerConnectionBase>& transport);

// The factory for any handler class with a (peer address) constructor and a
// holdReference(shared_ptr<ServerConnectionBase>) operation.
template <typename Handler>
std::shared_ptr<ServerConnectionBase> makeProtocolHandler(
    const std::string& peer, const std::shared_ptr<ServerConnectionBase>& transport) {
  auto handler = std::make_shared<Handler>(peer);
  handler->holdReference(transport);
  return handler;
}

// The factory registered for a protocol; null when a test has unset it.
ProtocolHandlerFactory protocolHandlerFactory(ProtocolKind kind);

// Replaces a protocol's factory and returns the previous one (tests plug in
// their own handlers through it).
ProtocolHandlerFactory setProtocolHandlerFactory(ProtocolKind kind, ProtocolHandlerFactory factory);
