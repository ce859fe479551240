#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Guards a transfer made on behalf of a request that names its own target (a
// URL or a host in a request): the target must be another host. Every
// connection of the transfer, redirects included, is checked when it is
// opened, on the address actually used, so a name that resolves to this
// camera or a redirect to it is refused like a literal address. Loopback,
// unspecified addresses and every address of this camera's interfaces are
// refused: the camera's own services (the media server's control API among
// them) trust requests from loopback.
//
// One guard per transfer; it must outlive the transfer.
class TargetGuard {
public:
    // Loopback ports that count as another host. The program passes none;
    // tests stand their peers on loopback and name their ports here.
    explicit TargetGuard(std::set<uint16_t> foreignLoopbackPorts = {});

    // Installs the check on a transfer handle (libcurl's open-socket hook).
    void Apply(CURL* curl);
    // Whether a connection of the transfer was refused.
    bool Refused() const { return refused; }

    // Whether the address is loopback or unspecified (IPv4, IPv6 and IPv4
    // mapped into IPv6).
    static bool IsLoopbackOrUnspecified(const sockaddr* address);
    // Whether the address is one of this camera's interface addresses.
    static bool IsThisCamera(const sockaddr* address);
    // Whether the numeric address text is loopback, unspecified or one of
    // this camera's addresses; false for host names and malformed text.
    static bool IsOwnAddressText(const std::string& address);

private:
    static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    bool Allowed(const sockaddr* address) const;

    std::set<uint16_t> foreignLoopbackPorts;
    bool refused = false;
};
