#include "tcp/tcpClient.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>

#include <cstring>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "communication/userData.h"
#include "serverContext.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

TcpClient::TcpClient(std::string host, uint32_t port)
    : ClientConnectionBase(CommunicatorKind::TcpClient, std::move(host), port) {}

TcpClient::TcpClient(const TcpClient& other)
    : ClientConnectionBase(CommunicatorKind::TcpClient, other.host, other.port) {}

TcpClient::~TcpClient() {
  if (bufferEvent) {
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bufferEvent);
    bufferEvent = nullptr;
  }
  idleTimer.reset();
}

std::chrono::microseconds& TcpClient::idleTimeout() {
  static std::chrono::microseconds timeout = std::chrono::seconds(60);
  return timeout;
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
  const std::string endpoint = host + ":" + std::to_string(port);
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  evutil_addrinfo* addresses = nullptr;
  // Blocks the loop while the name is resolved.
  if (evutil_getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
    warn("tcpClient - get socket address error");
    return false;
  }
  for (evutil_addrinfo* a = addresses; a; a = a->ai_next) {
    bufferevent* bev = bufferevent_socket_new(getServerContext().eventBase, -1,
                                              BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!bev) continue;
    bufferevent_setcb(bev, &TcpClient::onRead, nullptr, &TcpClient::onSocketEvent, this);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    if (bufferevent_socket_connect(bev, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      bufferevent_free(bev);
      continue;
    }
    bufferEvent = bev;
    TV_LOG_DEBUG("tcpClient - connecting to " + endpoint);
    break;
  }
  evutil_freeaddrinfo(addresses);
  if (!bufferEvent) {
    warn("tcpClient - error connect to server");
    return false;
  }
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
  if (self->idleTimer) {
    self->idleTimer->restart();
  } else {
    self->idleTimer = std::make_unique<EventTimer>(
        &TcpClient::onIdleTimeout, std::make_shared<UserDataCommunicatorWeak>(self->weakSelf()),
        idleTimeout(), false);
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
