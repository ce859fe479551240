/*
 * Keeps an outgoing libcurl transfer away from this device. Apply registers OpenSocket, which
 * libcurl calls with the resolved address before it connects; OpenSocket asks Allowed and either
 * creates the socket or records the refusal, which Refused then reports. Allowed sorts an address
 * by two tests, loopback or unspecified first, then a match with the local interfaces.
 * IsOwnAddressText runs the same two tests on numeric text, without a transfer.
 */
#include "utils/targetGuard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "utils/loopbackAddress.h"

namespace {

bool sameHost(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family == AF_INET && b->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        return IN6_IS_ADDR_V4MAPPED(&ip) &&
               memcmp(&ip.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, 4) == 0;
    }
    // Swapping the arguments lands in the mixed branch above, so the recursion is one level deep.
    if (a->sa_family == AF_INET && b->sa_family == AF_INET6) return sameHost(b, a);
    return false;
}

uint16_t portOf(const sockaddr* address) {
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

}  // namespace

TargetGuard::TargetGuard(std::set<uint16_t> ports) : foreignLoopbackPorts(std::move(ports)) {}

void TargetGuard::Apply(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &TargetGuard::OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
}

bool TargetGuard::IsLoopbackOrUnspecified(const sockaddr* address) {
    if (IsLoopbackAddress(address)) return true;
    if (address->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == 0;
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr32[3] == 0);
    }
    return false;
}

bool TargetGuard::IsThisCamera(const sockaddr* address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // cannot tell: refuse
    bool found = false;
    // ifa_addr may be null for an interface without an address, so such entries are skipped.
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next)
        if (entry->ifa_addr) found = sameHost(address, entry->ifa_addr);
    freeifaddrs(list);
    return found;
}

bool TargetGuard::IsOwnAddressText(const std::string& text) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        const auto* address = reinterpret_cast<const sockaddr*>(&v4);
        return IsLoopbackOrUnspecified(address) || IsThisCamera(address);
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        const auto* address = reinterpret_cast<const sockaddr*>(&v6);
        return IsLoopbackOrUnspecified(address) || IsThisCamera(address);
    }
    return false;
}

bool TargetGuard::Allowed(const sockaddr* address) const {
    // The port exemption applies to loopback and unspecified targets alone; an interface address
    // is refused on every port.
    if (IsLoopbackOrUnspecified(address))
        return foreignLoopbackPorts.count(portOf(address)) != 0;
    return !IsThisCamera(address);
}

curl_socket_t TargetGuard::OpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<TargetGuard*>(self);
    if (!guard->Allowed(&address->addr)) {
        // The flag is never reset, so one refused connection marks the whole guard.
        guard->refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
