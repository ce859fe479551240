#include "http/httpServerConnection.h"

#include "communication/communicatorId.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "rtsp/rtspServerConnection.h"
#include "communication/userData.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServerConnection.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"

RtspTunnelMap rtspTunnels;

namespace {

// Whether two weak references name the same object, also after it has gone.
bool sameOwner(const std::weak_ptr<RtspServerConnection>& a,
               const std::weak_ptr<RtspServerConnection>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

HttpServerConnection::HttpServerConnection(std::string address)
    : ServerConnectionBase(CommunicatorKind::HttpServerConnection, std::move(address)) {}

HttpServerConnection::~HttpServerConnection() {
  firstRequestTimer.reset();
  // Only this tunnel's own entry: a later GET may have entered the same cookie
  // once this tunnel was gone, and that tunnel stays reachable.
  if (!sessionCookie.empty() && tunnelRole != Undecided) {
    auto it = rtspTunnels.find(sessionCookie);
    if (it != rtspTunnels.end() && sameOwner(it->second, tunnel)) rtspTunnels.erase(it);
  }
  // heldReferences (the socket) go with the members.
}

void HttpServerConnection::holdReference(const std::shared_ptr<CommunicatorBase>& reference) {
  heldReferences.push_back(reference);
}

std::string HttpServerConnection::getReply(const std::string& cseq) {
  std::string reply = "HTTP/1.1 200 OK\r\n";
  if (!cseq.empty()) reply += "CSeq: " + cseq + "\r\n";
  reply +=
      "Server: Kestrova Media Server\r\n"
      "Cache-Control: no-store\r\n"
      "Pragma: no-cache\r\n"
      "Content-Type: application/x-rtsp-tunnelled\r\n"
      "Date: " +
      RtspServerConnection::httpDate() + "\r\n\r\n";
  return reply;
}

void HttpServerConnection::eraseFromServerConnections() {
  auto it = serverConnections.find(getId().id);
  if (it != serverConnections.end() && it->second.get() == this) serverConnections.erase(it);
}

void HttpServerConnection::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (closed) return;
  // A refusal below may release the last owner.
  auto self = sharedSelf<HttpServerConnection>();
  switch (tunnelRole) {
    case Undecided: {
      const TunnelRequest request = TunnelRequest::parse(message.payload);
      switch (request.role) {
        case TunnelRequest::Unsupported:
          close(prefix() + " - unsupported protocol found");
          return;
        case TunnelRequest::MissingCookie:
          close(prefix() + " - \"x-sessioncookie:\" not found");
          return;
        case TunnelRequest::Get:
          openGetHalf(request);
          return;
        case TunnelRequest::Post:
          openPostHalf(request);
          return;
      }
      return;
    }
    case PostHalf:
      passBody(message.payload);
      return;
    default:
      return;  // the GET half carries nothing from the client
  }
}

void HttpServerConnection::openGetHalf(const TunnelRequest& request) {
  auto self = sharedSelf<HttpServerConnection>();
  auto existing = rtspTunnels.find(request.cookie);
  if (existing != rtspTunnels.end() && !existing->second.expired()) {
    // A live tunnel keeps its cookie: a second GET must not take its output.
    close(prefix() + " - session cookie already in use");
    return;
  }
  sessionCookie = request.cookie;
  auto rtsp = std::make_shared<RtspServerConnection>(address);
  rtsp->holdReference(self);
  tunnel = rtsp;
  eraseFromServerConnections();
  serverConnections[rtsp->getId().id] = rtsp;
  rtsp->addSink(self, nullptr, true, true);
  addListener(rtsp);
  rtspTunnels[sessionCookie] = rtsp;
  tunnelRole = GetHalf;
  // The payload holds this half weakly: the timer never keeps it alive.
  auto callback = [](const std::shared_ptr<UserData>& data) {
    auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
    auto half = weak ? std::dynamic_pointer_cast<HttpServerConnection>(weak->communicator.lock()) : nullptr;
    if (half) half->onFirstRequestTimeout();
  };
  firstRequestTimer =
      std::make_unique<EventTimer>(callback, std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
                                   TcpServerConnection::times().detection, false);
  sendDataToSinks(DataMessage(getReply(request.cseq)));
}

void HttpServerConnection::onFirstRequestTimeout() {
  auto self = sharedSelf<HttpServerConnection>();
  auto rtsp = tunnel.lock();
  // A POST half has brought the tunnel's first request: it lives on.
  if (closed || !rtsp || rtsp->getState() != RtspMessage::UNKNOWN) return;
  close(prefix() + " - connection timeout");
}

void HttpServerConnection::openPostHalf(const TunnelRequest& request) {
  auto self = sharedSelf<HttpServerConnection>();
  auto it = rtspTunnels.find(request.cookie);
  std::shared_ptr<RtspServerConnection> rtsp =
      it == rtspTunnels.end() ? nullptr : it->second.lock();
  if (!rtsp) {
    close(prefix() + " - rtspServerConnection not found");
    return;
  }
  if (rtsp->getAddress() != address) {
    // Knowing a cookie is not enough to inject requests into someone's tunnel.
    close(prefix() + " - rtspServerConnection belongs to another peer");
    return;
  }
  sessionCookie = request.cookie;
  tunnel = rtsp;
  rtsp->holdReference(self);
  eraseFromServerConnections();
  setSource(rtsp, nullptr, true, true);
  addListener(rtsp);
  tunnelRole = PostHalf;
  passBody(request.body);
}

void HttpServerConnection::passBody(const std::string& base64) {
  const uint64_t invalidBefore = decoder.invalidPieces();
  DataMessage decoded(decoder.feed(base64));
  if (decoder.invalidPieces() != invalidBefore)
    TV_LOG_DEBUG(prefix() + " - invalid Base64 in the request body: rest of the read dropped");
  if (!decoded.empty()) sendToSource(decoded);
}

void HttpServerConnection::onSourceData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (tunnelRole == GetHalf) sendDataToSinks(message);
}

void HttpServerConnection::onMessage(const InterleavedMessageContainer& message,
                                     const std::shared_ptr<UserData>&) {
  if (tunnelRole == GetHalf) sendMessageToSinks(message);
}

void HttpServerConnection::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                   const std::shared_ptr<EventMetadata>& data) {
  if (event == EventCode::ConnectionClosed) {
    // A client may close its request connection right after its last request
    // (TEARDOWN): the tunnel then ends after what is queued for the GET socket
    // has been written, instead of dropping the replies still on their way.
    auto rtsp = tunnel.lock();
    if (tunnelRole == PostHalf && rtsp && !closed) {
      closed = true;
      rtsp->finish(text);
      return;
    }
    close(text);
    return;
  }
  notifyListeners(event, text, data);
}

void HttpServerConnection::close(const std::string& reason) {
  if (closed) return;
  closed = true;
  auto self = sharedSelf<HttpServerConnection>();
  if (!notifyClosedOrLog(reason)) eraseFromServerConnections();
}
