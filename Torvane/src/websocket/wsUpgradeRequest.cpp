/*
 * Recognises a whole upgrade request at the front of the received bytes and composes the 101
 * answer from it. read() must have returned Complete before reply() is used, as the reply is built
 * from the key and protocol found there.
 */
#include "websocket/wsUpgradeRequest.h"

#include "utils/textUtils.h"
#include "websocket/wsFrame.h"

WsUpgradeRequest WsUpgradeRequest::read(const std::string& buffer) {
  WsUpgradeRequest request;
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos || buffer.find("HTTP") == std::string::npos) return request;
  // Only the head is searched, so bytes behind the blank line cannot pass for headers. With the
  // blank line found at 150, length becomes 154.
  const std::string head = buffer.substr(0, end);
  request.length = end + 4;
  request.key = getHeaderValue(head, "sec-websocket-key:", "\r", false);
  request.protocol = getHeaderValue(head, "sec-websocket-protocol:", "\r", false);
  request.status = request.key.empty() || request.protocol.empty() ? Missing : Complete;
  return request;
}

std::string WsUpgradeRequest::reply() const {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + wsAcceptKey(key) + "\r\n"
         "Sec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
}
