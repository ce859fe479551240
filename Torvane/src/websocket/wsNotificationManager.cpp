/*
 * Wraps each notification in a JSON envelope and passes it as one message to a WebSocket client,
 * which is built on first use and set as this object's source. The same client is listened to, and
 * onEvent() clears both client_ and the source link on a warning or a stream end. The shared state
 * is client_: while it is set it is reused, and once empty the next send() builds another.
 */
#include "websocket/wsNotificationManager.h"

#include <chrono>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "utils/serverLogger.h"
#include "websocket/wsClient.h"

WsNotificationManager::WsNotificationManager(const EndpointUrl& endpoint)
    : CommunicatorBase(kKind), endpoint_(endpoint) {}

WsNotificationManager::~WsNotificationManager() = default;

// Both strings are pasted in unescaped, so data must already be JSON and type must need no
// escapes. Type "x", time 5 and data [1] give {"type": "x","time": 5,"data": [1]}.
std::string WsNotificationManager::envelope(const std::string& type, int64_t timeMicroseconds,
                                            const std::string& data) {
  return "{\"type\": \"" + type + "\",\"time\": " + std::to_string(timeMicroseconds) +
         ",\"data\": " + data + "}";
}

void WsNotificationManager::send(const std::string& type, const std::string& data) {
  if (!enabled_) return;
  if (endpoint_.toString(EndpointUrl::All).empty()) return;
  // Has to run before sendToSource, which needs the source set here.
  ensureClient();
  TV_LOG_DEBUG("Notification - send: " + type + ", data: " + data);
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  sendToSource(DataMessage(envelope(type, now, data)));
}

void WsNotificationManager::ensureClient() {
  if (client_) return;
  // Plain connections only: no scheme selects a secure one.
  client_ = std::make_shared<WsClient>(endpoint_.host, endpoint_.getPort().first, endpoint_.path,
                                       endpoint_.auth.user, endpoint_.auth.password, endpoint_.host,
                                       "notifications");
  client_->addListener(sharedSelf<WsNotificationManager>());
  setSource(client_, nullptr, true, true);
}

void WsNotificationManager::onEvent(const CommunicatorId& source, uint32_t event,
                                    const std::string& text, const std::shared_ptr<EventMetadata>&) {
  // Events of a client that was already replaced change nothing.
  if (!client_ || client_->getId().id != source.id) return;
  if (event == EventCode::Warning) {
    TV_LOG_ERROR("Notification - " + text);
    // client_ and the source link go together; ensureClient() tests client_ alone, so a leftover
    // pointer would keep the dead client in use.
    client_.reset();
    resetSource();
  } else if (event == EventCode::StreamEnded) {
    TV_LOG_DEBUG("Notification - " + text);
    client_.reset();
    resetSource();
  } else {
    TV_LOG_DEBUG("Notification - " + text);
  }
}
