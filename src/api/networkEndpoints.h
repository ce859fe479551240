#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <microhttpd.h>

// Proxy, discovery, live-view alias and report endpoints of the HTTP API.

// The proxied reply: status, the target's last header block (one-hop
// headers left out, libmicrohttpd frames the body itself) and body.
MHD_Result sendProxyResponse(MHD_Connection* connection, unsigned status, const std::vector<std::string>& headers,
                             const std::string& body);
// 64 lower-case hex digits: SHA-256 of the serial number, a random number
// and the time in seconds.
std::string makeLiveViewAlias(const std::string& serialNumber);
// The JSON array of the cameras in the browsing tool's output: one
// "name;address" per line, names holding "axis" in any case, link-local
// addresses (169.254.) left out, lines without ";" skipped.
std::string cameraListJson(const std::string& toolOutput);
