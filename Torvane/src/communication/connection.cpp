/*
 * Gives per-stream connections their shared event handling: errors and warnings are logged, and a
 * new RTSP or stream output is adopted into the clients map, which owns it until its entry is
 * erased or replaced or the connection goes. Subclass overrides build on this and add their own
 * reactions. Log lines join the event text, the stream name and the virtual describe(), so a
 * subclass adds its details without touching the logging.
 */
#include "communication/connection.h"

#include "communication/eventMetadataCommunicator.h"
#include "communication/metadataError.h"
#include "rtsp/rtspSessionInfo.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

Connection::Connection(int32_t kind, std::string streamName, std::string userId)
    : kind(kind),
      streamName(std::move(streamName)),
      userId(std::move(userId)),
      sessionInfo(std::make_shared<RtspSessionInfo>()) {}

Connection::~Connection() = default;

void Connection::onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
                         const std::shared_ptr<EventMetadata>& data) {
  switch (event) {
    case EventCode::Error:
      logEvent(ServerLogger::Error, text, data);
      break;
    case EventCode::Warning:
      logEvent(ServerLogger::Warning, text, data);
      break;
    case EventCode::NewClient: {
      auto payload = std::dynamic_pointer_cast<EventMetadataCommunicator>(data);
      // The cast gives null for a missing payload and for one of another type, so such an event
      // adopts nothing.
      if (!payload || !payload->communicator) break;
      // Only outputs that carry a stream are adopted (RTSP and stream output).
      const int32_t nodeKind = payload->communicator->getId().kind;
      if (nodeKind == CommunicatorKind::RtspServerConnection ||
          nodeKind == CommunicatorKind::RtpServerConnection) {
        // Keyed by the id of the event's sender, since later events are matched to the entry by
        // their source id.
        clients[source.id] = payload->communicator;
      }
      break;
    }
    default:
      break;
  }
}

bool Connection::isReady() { return true; }

std::shared_ptr<RtspSessionInfo> Connection::getSessionInfo() { return sessionInfo; }

std::string Connection::describe() { return {}; }

void Connection::logEvent(int32_t level, const std::string& text,
                          const std::shared_ptr<EventMetadata>& data) {
  if (text.empty()) return;
  std::string message = text + ", streamName: " + streamName;
  const std::string description = describe();
  if (!description.empty()) message += ", " + description;

  if (level == ServerLogger::Error || level == ServerLogger::Warning) {
    auto error = std::dynamic_pointer_cast<MetadataError>(data);
    if (error && error->error) {
      message += std::string(": ") + error->error->what();
      const std::string& file = error->error->file();
      // A path such as rtsp/client.cpp is cut to client.cpp; a name without a slash is used whole.
      const size_t slash = file.rfind('/');
      const std::string location = slash == std::string::npos ? file : file.substr(slash + 1);
      ServerLogger::log(message, static_cast<unsigned>(level), location,
                        static_cast<unsigned>(error->error->line()));
      return;
    }
    TV_LOG(static_cast<unsigned>(level), message);
    return;
  }
  TV_LOG_DEBUG(message);
}
