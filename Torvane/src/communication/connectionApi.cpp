#include "communication/connectionApi.h"

#include "aliases/alias.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "rtsp/rtspSessionInfo.h"
#include "serverContext.h"
#include "utils/endpointUrl.h"
#include "utils/serverLogger.h"

ConnectionAPI::ConnectionAPI(std::string name, std::string sourceUrl, std::string protocol,
                             std::string proxyAddress, uint32_t proxyPort, std::string secondName)
    : Connection(Connection::Api, std::move(name), std::move(secondName)),
      sourceUrl_(std::move(sourceUrl)),
      protocol_(std::move(protocol)),
      proxyAddress_(std::move(proxyAddress)),
      proxyPort_(proxyPort) {}

ConnectionAPI::~ConnectionAPI() {
  // Released before any event ended it (/api/clear_all, shutdown): the request
  // waiting for it is still answered rather than left open for good.
  if (!finished_ && errorCallback_) {
    finished_ = true;
    errorCallback_(404, "connectionAPI - stream closed");
  }
}

std::string ConnectionAPI::describe() {
  // Log lines never carry the source's password.
  std::string text = "rtspUrl: " + EndpointUrl::mask(sourceUrl_) + ", protocol: " + protocol_;
  if (!proxyAddress_.empty()) {
    text += ", proxyAddress: " + proxyAddress_ + ", proxyPort: " + std::to_string(proxyPort_);
  }
  return text;
}

void ConnectionAPI::onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
                            const std::shared_ptr<EventMetadata>& data) {
  Connection::onEvent(source, event, text, data);
  if (finished_) return;
  // The registry may drop its reference inside the callbacks or close().
  std::shared_ptr<ConnectionAPI> self = weak_from_this().lock();
  switch (event) {
    case EventCode::Warning:
    case EventCode::Error:
    case EventCode::StreamEnded: {
      TV_LOG_DEBUG(text);
      finished_ = true;
      uint32_t code = 404;
      if (auto error = std::dynamic_pointer_cast<MetadataError>(data)) {
        // The source's RTSP status becomes the HTTP status; one outside
        // 200-599 is a malformed reply of the source.
        code = error->status >= 200 && error->status <= 599 ? static_cast<uint32_t>(error->status) : 502;
      }
      if (errorCallback_) errorCallback_(code, text);
      close();
      break;
    }
    case EventCode::StreamReady:
      TV_LOG_DEBUG("connectionAPI - stream ready");
      finished_ = true;
      if (readyCallback_) readyCallback_(sessionInfo ? sessionInfo->getSdp() : nullptr);
      close();
      break;
    default:
      break;
  }
}

void ConnectionAPI::close() {
  TV_LOG_DEBUG("connectionAPI - stream closed");
  auto& registry = getServerContext().apiConnections;
  auto it = registry.find(streamName);
  // Only this connection's own entry.
  if (it != registry.end() && it->second.get() == this) registry.erase(it);
}
