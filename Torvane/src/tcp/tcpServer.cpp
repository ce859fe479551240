#include "tcp/tcpServer.h"

#include <arpa/inet.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServerConnection.h"
#include "utils/serverLogger.h"

TcpServer::TcpServer(std::string address, int32_t port) : address(std::move(address)), port(port) {}

TcpServer::~TcpServer() {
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
  listener = evconnlistener_new_bind(getServerContext().eventBase, &TcpServer::onAccept, nullptr,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                     reinterpret_cast<sockaddr*>(&socketAddress), length);
  if (!listener) {
    TV_LOG_ERROR("TcpServer (" + text + ") - bind socket error");
    return false;
  }
  return true;
}

void TcpServer::onAccept(evconnlistener*, int fd, sockaddr* peer, int, void*) {
  char text[INET_ADDRSTRLEN] = "";
  if (peer && peer->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(peer)->sin_addr, text, sizeof text);
  const std::string peerAddress = text;
  TV_LOG_DEBUG("TcpServer - new tcp connection from: " + peerAddress);
  auto connection = std::make_shared<TcpServerConnection>(peerAddress);
  // A socket whose buffer cannot be made is closed by start() and never listed.
  if (!connection->start(fd)) return;
  serverConnections[connection->getId().id] = connection;
}
