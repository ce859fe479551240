#include "tcp/dnsResolver.h"

#include <event2/dns.h>
#include <event2/util.h>
#include <netinet/in.h>

#include "serverContext.h"

std::string& DnsResolver::nameserver() {
  static std::string address;
  return address;
}

evdns_base* DnsResolver::make() {
  event_base* loop = getServerContext().eventBase;
  if (!loop) return nullptr;
  if (nameserver().empty()) return evdns_base_new(loop, EVDNS_BASE_INITIALIZE_NAMESERVERS);
  evdns_base* dns = evdns_base_new(loop, 0);
  if (dns && evdns_base_nameserver_ip_add(dns, nameserver().c_str()) != 0) {
    evdns_base_free(dns, 0);
    return nullptr;
  }
  return dns;
}

bool DnsResolver::isAddress(const std::string& host) {
  unsigned char numeric[sizeof(in6_addr)];
  return evutil_inet_pton(AF_INET, host.c_str(), numeric) == 1 || evutil_inet_pton(AF_INET6, host.c_str(), numeric) == 1;
}
