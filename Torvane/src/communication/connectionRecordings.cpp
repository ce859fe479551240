/*
 * Carries one playback from open to its end, driven by events from the publisher and from the
 * client's output that all arrive in onEvent. An output becomes a sink of the publisher on its
 * play event, and the start of its access is reported by whichever comes last, stream ready or
 * play. Closing, warnings and errors from either side end in clientStopped, which lets the
 * publisher go, reports the stop for attached outputs and drops the registry entry.
 */
#include "communication/connectionRecordings.h"

#include "aliases/alias.h"
#include "communication/communicatorId.h"
#include "communication/eventCode.h"
#include "communication/serverConnectionBase.h"
#include "recording/recordingPublisher.h"
#include "serverContext.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "websocket/wsNotificationManager.h"

ConnectionRecordings::ConnectionRecordings(std::string name, std::string aliasName, bool sendNotification)
    : Connection(Connection::Recordings, std::move(name), ""),
      aliasName_(std::move(aliasName)),
      sendNotification_(sendNotification) {}

ConnectionRecordings::~ConnectionRecordings() = default;

std::shared_ptr<ConnectionRecordings> ConnectionRecordings::open(const Alias& alias) {
  const std::string name = "rec_" + std::to_string(nextUniqueId());
  auto connection = std::make_shared<ConnectionRecordings>(name, alias.name, alias.sendNotification);
  OutputStream::Settings settings;
  settings.realtime = alias.realtime;
  settings.realtimeSpeed = alias.realtimeSpeed;
  auto publisher = std::make_shared<RecordingPublisher>(alias.recordingList, connection->getSessionInfo(), settings,
                                                        alias.spf, alias.sendNotification, alias.speed);
  connection->setPublisher(publisher);
  // Listening and registering come before start, because start can fail at once and run
  // clientStopped inside the call. Registered afterwards, an ended playback would stay in the
  // registry and be returned to the caller.
  publisher->addListener(connection);
  getServerContext().recordingConnections[name] = connection;
  publisher->start();
  // A playback that failed at once (no playable recording) is gone already.
  auto& registry = getServerContext().recordingConnections;
  return registry.count(name) ? connection : nullptr;
}

void ConnectionRecordings::notify(const std::string& type, const std::string& data) {
  auto& manager = getServerContext().notificationManager;
  if (manager) manager->send(type, data);
}

// The output must be a ServerConnectionBase with an alias; neither is checked here, so callers
// test both first.
std::string ConnectionRecordings::accessJson(const std::shared_ptr<CommunicatorBase>& output) const {
  auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
  const std::shared_ptr<Alias>& alias = server->getAlias();
  return "{\"alias_name\":\"" + StringUtils::EscapeJson(alias->name) + "\",\"user_data\":\"" +
         StringUtils::EscapeJson(alias->accessNotificationUserData) + "\",\"ip\":\"" +
         StringUtils::EscapeJson(server->getAddress()) + "\"}";
}

void ConnectionRecordings::onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
                                   const std::shared_ptr<EventMetadata>& data) {
  // Holds the object through the handler: clientStopped erases the registry's reference, which may
  // be the last one.
  auto self = weak_from_this().lock();
  Connection::onEvent(source, event, text, data);
  switch (event) {
    case EventCode::Warning:
    case EventCode::Error:
    case EventCode::ConnectionClosed:
      clientStopped(text);
      break;
    case EventCode::StreamReady: {
      ready_ = true;
      // A copy, so that a client added or removed during the calls below does not invalidate the
      // loop.
      const ClientMap outputs = clients;
      for (const auto& [id, output] : outputs) {
        auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
        if (!server) continue;
        // Covers outputs attached before the stream was ready, for which onOutputStart reported
        // nothing.
        if (server->isOutputAttached() && server->getAlias()) notify("RecordingAccessStart", accessJson(output));
        server->streamChanged();
      }
      break;
    }
    case EventCode::ClientPlay:
      onOutputStart(source.id);
      break;
    case EventCode::OutputDrained:
      if (publisher_) publisher_->requestNext();
      break;
    case EventCode::RecordingSent: {
      auto sent = std::dynamic_pointer_cast<MetadataRecordingSent>(data);
      // The alias's setting silences only this report; access start and stop are sent regardless.
      if (!sendNotification_ || !sent) break;
      std::string times;
      // Times 100 and 140 become "100,140" with a frame count of 2; an empty list gives [] and 0.
      for (size_t i = 0; i < sent->times.size(); ++i) times += (i ? "," : "") + std::to_string(sent->times[i]);
      notify("RecordingSent", "{\"alias_name\":\"" + StringUtils::EscapeJson(aliasName_) +
                                  "\",\"video_frame_count\":" + std::to_string(sent->times.size()) +
                                  ",\"frame_timestamps\":[" + times + "]}");
      break;
    }
    default:
      break;
  }
}

void ConnectionRecordings::clientStopped(const std::string& text) {
  TV_LOG_DEBUG("Client stopped, message: " + text + ", aliasName: " + aliasName_);
  // The publisher's destructor may report the frames it sent (code 11) right here.
  auto publisher = std::move(publisher_);
  // The member is already empty here, so a drain or play event arriving from now on is ignored.
  publisher.reset();
  const ClientMap outputs = clients;
  for (const auto& [id, output] : outputs) {
    auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
    if (server && server->isOutputAttached() && server->getAlias())
      notify("RecordingAccessStop", accessJson(output));
  }
  auto& registry = getServerContext().recordingConnections;
  auto it = registry.find(streamName);
  // Erases the entry only if it still holds this very object, so a repeated stop finds nothing to
  // remove.
  if (it != registry.end() && it->second.get() == this) registry.erase(it);
}

void ConnectionRecordings::onOutputStart(uint64_t outputId) {
  auto it = clients.find(outputId);
  if (it == clients.end() || !publisher_) return;
  auto server = std::dynamic_pointer_cast<ServerConnectionBase>(it->second);
  if (!server || !server->getAlias()) return;
  publisher_->addSink(it->second, nullptr, true, true);
  server->setOutputAttached(true);
  if (ready_) notify("RecordingAccessStart", accessJson(it->second));
}
