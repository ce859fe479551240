#include "tcp/tcpClient.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/dns.h>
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
#include "tcp/dnsResolver.h"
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
    // Also cancels a name lookup still running.
    bufferevent_free(bufferEvent);
    bufferEvent = nullptr;
  }
  if (dnsBase) evdns_base_free(dnsBase, 0);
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
  const std::string endpoint = host + ":" + std::to_string(port);
  if (host.empty() || port == 0 || port > 65535) {
    warn("tcpClient - get socket address error");
    return false;
  }
  // An address needs no lookup; a name is resolved by libevent's own
  // resolver on the loop, never by a blocking call.
  const bool isAddress = DnsResolver::isAddress(host);
  if (!isAddress && !dnsBase) {
    dnsBase = DnsResolver::make();
    if (!dnsBase) {
      warn("tcpClient - get socket address error");
      return false;
    }
  }
  bufferevent* bev = bufferevent_socket_new(getServerContext().eventBase, -1,
                                            BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (!bev) {
    warn("tcpClient - error connect to server");
    return false;
  }
  bufferevent_setcb(bev, &TcpClient::onRead, nullptr, &TcpClient::onSocketEvent, this);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  if (bufferevent_socket_connect_hostname(bev, isAddress ? nullptr : dnsBase, AF_UNSPEC, host.c_str(),
                                          static_cast<int>(port)) != 0) {
    const bool lookupFailed = bufferevent_socket_get_dns_error(bev) != 0;
    bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bev);
    warn(lookupFailed ? "tcpClient - get socket address error" : "tcpClient - error connect to server");
    return false;
  }
  bufferEvent = bev;
  TV_LOG_DEBUG("tcpClient - connecting to " + endpoint);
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
  if ((events & BEV_EVENT_ERROR) && raw->bufferEvent && bufferevent_socket_get_dns_error(raw->bufferEvent) != 0) {
    // The name did not resolve: like an address that does not parse, the
    // connection never began; the next send tries again.
    raw->idleTimer.reset();
    bufferevent_setcb(raw->bufferEvent, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(raw->bufferEvent);
    raw->bufferEvent = nullptr;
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
