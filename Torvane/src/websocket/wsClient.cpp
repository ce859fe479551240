/*
 * Drives one WebSocket connection from bufferevent callbacks and two timers. Outgoing messages
 * pass from onSinkData through connect to sendFrame, which writes to the socket once open_ is set
 * and to pending_ before that. Incoming bytes are gathered by onRead in receive_, which
 * onHandshakeReply reads until a 101 reply is accepted and processFrames reads from then on. Two
 * more flags steer input: rejected_ discards it after a refused handshake, and detached_ stops its
 * processing altogether.
 */
#include "websocket/wsClient.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "rtsp/rtspMessage.h"
#include "tcp/dnsResolver.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"
#include "utils/textUtils.h"
#include "websocket/wsFrame.h"

WsClient::WsClient(std::string host, uint32_t port, std::string path, std::string user,
                   std::string password, std::string hostHeader, std::string subProtocol)
    : ClientConnectionBase(kKind, std::move(host), port),
      path_(std::move(path)),
      hostHeader_(std::move(hostHeader)),
      subProtocol_(std::move(subProtocol)) {
  auth_.scheme = HttpAuth::Scheme::Basic;
  auth_.user = std::move(user);
  auth_.password = std::move(password);
  // Made once per client and kept across the 401 retry; onHandshakeReply checks the server's
  // accept value against this same key.
  key_ = base64Encode(randomAlphanumeric(16));
  if (path_.empty()) path_ = "/";
}

WsClient::WsClient(const WsClient& other)
    : WsClient(other.host, other.port, other.path_, other.auth_.user, other.auth_.password,
               other.hostHeader_, other.subProtocol_) {}

WsClient::~WsClient() {
  // The socket callbacks carry a raw `this`, so they must be gone before the members they use are
  // destroyed.
  closeSocket();
  pingTimer_.reset();
  receiveTimer_.reset();
}

// The line comes from the caller, so that the error names the place of the failure and not this
// helper.
void WsClient::reportError(uint32_t event, const std::string& text, int32_t status, int line) {
  RuntimeError error(text, __FILE__, line);
  notifyListeners(event, text, std::make_shared<MetadataError>(&error, status));
}

std::string WsClient::handshakeRequest() {
  // The authorization text is inserted with no line end of its own added here, so it must be
  // either empty or complete header lines.
  return "GET " + path_ + " HTTP/1.1\r\n" + auth_.authorizationHeader("GET", path_) +
         "User-Agent: Kestrova Media Server\r\n" + "Host: " + hostHeader_ + "\r\n" +
         "Pragma: no-cache\r\nCache-Control: no-cache\r\n" +
         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
         "Sec-WebSocket-Key: " + key_ + "\r\n" + "Sec-WebSocket-Protocol: " + subProtocol_ +
         "\r\n\r\n";
}

void WsClient::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  // connect() may notify listeners, and one of them could release the last other reference; this
  // one keeps the client alive until the method returns.
  auto self = sharedSelf();
  if (!connect()) return;
  sendFrame(message.getPayload(), WsFrame::Text);
}

bool WsClient::connect() {
  // Any existing socket counts, even one whose handshake is still running. That is why the paths
  // that want a new connection call closeSocket() first.
  if (socket_) return true;
  bool addressError = false;
  socket_ = DnsResolver::connect(host, port, &WsClient::onReadCallback, &WsClient::onEventCallback, this,
                                 addressError);
  if (!socket_) {
    reportError(EventCode::Warning,
                addressError ? "wsClient - get socket address error" : "wsClient - error connect to server", 500,
                __LINE__);
    return false;
  }
  // Queued: the handshake goes out as soon as the connection stands.
  const std::string request = handshakeRequest();
  // Goes straight to the socket's output and not through pending_, which is held back until the
  // server has accepted this very request.
  evbuffer_add(bufferevent_get_output(socket_), request.data(), request.size());
  sentBytes += request.size();
  TV_LOG_DEBUG("wsClient - connecting to " + host + ":" + std::to_string(port));
  detached_ = false;
  pingTimer_ = std::make_unique<EventTimer>(
      &WsClient::onPingTimer, std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
      std::chrono::seconds(kPingSeconds), true);
  return true;
}

void WsClient::sendFrame(const std::string& payload, uint8_t opcode) {
  WsFrame frame;
  frame.setFin(true);
  frame.setOpcode(opcode);
  frame.setMasked(true);
  // A new key for every frame, as RFC 6455 asks of clients; randomBytes throws when there is no
  // random source, and then nothing is sent or held.
  frame.setMaskKey(randomBytes(4));
  frame.setPayload(payload);
  std::string bytes;
  frame.serialize(bytes);
  if (open_ && socket_) {
    evbuffer_add(bufferevent_get_output(socket_), bytes.data(), bytes.size());
    sentBytes += bytes.size();
    return;
  }
  // The limit covers the serialized size, head and mask key included. With 8388600 bytes held, a
  // 20-byte frame is dropped because 8388620 exceeds 8388608, while an 8-byte one still fits.
  // Frames already held stay in order.
  if (pending_.size() + bytes.size() > kMaxPendingOutput) {
    TV_LOG_DEBUG("wsClient - handshake pending, frame dropped");
    return;
  }
  pending_ += bytes;
}

void WsClient::detachSocket() {
  if (socket_) bufferevent_setcb(socket_, nullptr, nullptr, nullptr, nullptr);
  detached_ = true;
  // The end is reported once: a later receive time-out has nothing to end.
  receiveTimer_.reset();
}

void WsClient::closeSocket() { DnsResolver::close(socket_); }

void WsClient::onReadCallback(bufferevent*, void* arg) { static_cast<WsClient*>(arg)->onRead(); }

void WsClient::onEventCallback(bufferevent*, short events, void* arg) {
  static_cast<WsClient*>(arg)->onSocketEvent(events);
}

void WsClient::onSocketEvent(short events) {
  auto self = sharedSelf();
  // Tested before the event bits, because a failed name lookup leaves the client ready for another
  // connect(), whereas the errors below end it.
  if (DnsResolver::lookupFailed(socket_, events)) {
    // As when the name fails at once: no connection began, the frames that
    // waited for it are dropped, and the next message tries again.
    closeSocket();
    pingTimer_.reset();
    pending_.clear();
    reportError(EventCode::Warning, "wsClient - get socket address error", 500, __LINE__);
    return;
  }
  // Only the TCP connection stands at this point; open_ stays false until onHandshakeReply has
  // checked the answer.
  if (events & BEV_EVENT_CONNECTED) {
    TV_LOG_DEBUG("wsClient - connected to " + host + ":" + std::to_string(port));
    return;
  }
  std::string text;
  if (events & BEV_EVENT_EOF) text = "wsClient - EOF";
  if (events & BEV_EVENT_ERROR)
    text = std::string("wsClient - communication error: ") +
           evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR());
  // Events with neither EOF nor error are ignored. When both bits are set, the error text has
  // replaced the EOF text.
  if (text.empty()) return;
  // Detached before the listeners run, so no further socket event can report the end a second
  // time.
  detachSocket();
  notifyListeners(EventCode::StreamEnded, text);
}

void WsClient::onRead() {
  if (!socket_ || detached_) return;
  auto self = sharedSelf();
  evbuffer* input = bufferevent_get_input(socket_);
  const size_t n = evbuffer_get_length(input);
  if (n == 0) return;
  // New bytes go behind the unconsumed ones, since a reply head or a frame may arrive spread over
  // several reads.
  const size_t old = receive_.size();
  receive_.resize(old + n);
  evbuffer_remove(input, &receive_[old], n);
  receivedBytes += n;
  // Replacing the timer restarts the 60 seconds, so it fires only after that long without received
  // bytes.
  receiveTimer_ = std::make_unique<EventTimer>(
      &WsClient::onReceiveTimer, std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
      std::chrono::seconds(kReceiveTimeoutSeconds), false);
  if (!open_)
    onHandshakeReply();
  else
    processFrames();
}

void WsClient::onHandshakeReply() {
  if (rejected_) {
    // The server turned the handshake down: its further bytes mean nothing
    // to us, but the socket stays watched so that its end is reported.
    receive_.clear();
    return;
  }
  const size_t headEnd = receive_.find("\r\n\r\n");
  if (headEnd == std::string::npos || receive_.find("HTTP") == std::string::npos) {
    if (receive_.size() > kMaxHandshakeReply) {
      detachSocket();
      reportError(EventCode::Error, "wsClient - invalid input data", 500, __LINE__);
    }
    return;
  }
  const std::string header = receive_.substr(0, headEnd);
  std::vector<std::string> words;
  // Two parts are enough: "HTTP/1.1 101 Switching Protocols" gives "HTTP/1.1" and "101". A status
  // that cannot be read stays 500 and ends in the rejection below.
  splitByChar(header, ' ', words, 2);
  uint32_t status = 500;
  if (words.size() >= 2) {
    bool ok = false;
    const uint32_t value = parseUnsigned(words[1], &ok);
    if (ok) status = value;
  }
  if (status == 101) {
    // The head was cut before its final line end; the added "\r" gives its last header the same
    // terminator as the others.
    if (getHeaderValue(header + "\r", "sec-websocket-accept:", "\r", false) != wsAcceptKey(key_)) {
      rejected_ = true;
      receive_.clear();
      reportError(EventCode::Error, "wsClient - \"Sec-WebSocket-Accept:\" invalid or not found", 500,
                  __LINE__);
      return;
    }
    if (getHeaderValue(header + "\r", "sec-websocket-protocol:", "\r", false) != subProtocol_) {
      rejected_ = true;
      receive_.clear();
      reportError(EventCode::Error, "wsClient - unknown or not specified WS protocol", 500, __LINE__);
      return;
    }
    open_ = true;
    receive_.erase(0, headEnd + 4);
    // Held frames go out before any received frame is handled, so replies made in processFrames
    // cannot overtake them.
    if (!pending_.empty() && socket_) {
      evbuffer_add(bufferevent_get_output(socket_), pending_.data(), pending_.size());
      sentBytes += pending_.size();
      pending_.clear();
    }
    // The server may send its first frames together with the reply; they must be handled now, as
    // no further read event is certain to follow.
    if (!receive_.empty()) processFrames();
    return;
  }
  // retried_ limits this to one attempt; a second 401 falls through to the rejection. pending_ is
  // left alone, so the waiting frames go out once the new connection is accepted. connect()
  // reports its own failure.
  if (status == 401 && !retried_) {
    auth_.parseChallenge(getHeaderValue(header + "\r", "www-authenticate:", "\r", false));
    retried_ = true;
    closeSocket();
    pingTimer_.reset();
    receive_.clear();
    connect();
    return;
  }
  // 404 and 503 are reported to listeners as the end of the stream, every other refusal as an
  // error.
  const uint32_t event = (status == 404 || status == 503) ? EventCode::StreamEnded : EventCode::Error;
  rejected_ = true;
  receive_.clear();
  reportError(event, "wsClient - server rejected request: " + header, static_cast<int32_t>(status),
              __LINE__);
}

void WsClient::processFrames() {
  // Each complete frame is erased from receive_ by the parser, so the loop moves on by itself.
  // detached_ is tested again each time because a sink called below may have led to a detach.
  while (!receive_.empty() && !detached_) {
    WsFrame frame;
    const WsFrame::ParseStatus result = frame.parseBounded(receive_, kMaxInput);
    if (result == WsFrame::ParseStatus::Incomplete && receive_.size() <= kMaxInput) return;
    // A declared length beyond the limit is refused as soon as the frame's head is readable,
    // without waiting for the payload.
    if (result != WsFrame::ParseStatus::Complete) {
      detachSocket();
      receive_.clear();
      reportError(EventCode::Error, "wsClient - invalid input data", 500, __LINE__);
      return;
    }
    switch (frame.getOpcode()) {
      case WsFrame::Close:
        detachSocket();
        receive_.clear();
        notifyListeners(EventCode::StreamEnded, "");
        return;
      case WsFrame::Text:
      case WsFrame::Binary: {
        DataMessage message(frame.getPayload());
        sendDataToSinks(message);
        break;
      }
      case WsFrame::Ping:
        // The pong must carry the ping's payload back unchanged.
        sendFrame(frame.getPayload(), WsFrame::Pong);
        break;
      default:
        break;
    }
  }
}

void WsClient::onPingTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  if (!weak) return;
  auto client = std::dynamic_pointer_cast<WsClient>(weak->communicator.lock());
  if (!client) return;
  // Uses the normal send path, so a ping that falls due before the handshake completes waits in
  // pending_ like any other frame.
  client->sendFrame("PING", WsFrame::Ping);
}

void WsClient::onReceiveTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  if (!weak) return;
  auto client = std::dynamic_pointer_cast<WsClient>(weak->communicator.lock());
  if (!client) return;
  client->detachSocket();
  client->notifyListeners(EventCode::StreamEnded, "wsClient - connection timeout");
}
