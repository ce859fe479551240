#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct bufferevent;
struct evdns_base;

// Outgoing connections by host name (TcpClient, HttpClient, WsClient): one
// connect path, and one libevent resolver for the process. A lookup runs on
// the server's loop, so a name server that does not answer delays only the
// connection that waits for it, never the loop with every stream and the
// HTTP API on it.
//
// A lookup ends inside the resolver, also one cancelled with its connection
// (a cancel is finished by a deferred callback on the loop): the resolver
// therefore outlives every connection and is freed only at shutdown.
//
// Loop thread only.
class DnsResolver {
 public:
  // "address[:port]" of the one name server to ask instead of the system's
  // configuration (/etc/resolv.conf and /etc/hosts); empty (the default): the
  // system's. Read when the resolver is made: tests set it before their
  // first lookup and release the resolver after their last.
  static std::string& nameserver();
  // The system's configuration: /etc/resolv.conf (under QUILLVISTA_ROOT when
  // it is set). A camera may start before DHCP has written it, and a new
  // lease may name other name servers: before each lookup the file is looked
  // at (a stat), and when it changed its name servers, search domains and
  // options are read again into the same resolver.
  static std::string configurationPath();
  // Options of libevent's resolver ("timeout:", "attempts:",
  // "getaddrinfo-allow-skew:" ...) with their values, set over the system's
  // configuration when the resolver is made; none by default. Tests shorten
  // its waits with them.
  static std::vector<std::pair<std::string, std::string>>& options();
  // The process's resolver on the server's loop, made on first use and
  // following the configuration file; null when none can be made.
  static evdns_base* shared();
  // Runs the loop once, so that cancelled lookups finish, then frees the
  // resolver. Only once no connection of ours is left, before the loop is
  // freed.
  static void release();
  // A numeric IPv4 or IPv6 address, which needs no lookup.
  static bool isAddress(const std::string& host);

  // Starts a non-blocking connect to host:port on the server's loop (a host
  // name looked up first), with the callbacks set, reading and writing
  // enabled: bytes written to it wait for the connection. Null when it cannot
  // start; `addressError` then tells a host and port that cannot be used (or
  // a name that failed at once) from a connect that failed.
  static bufferevent* connect(const std::string& host, uint32_t port, void (*onRead)(bufferevent*, void*),
                              void (*onEvent)(bufferevent*, short, void*), void* arg, bool& addressError);
  // The event callback's `events` say that the host name did not resolve:
  // the connection never began.
  static bool lookupFailed(bufferevent* bev, short events);
  // Callbacks removed, then the socket freed: a lookup still running is
  // cancelled and never calls back. Null afterwards; nothing for null.
  static void close(bufferevent*& bev);
};
