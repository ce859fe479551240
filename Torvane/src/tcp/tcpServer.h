#pragma once

#include <cstdint>
#include <string>

struct evconnlistener;
struct sockaddr;

// Listens on the server port (RTSP, RTSP over HTTP and WebSocket share it) and
// turns every accepted socket into a TcpServerConnection owned by
// serverConnections. Lives until the program ends; destruction closes the
// listening socket (accepted connections live on in the registry).
//
// Loop thread only.
class TcpServer {
 public:
  // address: an IPv4 address text; port: as configured.
  TcpServer(std::string address, int32_t port);
  ~TcpServer();

  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and listens on the server's loop. False, with an error line, when the
  // address does not parse as IPv4 address and port 1-65535
  // ("TcpServer (a:p) - get socket address error") or cannot be bound
  // ("TcpServer (a:p) - bind socket error").
  bool start();

  // libevent's accept callback.
  static void onAccept(evconnlistener* listener, int fd, sockaddr* peer, int peerLength, void* arg);

 private:
  std::string address;
  int32_t port;
  evconnlistener* listener = nullptr;
};
