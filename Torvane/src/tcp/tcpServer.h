#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/refusalLog.h"

class AcceptPause;
class HeapTrim;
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
  // What one camera serves at once: every accepted socket that is still open,
  // and of those the ones still sending their first request (each may hold up
  // to kMaxDetectionBytes for the detection time). Past either, once the
  // places of detecting peers that have already gone are freed, a detecting
  // connection gives its place to the new socket (TcpServerConnection::
  // detectingToRefuse); the new socket is closed as soon as it is accepted
  // only when none is detecting. A thousand players of one stream are
  // served (4 Gbit/s of a 4 Mbit/s stream on this host), so the bound
  // sits just above that. Refusals are logged by a RefusalLog. Tests lower
  // them.
  struct Limits {
    size_t maxOpenConnections = 1100;
    size_t maxDetectingConnections = 64;
  };
  static Limits& limits();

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
  // Out of descriptors, accepting pauses (AcceptPause).
  bool isAcceptPaused() const;

 private:
  std::string address;
  int32_t port;
  evconnlistener* listener = nullptr;
  std::unique_ptr<AcceptPause> acceptPause;
  std::unique_ptr<HeapTrim> heapTrim;  // after connections closed
  RefusalLog refusals{"TcpServer"};
};
