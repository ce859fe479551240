#include "tcp/dnsResolver.h"

#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "serverContext.h"
#include "utils/rootPath.h"
#include "utils/serverLogger.h"

namespace {

// What tells a changed configuration file from the one read: a DHCP client
// rewrites it in place or replaces it by a rename, and it may not exist
// before the first lease.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

struct Shared {
  evdns_base* dns = nullptr;
  event_base* loop = nullptr;  // the loop it was made on
  FileStamp configuration;     // of the file the name servers were read from
};

Shared& state() {
  static Shared shared;
  return shared;
}

void setOptions(evdns_base* dns) {
  for (const auto& [option, value] : DnsResolver::options()) evdns_base_set_option(dns, option.c_str(), value.c_str());
}

evdns_base* makeResolver(event_base* loop, FileStamp& configuration) {
  const std::string& server = DnsResolver::nameserver();
  evdns_base* dns = evdns_base_new(loop, 0);
  if (!dns) return nullptr;
  if (!server.empty()) {
    if (evdns_base_nameserver_ip_add(dns, server.c_str()) != 0) {
      evdns_base_free(dns, 0);
      return nullptr;
    }
  } else {
    // Stamped before it is read: a change while reading is seen next time.
    const std::string path = DnsResolver::configurationPath();
    configuration = stampOf(path);
    // A missing file gives the library's default (a name server on this host).
    evdns_base_resolv_conf_parse(dns, DNS_OPTIONS_ALL, path.c_str());
  }
  setOptions(dns);
  return dns;
}

// The name servers, search domains and options of a changed file, in the
// same resolver: lookups under way move to the new name servers, and one
// cancelled meanwhile still ends inside it. The hosts file is not read
// again (its entries would be added twice).
void reread(evdns_base* dns, FileStamp& configuration) {
  const std::string path = DnsResolver::configurationPath();
  configuration = stampOf(path);
  evdns_base_clear_nameservers_and_suspend(dns);
  evdns_base_search_clear(dns);
  evdns_base_resolv_conf_parse(dns, DNS_OPTION_NAMESERVERS | DNS_OPTION_SEARCH | DNS_OPTION_MISC, path.c_str());
  setOptions(dns);
  evdns_base_resume(dns);
  TV_LOG_INFO("DnsResolver - name servers read again from " + path + ": " +
              std::to_string(evdns_base_count_nameservers(dns)) + " name server(s)");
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
    s.dns = makeResolver(loop, s.configuration);
    s.loop = loop;
  } else if (DnsResolver::nameserver().empty() && !(stampOf(configurationPath()) == s.configuration)) {
    reread(s.dns, s.configuration);
  }
  return s.dns;
}

std::string DnsResolver::configurationPath() { return RootPath::Fixed("/etc/resolv.conf"); }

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
