#pragma once

#include <sys/socket.h>

#include <string>

// Whether the address text is a numeric loopback address (127.0.0.0/8, ::1,
// or ::ffff:127.x.x.x). Host names, "localhost" included, are not: the media
// server binds the text as given. Shared by both programs, so the overlay
// program never writes a control-API address the media server would refuse to
// open without credentials.
bool IsLoopbackAddress(const std::string& address);
// The same test of an address as a socket holds it (IPv4, IPv6, IPv4 mapped
// into IPv6); false for any other family.
bool IsLoopbackAddress(const sockaddr* address);
