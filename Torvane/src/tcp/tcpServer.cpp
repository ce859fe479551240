#include "tcp/tcpServer.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServerConnection.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"

TcpServer::Limits& TcpServer::limits() {
  static Limits l;
  return l;
}

TcpServer::TcpServer(std::string address, int32_t port) : address(std::move(address)), port(port) {}

TcpServer::~TcpServer() {
  trimTimer.reset();
  resumeTimer.reset();
  if (listener) evconnlistener_free(listener);
}

bool TcpServer::start() {
  const std::string text = address + ":" + std::to_string(static_cast<uint32_t>(port));
  // Room for an IPv4 address only; the parser also refuses port 0 and ports
  // above 65535.
  sockaddr_in socketAddress{};
  int length = sizeof socketAddress;
  if (evutil_parse_sockaddr_port(text.c_str(), reinterpret_cast<sockaddr*>(&socketAddress),
                                 &length) != 0) {
    TV_LOG_ERROR("TcpServer (" + text + ") - get socket address error");
    return false;
  }
  listener = evconnlistener_new_bind(getServerContext().eventBase, &TcpServer::onAccept, this,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                     reinterpret_cast<sockaddr*>(&socketAddress), length);
  if (!listener) {
    TV_LOG_ERROR("TcpServer (" + text + ") - bind socket error");
    return false;
  }
  evconnlistener_set_error_cb(listener, &TcpServer::onAcceptError);
  trimTimer = std::make_unique<EventTimer>([this](const std::shared_ptr<UserData>&) { trimMemory(); },
                                           nullptr, std::chrono::seconds(kTrimSeconds), true);
  return true;
}

void TcpServer::trimMemory() {
  // Clients that leave free their buffers (input up to 1 MiB, queued output
  // up to several MiB each), but the allocator keeps freed heap for reuse and
  // a camera's memory would stay at the peak of the busiest moment. Handing
  // it back costs a walk of the free lists: only after connections closed.
  if (TcpServerConnection::takeClosedCount() == 0) return;
  malloc_trim(0);
}

void TcpServer::onAcceptError(evconnlistener*, void* arg) {
  auto* server = static_cast<TcpServer*>(arg);
  const int error = EVUTIL_SOCKET_ERROR();
  if (!server || !server->listener) return;
  // Out of descriptors or memory: the pending connection stays in the queue
  // and the listener would report it again at once, spinning the loop. Pause
  // until connections have had time to close.
  if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
    if (server->resumeTimer) return;
    TV_LOG_WARN("TcpServer - cannot accept: " + std::string(strerror(error)) + ", accepting paused for " +
                std::to_string(kAcceptPauseMilliseconds) + " ms");
    evconnlistener_disable(server->listener);
    server->resumeTimer = std::make_unique<EventTimer>(
        [server](const std::shared_ptr<UserData>&) { server->resumeAccepting(); }, nullptr,
        std::chrono::milliseconds(kAcceptPauseMilliseconds), false);
    return;
  }
  TV_LOG_WARN("TcpServer - cannot accept: " + std::string(strerror(error)));
}

void TcpServer::resumeAccepting() {
  resumeTimer.reset();  // a timer may end itself from its callback
  if (listener) evconnlistener_enable(listener);
  TV_LOG_DEBUG("TcpServer - accepting resumed");
}

void TcpServer::onAccept(evconnlistener*, int fd, sockaddr* peer, int, void* arg) {
  auto* server = static_cast<TcpServer*>(arg);
  char text[INET_ADDRSTRLEN] = "";
  if (peer && peer->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(peer)->sin_addr, text, sizeof text);
  const std::string peerAddress = text;
  const Limits& limit = limits();
  // This callback accepts the whole backlog before the loop reads anything,
  // so places may still be held by peers that closed meanwhile (a flood of
  // connections opened and dropped): those are let go before refusing.
  if (TcpServerConnection::detectingCount() >= limit.maxDetectingConnections)
    TcpServerConnection::closeDetectingWithPeerGone();
  if (TcpServerConnection::openCount() >= limit.maxOpenConnections ||
      TcpServerConnection::detectingCount() >= limit.maxDetectingConnections) {
    const std::string line = "TcpServer - connection from " + peerAddress + " refused: " +
                             std::to_string(TcpServerConnection::openCount()) + " connections open, " +
                             std::to_string(TcpServerConnection::detectingCount()) +
                             " before their first request";
    if (server && !server->refusalLogged) {
      TV_LOG_WARN(line);
      server->refusalLogged = true;
    } else {
      TV_LOG_DEBUG(line);
    }
    evutil_closesocket(fd);
    return;
  }
  if (server) server->refusalLogged = false;
  TV_LOG_DEBUG("TcpServer - new tcp connection from: " + peerAddress);
  auto connection = std::make_shared<TcpServerConnection>(peerAddress);
  // A socket whose buffer cannot be made is closed by start() and never listed.
  if (!connection->start(fd)) return;
  serverConnections[connection->getId().id] = connection;
}
