#include "tcp/tcpClient.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include <cstring>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "communication/userData.h"
#include "serverContext.h"
#include "tcp/dnsResolver.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

TcpClient::TcpClient(std::string host, uint32_t port)
    : ClientConnectionBase(CommunicatorKind::TcpClient, std::move(host), port) {}

TcpClient::TcpClient(const TcpClient& other)
    : ClientConnectionBase(CommunicatorKind::TcpClient, other.host, other.port) {}

TcpClient::~TcpClient() {
  DnsResolver::close(bufferEvent);
  idleTimer.reset();
}

std::chrono::microseconds& TcpClient::idleTimeout() {
  static std::chrono::microseconds timeout = std::chrono::seconds(60);
  return timeout;
}

std::chrono::microseconds& TcpClient::firstReplyTimeout() {
  static std::chrono::microseconds timeout = std::chrono::seconds(20);
  return timeout;
}

void TcpClient::armTimer(std::chrono::microseconds delay) {
  idleTimer = std::make_unique<EventTimer>(
      &TcpClient::onIdleTimeout, std::make_shared<UserDataCommunicatorWeak>(weakSelf()), delay, false);
}

void TcpClient::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (!bufferEvent && !connect()) return;
  // Queued also while connecting; written once the socket is writable.
  evbuffer_add(bufferevent_get_output(bufferEvent), message.data(), message.size());
  sentBytes += message.size();
}

void TcpClient::warn(const std::string& text) {
  // The error object lives only while the listeners are called.
  RuntimeError error = TV_RUNTIME_ERROR("");
  notifyListeners(EventCode::Warning, text, std::make_shared<MetadataError>(&error, 500));
}

bool TcpClient::connect() {
  bool addressError = false;
  bufferevent* bev = DnsResolver::connect(host, port, &TcpClient::onRead, &TcpClient::onSocketEvent, this,
                                          addressError);
  if (!bev) {
    warn(addressError ? "tcpClient - get socket address error" : "tcpClient - error connect to server");
    return false;
  }
  bufferEvent = bev;
  TV_LOG_DEBUG("tcpClient - connecting to " + host + ":" + std::to_string(port));
  // A connect that never completes and a peer that never answers both end.
  armTimer(firstReplyTimeout());
  return true;
}

void TcpClient::end(const std::string& text) {
  if (ended) return;
  ended = true;
  bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
  // The connection is over: its idle limit must not report it a second time.
  idleTimer.reset();
  notifyListeners(EventCode::StreamEnded, text);
}

void TcpClient::onSocketEvent(bufferevent*, short events, void* arg) {
  // Deferred callbacks restore the error number of the failed operation.
  const int error = EVUTIL_SOCKET_ERROR();
  auto* raw = static_cast<TcpClient*>(arg);
  auto self = raw->sharedSelf<TcpClient>();
  if (events & BEV_EVENT_CONNECTED)
    TV_LOG_DEBUG("tcpClient - connected to " + raw->host + ":" + std::to_string(raw->port));
  if (DnsResolver::lookupFailed(raw->bufferEvent, events)) {
    // The name did not resolve: like an address that does not parse, the
    // connection never began; the next send tries again.
    raw->idleTimer.reset();
    DnsResolver::close(raw->bufferEvent);
    raw->warn("tcpClient - get socket address error");
    return;
  }
  std::string text;
  if (events & BEV_EVENT_EOF) text = "tcpClient - EOF";
  if (events & BEV_EVENT_ERROR)
    text = std::string("tcpClient - communication error: ") + evutil_socket_error_to_string(error);
  if (!text.empty()) raw->end(text);
}

void TcpClient::onRead(bufferevent* bev, void* arg) {
  auto* raw = static_cast<TcpClient*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  const size_t n = evbuffer_get_length(input);
  std::string bytes(n, '\0');
  if (n != 0) evbuffer_remove(input, bytes.data(), n);
  raw->receivedBytes += n;
  // Held for the call: a sink may release the client.
  auto self = raw->sharedSelf<TcpClient>();
  if (!self) return;
  if (self->idleTimer && self->receivedBytes != n) {
    self->idleTimer->restart();
  } else {
    self->armTimer(idleTimeout());  // from the first reply on: the idle limit
  }
  self->sendDataToSinks(DataMessage(std::move(bytes)));
}

void TcpClient::onIdleTimeout(const std::shared_ptr<UserData>& payload) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(payload);
  if (!weak) return;
  auto self = std::dynamic_pointer_cast<TcpClient>(weak->communicator.lock());
  if (!self || !self->bufferEvent) return;
  self->end("tcpClient - connection timeout");
}
