/*
 * Serves one WebSocket client between the socket and a protocol handler. Socket bytes collect in
 * receiveBuffer, where readHandshake() takes the upgrade request and readFrames() then takes whole
 * frames, the first text frame calling bindHandler(). Payloads go up through sendToSource, while
 * handler output comes back through onSourceData() or onMessage() and leaves by sendFrame(). The
 * state field moves only forward, from AwaitingUpgrade over Upgraded to HandlerBound, and decides
 * which of these paths are open. Closing goes through close(), which acts differently once a
 * handler listens.
 */
#include "websocket/wsServerConnection.h"

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "rtp/rtpServerConnection.h"
#include "rtsp/rtspServerConnection.h"
#include "communication/userData.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServerConnection.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"
#include "websocket/wsFrame.h"
#include "websocket/wsUpgradeRequest.h"

WsServerConnection::WsServerConnection(std::string peer)
    : ServerConnectionBase(CommunicatorKind::WsServerConnection, std::move(peer)) {}

WsServerConnection::~WsServerConnection() { firstRequestTimer.reset(); }

void WsServerConnection::holdReference(const std::shared_ptr<CommunicatorBase>& reference) {
  heldReferences.push_back(reference);
}

void WsServerConnection::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (closed) return;
  // A close below may release the last owner.
  auto self = sharedSelf<WsServerConnection>();
  receiveBuffer.append(message.payload);
  // Made once, with the first bytes, and not restarted by later ones, so a client that sends
  // slowly gains no extra time.
  if (!firstRequestTimer) {
    // The payload holds this connection weakly: the timer never keeps it alive.
    auto callback = [](const std::shared_ptr<UserData>& data) {
      auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
      auto connection = weak ? std::dynamic_pointer_cast<WsServerConnection>(weak->communicator.lock())
                             : nullptr;
      if (connection) connection->onFirstRequestTimeout();
    };
    firstRequestTimer =
        std::make_unique<EventTimer>(callback, std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
                                     TcpServerConnection::times().detection, false);
  }
  if (state == AwaitingUpgrade) {
    readHandshake();
    return;
  }
  readFrames();
}

// Starts again from the front of receiveBuffer on each call, because the reader keeps nothing
// between calls.
void WsServerConnection::readHandshake() {
  const WsUpgradeRequest request = WsUpgradeRequest::read(receiveBuffer);
  if (request.status == WsUpgradeRequest::NeedMore) {
    // The size limit counts only while the end of the head is still missing; a whole head is
    // accepted together with whatever follows it.
    if (receiveBuffer.size() > WsUpgradeRequest::kMaxHeadBytes)
      close(prefix() + " - invalid input data");
    return;
  }
  if (request.status == WsUpgradeRequest::Missing) {
    close(prefix() + " - \"Sec-WebSocket-Key:\" or \"Sec-WebSocket-Protocol\" not found");
    return;
  }
  state = Upgraded;
  // The match is exact and respects letter case; any value other than "rtsp" and "audio-push"
  // selects Rtp.
  handlerKind = request.protocol == "rtsp"         ? Rtsp
                : request.protocol == "audio-push" ? AudioPush
                                                   : Rtp;
  if (handlerKind == AudioPush) {
    close(prefix() +
          " - audio push support is not build in (recompile without AUDIO_CODEC_DISABLED)");
    return;
  }
  // The request must leave the buffer before readFrames() runs, or its first letters would be
  // parsed as a frame head.
  receiveBuffer.erase(0, request.length);
  // Bytes behind the request wait for the next read.
  sendDataToSinks(DataMessage(request.reply()));
}

void WsServerConnection::readFrames() {
  // One read may bring several frames or only part of one, so the loop takes whole frames until
  // the buffer is empty or a partial one is left. Testing closed each round stops it if handling a
  // frame led to close().
  while (!receiveBuffer.empty() && !closed) {
    WsFrame frame;
    // The limit covers the head too: a declared payload of 499995 bytes needs the 10-byte head
    // form, which makes at least 500005, and is refused although the payload alone would fit.
    const WsFrame::ParseStatus status = frame.parseBounded(receiveBuffer, WsFrame::kMaxBufferedBytes);
    if (status == WsFrame::ParseStatus::TooLarge) {
      // A frame that could never be buffered within the limit is refused as
      // soon as its head is read, not after half a megabyte of it.
      close(prefix() + " - invalid input data");
      return;
    }
    if (status == WsFrame::ParseStatus::Incomplete) {
      if (receiveBuffer.size() > WsFrame::kMaxBufferedBytes) close(prefix() + " - invalid input data");
      return;
    }
    // RFC 6455 requires clients to mask their frames, so an unmasked one ends the connection just
    // like a Close frame. The empty text keeps close() from logging this ordinary end.
    if (frame.getOpcode() == WsFrame::Close || !frame.getMasked()) {
      // No close frame is answered; the rest of the input goes with the connection.
      close("");
      return;
    }
    switch (frame.getOpcode()) {
      case WsFrame::Text: {
        // Binding comes before forwarding, so that this same message is the first one the new
        // handler receives.
        if (state == Upgraded) bindHandler();
        DataMessage payload(std::move(frame.getPayload()));
        sendToSource(payload);
        break;
      }
      case WsFrame::Binary:
        // Binary frames ahead of the first text message are dropped, since there is no handler yet
        // to take them.
        if (state == HandlerBound) {
          DataMessage payload(std::move(frame.getPayload()));
          payload.attributes.binary = true;
          sendToSource(payload);
        }
        break;
      case WsFrame::Ping:
        // A pong must carry the ping's payload back. It goes straight to the sinks and so works
        // before a handler is bound as well.
        sendFrame(DataMessage(frame.getPayload()), WsFrame::Pong);
        break;
      default:
        break;  // continuation, pong, reserved opcodes
    }
  }
}

// Creates the handler for the chosen sub-protocol, gives it ownership of this connection and links
// the two in both directions. Called once, on the first text frame in state Upgraded.
void WsServerConnection::bindHandler() {
  auto self = sharedSelf<WsServerConnection>();
  std::shared_ptr<ServerConnectionBase> handler;
  if (handlerKind == Rtsp) {
    auto rtsp = std::make_shared<RtspServerConnection>(address);
    // The handler owns this connection from here on, while the handler member is only a weak
    // pointer; a strong one would form a cycle that never frees either.
    rtsp->holdReference(self);
    handler = rtsp;
  } else {
    auto rtp = std::make_shared<RtpServerConnection>(address);
    rtp->holdReference(self);
    handler = rtp;
  }
  this->handler = handler;
  // The handler takes this connection's place as the socket's one owner.
  auto entry = serverConnections.find(getId().id);
  // The pointer comparison leaves an entry alone that holds another object under the same id. The
  // handler's held reference and self keep this object alive through the erase.
  if (entry != serverConnections.end() && entry->second.get() == this) serverConnections.erase(entry);
  // The local pointer ends with this function, so the registry entry is what keeps the handler
  // alive afterwards.
  serverConnections[handler->getId().id] = handler;
  handler->addSink(self, nullptr, true, true);
  setSource(handler, nullptr, true, true);
  // With a listener present, close() now tells the handler instead of removing a registry entry.
  addListener(handler);
  state = HandlerBound;
}

// A handler that is already gone locks to null, fails both casts and counts as having had its
// request, so the timeout then leaves the connection alone.
bool WsServerConnection::hadFirstRequest() const {
  if (state != HandlerBound) return false;
  const auto bound = handler.lock();
  if (auto rtp = std::dynamic_pointer_cast<RtpServerConnection>(bound))
    return rtp->getState() != RtpServerConnection::Unbound;
  if (auto rtsp = std::dynamic_pointer_cast<RtspServerConnection>(bound))
    return rtsp->getState() != RtspMessage::UNKNOWN;
  return true;
}

void WsServerConnection::onFirstRequestTimeout() {
  auto self = sharedSelf<WsServerConnection>();
  if (closed || hadFirstRequest()) return;
  close(prefix() + " - connection timeout");
}

void WsServerConnection::sendFrame(uint8_t opcode, const char* data, size_t size,
                                   const MessageAttributes& attributes) {
  DataMessage frame;
  // headSize gives the exact head length, so head and payload fit one allocation: 200 payload
  // bytes reserve 4 + 200 = 204.
  frame.payload.reserve(WsFrame::headSize(size) + size);
  WsFrame::appendHead(frame.payload, true, opcode, false, size);
  frame.payload.append(data, size);
  // The handler's flag and end of stream travel with the frame to the socket.
  frame.attributes = attributes;
  sendDataToSinks(frame);
}

void WsServerConnection::sendFrame(const DataMessage& message, uint8_t opcode) {
  sendFrame(opcode, message.data(), message.size(), message.attributes);
}

void WsServerConnection::onSourceData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (state != HandlerBound) return;
  sendFrame(message, message.attributes.binary ? WsFrame::Binary : WsFrame::Text);
}

// A container without a message or without data still sends an empty binary frame, because its
// attributes, such as the end of stream, must reach the socket.
void WsServerConnection::onMessage(const InterleavedMessageContainer& container,
                                   const std::shared_ptr<UserData>&) {
  if (state != HandlerBound) return;
  const InterleavedMessage* message = container.message.get();
  if (message && message->getData()) {
    sendFrame(WsFrame::Binary, reinterpret_cast<const char*>(message->getData()), message->getSize(),
              container.attributes);
  } else {
    sendFrame(WsFrame::Binary, nullptr, 0, container.attributes);
  }
}

void WsServerConnection::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                 const std::shared_ptr<EventMetadata>& data) {
  // Holds the object through close() or the listeners, either of which may drop the last outside
  // reference.
  auto self = sharedSelf<WsServerConnection>();
  if (event == EventCode::ConnectionClosed) {
    close(text);
    return;
  }
  notifyListeners(event, text, data);
}

// Listeners are checked before closed, so with a handler bound each call passes its text on, while
// without one a second call does nothing.
void WsServerConnection::close(const std::string& text) {
  if (hasListeners()) {
    // The handler ends the chain (and with it this connection).
    closed = true;
    notifyListeners(EventCode::ConnectionClosed, text);
    return;
  }
  if (closed) return;
  closed = true;
  if (!text.empty()) TV_LOG_DEBUG(text);
  // Erasing the entry may release the last owner, so no member may be used after it; callers that
  // go on working hold their own self pointer.
  auto entry = serverConnections.find(getId().id);
  if (entry != serverConnections.end() && entry->second.get() == this) serverConnections.erase(entry);
}
