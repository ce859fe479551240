#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/endpointUrl.h"

class CommunicatorBase;

// The source URL as the transport reaches it: the protocol replaces the
// scheme (which decides the default port), a proxy replaces host and port.
struct SourceAddress {
  EndpointUrl url;
  std::string requestedHost;  // the URL's own host, before a proxy replaced it
};

SourceAddress sourceAddress(const std::string& rtspUrl, const std::string& protocol,
                            const std::string& proxyAddress, uint32_t proxyPort);

// The transport node of a pull by protocol: "http" tunnels RTSP over HTTP,
// "ws" carries it over a WebSocket (sub-protocol "rtsp"), anything else is
// plain TCP. The Host value of the tunnel is the URL's own host.
std::shared_ptr<CommunicatorBase> makeTransport(const SourceAddress& source, const std::string& protocol);

// Transport node -> RTSP client, both linked with data and media.
void linkChain(const std::shared_ptr<CommunicatorBase>& transport,
               const std::shared_ptr<CommunicatorBase>& client);
