/*
 * Turns a source URL and its connection options into a transport node and joins that node to a
 * client. sourceAddress comes first, since makeTransport connects to the host and port it settled
 * on; linkChain then ties the two nodes together. Nothing is started here: the caller does that
 * once its listeners are in place.
 */
#include "http/sourceTransport.h"

#include "communication/communicatorBase.h"
#include "http/httpClient.h"
#include "tcp/tcpClient.h"
#include "websocket/wsClient.h"

SourceAddress sourceAddress(const std::string& rtspUrl, const std::string& protocol,
                            const std::string& proxyAddress, uint32_t proxyPort) {
  SourceAddress source;
  source.url.parse(rtspUrl);
  if (!protocol.empty()) source.url.scheme = protocol;
  // Must come before the proxy step, which overwrites url.host.
  source.requestedHost = source.url.host;
  if (!proxyAddress.empty()) {
    source.url.host = proxyAddress;
    source.url.port = std::to_string(proxyPort);
  }
  return source;
}

std::shared_ptr<CommunicatorBase> makeTransport(const SourceAddress& source, const std::string& protocol) {
  const EndpointUrl& url = source.url;
  const uint32_t port = url.getPort().first;
  if (protocol == "http") {
    return std::make_shared<HttpClient>(url.host, port, url.path, url.auth.user, url.auth.password,
                                        source.requestedHost);
  }
  if (protocol == "ws") {
    return std::make_shared<WsClient>(url.host, port, url.path, url.auth.user, url.auth.password,
                                      source.requestedHost, "rtsp");
  }
  return std::make_shared<TcpClient>(url.host, port);
}

void linkChain(const std::shared_ptr<CommunicatorBase>& transport,
               const std::shared_ptr<CommunicatorBase>& client) {
  // The link is made from both ends, as addSink and setSource are separate calls.
  transport->addSink(client, nullptr, true, true);
  client->setSource(transport, nullptr, true, true);
}
