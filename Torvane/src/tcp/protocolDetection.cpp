#include "tcp/protocolDetection.h"

#include <string_view>

#include "communication/serverConnectionBase.h"
#include "http/httpServerConnection.h"
#include "rtsp/rtspServerConnection.h"
#include "utils/textUtils.h"
#include "websocket/wsServerConnection.h"

namespace {

// Handlers of the protocols, by ProtocolKind; tests replace them through
// setProtocolHandlerFactory. One left null is refused like an unknown protocol.
ProtocolHandlerFactory g_handlerFactories[kProtocolKindCount] = {
    &makeProtocolHandler<RtspServerConnection>,  // Rtsp
    &makeProtocolHandler<WsServerConnection>,  // WebSocket ("rtp", "rtsp", "audio-push")
    &makeProtocolHandler<HttpServerConnection>,  // HttpTunnel (GET and POST halves)
};

constexpr uint64_t kRequestLinePreviewBytes = 200;

ProtocolDetection refused(std::string suffix) {
  ProtocolDetection d;
  d.outcome = ProtocolDetection::Refused;
  d.reasonSuffix = std::move(suffix);
  return d;
}

ProtocolDetection handOver(ProtocolKind kind, std::string suffixWithoutHandler) {
  ProtocolDetection d;
  d.outcome = ProtocolDetection::HandOver;
  d.kind = kind;
  d.reasonSuffix = std::move(suffixWithoutHandler);
  return d;
}

}  // namespace

std::string requestLinePreview(const std::string& buffer) {
  const size_t end = buffer.find_first_of("\r\n");
  return printablePreview(end == std::string::npos ? buffer : buffer.substr(0, end),
                          kRequestLinePreviewBytes);
}

ProtocolDetection detectProtocol(const std::string& buffer, size_t scanned) {
  // The size test comes first: an oversized first read is refused even when
  // it holds a whole head.
  if (buffer.size() > kMaxDetectionBytes) return refused(") - invalid input found: connection closed");
  // The blank line may straddle the old and the new bytes.
  const size_t from = scanned > 3 ? scanned - 3 : 0;
  if (buffer.size() < 4 || buffer.find("\r\n\r\n", from) == std::string::npos) return {};

  const std::string unknown = ") - unknown protocol: " + requestLinePreview(buffer);
  // The protocol words are looked for in the head only: the bytes behind it
  // are the client's data (a tunnel's Base64 body may spell "RTSP" by chance).
  const size_t headEnd = buffer.find("\r\n\r\n") + 4;
  const std::string_view head(buffer.data(), headEnd);
  if (head.find("RTSP") != std::string_view::npos) return handOver(ProtocolKind::Rtsp, unknown);
  if (head.find("HTTP") == std::string_view::npos) return refused(unknown);

  const std::string upgrade = getHeaderValue(buffer, "upgrade:", "\r", true);
  const std::string key = getHeaderValue(buffer, "sec-websocket-key:", "\r", false);
  const std::string protocol = getHeaderValue(buffer, "sec-websocket-protocol:", "\r", false);
  if (upgrade == "websocket" || !key.empty() || !protocol.empty()) {
    // The value comes from the peer: bounded and printable in the log.
    const std::string unknownWs =
        ") - unknown websocket protocol: " + printablePreview(protocol, kRequestLinePreviewBytes);
    ProtocolDetection d;
    if (protocol == "rtp" || protocol == "rtsp" || protocol == "audio-push")
      d = handOver(ProtocolKind::WebSocket, unknownWs);
    else if (protocol == "webrtc")
      d = refused(") - WebRTC protocol is not compiled in");
    else
      d = refused(unknownWs);
    d.gracefulShutdown = !(protocol == "rtp" || protocol == "webrtc");
    return d;
  }

  const std::string accept = getHeaderValue(buffer, "accept:", "\r", true);
  const std::string contentType = getHeaderValue(buffer, "content-type:", "\r", true);
  if (accept == "application/x-rtsp-tunnelled" || contentType == "application/x-rtsp-tunnelled")
    return handOver(ProtocolKind::HttpTunnel, unknown);
  return refused(unknown);
}

ProtocolHandlerFactory protocolHandlerFactory(ProtocolKind kind) {
  const int i = static_cast<int>(kind);
  return i >= 0 && i < kProtocolKindCount ? g_handlerFactories[i] : nullptr;
}

ProtocolHandlerFactory setProtocolHandlerFactory(ProtocolKind kind, ProtocolHandlerFactory factory) {
  const int i = static_cast<int>(kind);
  if (i < 0 || i >= kProtocolKindCount) return nullptr;
  ProtocolHandlerFactory previous = g_handlerFactories[i];
  g_handlerFactories[i] = factory;
  return previous;
}
