#pragma once

#include <string>

struct evdns_base;

// libevent's asynchronous resolver for the host names of outgoing connections
// (TcpClient, HttpClient): a lookup runs on the server's loop, so a name
// server that does not answer delays only the connection that waits for it,
// never the loop with every stream and the HTTP API on it.
//
// Loop thread only.
class DnsResolver {
 public:
  // "address[:port]" of the one name server to ask instead of the system's
  // configuration (/etc/resolv.conf and /etc/hosts); empty (the default): the
  // system's. Tests point it at a name server of their own.
  static std::string& nameserver();
  // A new resolver on the server's loop, owned by the caller (evdns_base_free);
  // null when none can be made.
  static evdns_base* make();
  // A numeric IPv4 or IPv6 address, which needs no lookup.
  static bool isAddress(const std::string& host);
};
