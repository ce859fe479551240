#include "tcp/tcpServer.h"

#include <arpa/inet.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>

#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServerConnection.h"
#include "utils/acceptPause.h"
#include "utils/heapTrim.h"
#include "utils/refusalLog.h"
#include "utils/serverLogger.h"

TcpServer::Limits& TcpServer::limits() {
  static Limits l;
  return l;
}

TcpServer::TcpServer(std::string address, int32_t port) : address(std::move(address)), port(port) {}

TcpServer::~TcpServer() {
  heapTrim.reset();
  acceptPause.reset();
  if (listener) evconnlistener_free(listener);
}

bool TcpServer::isAcceptPaused() const { return acceptPause && acceptPause->isPaused(); }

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
  acceptPause = std::make_unique<AcceptPause>(listener, "TcpServer");
  heapTrim = std::make_unique<HeapTrim>(&TcpServerConnection::takeClosedCount);
  return true;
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
  // connections opened and dropped): those are let go first.
  if (TcpServerConnection::detectingCount() >= limit.maxDetectingConnections)
    TcpServerConnection::closeDetectingWithPeerGone();
  if (TcpServerConnection::openCount() >= limit.maxOpenConnections ||
      TcpServerConnection::detectingCount() >= limit.maxDetectingConnections) {
    // A new client does not wait behind sockets that have sent no request:
    // one of them gives up its place. Only when every open connection is
    // serving is the new one refused.
    const auto idle = TcpServerConnection::detectingToRefuse();
    const std::string line = "TcpServer - connection from " + (idle ? idle->getAddress() : peerAddress) +
                             " refused: " + std::to_string(TcpServerConnection::openCount()) +
                             " connections open, " +
                             std::to_string(TcpServerConnection::detectingCount()) +
                             " before their first request";
    if (server)
      server->refusals.refused(line);
    else
      TV_LOG_DEBUG(line);
    if (!idle) {
      evutil_closesocket(fd);
      return;
    }
    idle->close(idle->reasonPrefix() + ") - connection refused: its place went to a newer client");
  }
  TV_LOG_DEBUG("TcpServer - new tcp connection from: " + peerAddress);
  auto connection = std::make_shared<TcpServerConnection>(peerAddress);
  // A socket whose buffer cannot be made is closed by start() and never listed.
  if (!connection->start(fd)) return;
  serverConnections[connection->getId().id] = connection;
}
