#include "tcp/dnsResolver.h"

#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "serverContext.h"

namespace {

struct Shared {
  evdns_base* dns = nullptr;
  event_base* loop = nullptr;  // the loop it was made on
};

Shared& state() {
  static Shared shared;
  return shared;
}

evdns_base* makeResolver(event_base* loop) {
  const std::string& server = DnsResolver::nameserver();
  evdns_base* dns = evdns_base_new(loop, server.empty() ? EVDNS_BASE_INITIALIZE_NAMESERVERS : 0);
  if (!dns) return nullptr;
  if (!server.empty() && evdns_base_nameserver_ip_add(dns, server.c_str()) != 0) {
    evdns_base_free(dns, 0);
    return nullptr;
  }
  for (const auto& [option, value] : DnsResolver::options()) evdns_base_set_option(dns, option.c_str(), value.c_str());
  return dns;
}

}  // namespace

std::string& DnsResolver::nameserver() {
  static std::string address;
  return address;
}

std::vector<std::pair<std::string, std::string>>& DnsResolver::options() {
  static std::vector<std::pair<std::string, std::string>> options;
  return options;
}

evdns_base* DnsResolver::shared() {
  event_base* loop = getServerContext().eventBase;
  if (!loop) return nullptr;
  Shared& s = state();
  // One made on a loop that is gone cannot be freed any more: let go of it.
  if (s.dns && s.loop != loop) s.dns = nullptr;
  if (!s.dns) {
    s.dns = makeResolver(loop);
    s.loop = loop;
  }
  return s.dns;
}

void DnsResolver::release() {
  Shared& s = state();
  if (!s.dns) return;
  event_base_loop(s.loop, EVLOOP_NONBLOCK);
  evdns_base_free(s.dns, 0);
  s = Shared{};
}

bool DnsResolver::isAddress(const std::string& host) {
  unsigned char numeric[sizeof(in6_addr)];
  return evutil_inet_pton(AF_INET, host.c_str(), numeric) == 1 || evutil_inet_pton(AF_INET6, host.c_str(), numeric) == 1;
}

bufferevent* DnsResolver::connect(const std::string& host, uint32_t port, void (*onRead)(bufferevent*, void*),
                                  void (*onEvent)(bufferevent*, short, void*), void* arg, bool& addressError) {
  addressError = true;
  event_base* loop = getServerContext().eventBase;
  if (!loop || host.empty() || port == 0 || port > 65535) return nullptr;
  // An address needs no lookup.
  evdns_base* dns = nullptr;
  if (!isAddress(host) && !(dns = shared())) return nullptr;
  addressError = false;
  bufferevent* bev = bufferevent_socket_new(loop, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (!bev) return nullptr;
  bufferevent_setcb(bev, onRead, nullptr, onEvent, arg);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  if (bufferevent_socket_connect_hostname(bev, dns, AF_UNSPEC, host.c_str(), static_cast<int>(port)) != 0) {
    addressError = bufferevent_socket_get_dns_error(bev) != 0;
    close(bev);
    return nullptr;
  }
  return bev;
}

bool DnsResolver::lookupFailed(bufferevent* bev, short events) {
  return (events & BEV_EVENT_ERROR) && bev && bufferevent_socket_get_dns_error(bev) != 0;
}

void DnsResolver::close(bufferevent*& bev) {
  if (!bev) return;
  bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
  bufferevent_free(bev);
  bev = nullptr;
}
