/*
 * Tells whether an address is loopback. The text form is parsed as IPv4, then as IPv6, into a
 * socket address and handed to the binary test, so both give one answer; text that parses as
 * neither is false.
 */
#include "utils/loopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // In a mapped address bytes 12 to 15 hold the IPv4 address.
    return IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
  }
  return false;
}

bool IsLoopbackAddress(const std::string& address) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    return IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    return IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}
