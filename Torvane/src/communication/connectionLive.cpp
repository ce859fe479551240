/*
 * Runs a live stream from its source chain (transport, source node, key-frame buffer, recorders)
 * to the outputs that play it. Events from these nodes arrive in onEvent, which attaches or
 * removes outputs, stops a recorder, closes the stream or arms a restart. A restart does not
 * repair the chain: it copies the configuration into a new object, closes the old one and
 * registers the copy under the same name. The flags ready_ and closed_ decide which start and stop
 * notifications go out and keep closing to a single run. The registry entry normally keeps the
 * object alive, so methods that may erase it hold their own reference.
 */
#include "communication/connectionLive.h"

#include <chrono>
#include <vector>

#include "aliases/alias.h"
#include "communication/communicatorBase.h"
#include "communication/communicatorId.h"
#include "communication/eventCode.h"
#include "communication/serverConnectionBase.h"
#include "communication/userData.h"
#include "http/httpClient.h"
#include "recording/recorder.h"
#include "utils/stringUtils.h"
#include "recording/recordingBlock.h"
#include "rtp/keyFrameBuffer.h"
#include "rtsp/rtspClient.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "tcp/tcpClient.h"
#include "utils/endpointUrl.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"
#include "websocket/wsClient.h"
#include "websocket/wsNotificationManager.h"

ConnectionLive::ConnectionLive(std::string streamName, bool keepAlive, bool apiStream,
                               std::string sourceUrl, std::string protocol,
                               std::string proxyAddress, uint32_t proxyPort, std::string userId)
    : Connection(Connection::Live, std::move(streamName), std::move(userId)),
      keepAlive_(keepAlive),
      apiStream_(apiStream),
      sourceUrl_(std::move(sourceUrl)),
      protocol_(std::move(protocol)),
      proxyAddress_(std::move(proxyAddress)),
      proxyPort_(proxyPort) {}

// Builds the replacement used by restart(): same settings and a new chain of the same node
// classes, but an empty session record. Adopted outputs, a pending timer and the ready and closed
// states are not taken over. Listeners cannot be attached here because no shared pointer owns the
// object yet; restart() does that afterwards.
ConnectionLive::ConnectionLive(const ConnectionLive& other)
    : Connection(Connection::Live, other.streamName, other.userId),
      std::enable_shared_from_this<ConnectionLive>(),
      keepAlive_(other.keepAlive_),
      apiStream_(other.apiStream_),
      sourceUrl_(other.sourceUrl_),
      protocol_(other.protocol_),
      proxyAddress_(other.proxyAddress_),
      proxyPort_(other.proxyPort_) {
  // The transport's class is found by trying the casts in turn. With none matching, or no
  // transport at all, the constructor returns with sourceNode_ empty, which restart() takes as the
  // end of the stream.
  if (auto tcp = std::dynamic_pointer_cast<TcpClient>(other.transport_)) {
    transport_ = std::make_shared<TcpClient>(*tcp);
  } else if (auto ws = std::dynamic_pointer_cast<WsClient>(other.transport_)) {
    transport_ = std::make_shared<WsClient>(*ws);
  } else if (auto tunnel = std::dynamic_pointer_cast<HttpClient>(other.transport_)) {
    transport_ = std::make_shared<HttpClient>(*tunnel);
  } else {
    TV_LOG_ERROR("ConnectionLive - invalid implementation of copy constructor!!!");
    return;
  }
  std::shared_ptr<RtspClient> client;
  if (auto oldClient = std::dynamic_pointer_cast<RtspClient>(other.sourceNode_)) {
    // The client gets this object's own session record, so a description learnt by the new session
    // does not land in the old stream's record.
    client = std::make_shared<RtspClient>(*oldClient, sessionInfo);
    sourceNode_ = client;
  }
  rtpBuffer_ = std::make_shared<RtpBuffer>();
  if (client) {
    // Links are weak, so it is the members transport_, sourceNode_ and rtpBuffer_ that keep the
    // chain alive. Both directions are needed: the transport delivers to the client through its
    // sink entry, and the client sends its requests back through its source link.
    transport_->addSink(client, nullptr, true, true);
    client->setSource(transport_, nullptr, true, true);
    client->addSink(rtpBuffer_, nullptr, true, true);
  }
  // Recorders are recreated under their old names and share the new session record. Without a
  // client they are kept but receive no media.
  for (const auto& [name, recorder] : other.recorders_) {
    auto copy = std::make_shared<Recorder>(*recorder, sessionInfo);
    if (client) client->addSink(copy, nullptr, true, true);
    recorders_[name] = copy;
  }
}

ConnectionLive::~ConnectionLive() = default;

// Returns a reference to one process-wide value, so an assignment through it changes the delay of
// timers armed later, for every live stream; a timer already running keeps the delay it was given.
std::chrono::microseconds& ConnectionLive::restartDelay() {
  static std::chrono::microseconds delay = std::chrono::seconds(kRestartDelaySeconds);
  return delay;
}

std::string ConnectionLive::rtspUrl() const { return EndpointUrl::mask(sourceUrl_); }

std::string ConnectionLive::describe() {
  std::string text = "rtspUrl: " + rtspUrl() + ", protocol: " + protocol_;
  if (!proxyAddress_.empty())
    text += ", proxyAddress: " + proxyAddress_ + ", proxyPort: " + std::to_string(proxyPort_);
  return text;
}

// Without a notification manager the message is dropped.
void ConnectionLive::notify(const std::string& type, const std::string& data) {
  auto& manager = getServerContext().notificationManager;
  if (manager) manager->send(type, data);
}

// An output of another class, or one without an alias, yields empty strings for the fields it
// cannot supply.
std::string ConnectionLive::outputJson(const std::shared_ptr<CommunicatorBase>& output) const {
  auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
  const std::string aliasName = server && server->getAlias() ? server->getAlias()->name : "";
  const std::string ip = server ? server->getAddress() : "";
  // Names come from API requests and peers: escaped so the notification stays valid JSON.
  return "{\"stream_name\":\"" + StringUtils::EscapeJson(streamName) + "\",\"alias_name\":\"" +
         StringUtils::EscapeJson(aliasName) + "\",\"ip\":\"" + StringUtils::EscapeJson(ip) + "\"}";
}

// The base runs first, so a new output is already in clients when its play event arrives. Who sent
// a failure decides its reach: an output or a recorder affects itself, while other nodes, such as
// the transport or the source, affect the whole stream.
void ConnectionLive::onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
                             const std::shared_ptr<EventMetadata>& data) {
  // Whatever a handler below does to the registry, this object lives to the end.
  auto self = weak_from_this().lock();
  Connection::onEvent(source, event, text, data);
  const bool fromOutput = source.kind == CommunicatorKind::RtspServerConnection ||
                          source.kind == CommunicatorKind::RtpServerConnection;
  switch (event) {
    case EventCode::Warning:
    case EventCode::Error:
      if (fromOutput) {
        removeOutput(source.id);
      } else if (source.kind == CommunicatorKind::Recorder) {
        // A recorder's trouble is its own: its viewers keep the stream. One
        // that cannot write its segments stops; an invalid closed segment
        // is only left unreported.
        if (event == EventCode::Warning) stopRecorder(source.id);
      } else if (keepAlive_) {
        // The failed chain and its outputs stay registered until the timer fires; restart() is
        // what closes them.
        scheduleRestart();
      } else {
        closeStream();
      }
      break;
    case EventCode::StreamReady:
      onStreamReady();
      break;
    case EventCode::StreamEnded:
      logEvent(ServerLogger::Debug, text, data);
      // A stop order from the HTTP API must win over keepAlive_, or a stream deleted by request
      // would come back after the restart delay.
      if (keepAlive_ && source.kind != CommunicatorKind::HttpApi)
        scheduleRestart();
      else
        closeStream();
      break;
    case EventCode::ClientPlay:
      onOutputStart(source.id);
      break;
    case EventCode::ConnectionClosed:
      logEvent(ServerLogger::Debug, text, data);
      removeOutput(source.id);
      break;
    case EventCode::RecordingBlockStart:
    case EventCode::RecordingBlockCreated:
    case EventCode::RecordingBlockNewFrame:
      onRecordingBlock(event, data);
      break;
    case EventCode::RenewStream:
      // Nothing happens when the source is not an RtspClient.
      if (auto client = std::dynamic_pointer_cast<RtspClient>(sourceNode_)) client->renewStream();
      break;
    default:
      break;
  }
}

void ConnectionLive::onStreamReady() {
  logEvent(ServerLogger::Debug, "stream ready", nullptr);
  // Set before the outputs are visited: from here on onOutputStart() sends OutStreamStart itself.
  // Outputs that attached earlier had theirs held back, and the loop below sends it.
  ready_ = true;
  Sdp* sdp = sessionInfo ? sessionInfo->getSdp() : nullptr;
  const std::string streamList = sdp ? streamListJson(*sdp) : "[]";
  notify("InStreamStart", "{\"stream_name\":\"" + StringUtils::EscapeJson(streamName) + "\", \"stream_list\":" + streamList + "}");
  // The walk uses a copy because streamChanged() may lead to an output being removed, which would
  // invalidate an iterator into clients. The copy also keeps each output alive during its call.
  const ClientMap outputs = clients;
  for (const auto& [id, output] : outputs) {
    auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
    if (!server) continue;
    if (server->isOutputAttached()) notify("OutStreamStart", outputJson(output));
    server->streamChanged();
  }
}

// Joins an adopted output to the media. The id must already be in clients from its NewClient event
// and the output must have its alias; otherwise the call does nothing.
void ConnectionLive::onOutputStart(uint64_t outputId) {
  auto it = clients.find(outputId);
  if (it == clients.end()) return;
  auto output = it->second;
  auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
  if (!server || !server->getAlias()) return;
  const std::shared_ptr<Alias>& alias = server->getAlias();
  // With buffering on, the output hangs on the key-frame buffer, and its link carries the alias as
  // a weak reference, so the link does not prolong the alias's life. With buffering off, or with
  // no buffer node, it joins the source directly.
  if (alias->buffer && rtpBuffer_) {
    rtpBuffer_->addSink(output, std::make_shared<UserDataAliasWeak>(alias), true, true);
  } else if (sourceNode_) {
    // A pushed stream has no key-frame buffer: its outputs join the source.
    sourceNode_->addSink(output, nullptr, true, true);
    // The last sender reports first, so the player need not wait for the next.
    if (rtpBuffer_) {
      for (const auto& report : rtpBuffer_->getBuffer().getSenderReports()) output->onMessage(*report, nullptr);
    }
  } else {
    return;
  }
  // Marks that a start was due for this output; removeOutput() and closeStream() send
  // OutStreamStop only when this is set.
  server->setOutputAttached(true);
  if (ready_) notify("OutStreamStart", outputJson(output));
}

// An unknown id is ignored, so a second closing event for the same output is harmless. The local
// reference keeps the output alive to the end of the call, as it may be the node that sent the
// event.
void ConnectionLive::removeOutput(uint64_t outputId) {
  auto it = clients.find(outputId);
  if (it == clients.end()) return;
  auto output = it->second;
  auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
  // An output with an on-demand alias takes the whole stream down with it. It is still in clients
  // at this point, so closeStream() sends its OutStreamStop.
  if (server && server->getAlias() && server->getAlias()->isOnDemand()) {
    closeStream();
    return;
  }
  if (server && server->isOutputAttached() && server->getAlias())
    notify("OutStreamStop", outputJson(output));
  clients.erase(outputId);
}

void ConnectionLive::stopRecorder(uint64_t recorderId) {
  for (auto it = recorders_.begin(); it != recorders_.end(); ++it) {
    if (!it->second || it->second->getId().id != recorderId) continue;
    // Held to the end: it may be the caller, and it reports its end (and
    // what it wrote) to this stream.
    std::shared_ptr<Recorder> recorder = it->second;
    const std::string name = it->first;
    // Erased before the segments are closed, so a further warning raised by closing them finds no
    // entry and cannot start this again. The name is copied first because the erase invalidates
    // the iterator.
    recorders_.erase(it);
    if (sourceNode_) sourceNode_->removeSink(recorder);
    TV_LOG_ERROR("Recorder (" + name + ") stopped, streamName: " + streamName);
    recorder->closeSegments(1);
    return;
  }
}

void ConnectionLive::stopAliasOutputs(const std::string& aliasName) {
  auto self = weak_from_this().lock();
  // removeOutput() erases from clients, so the loop needs a copy. If the alias is on demand, the
  // first match closes the stream and further matches end at the closed_ check.
  const ClientMap outputs = clients;
  for (const auto& [id, output] : outputs) {
    auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
    if (server && server->getAlias() && server->getAlias()->name == aliasName) removeOutput(id);
  }
}

// Ends the stream once; repeated calls return at the closed_ check. Stop notices go out for the
// attached outputs, then for the stream if it was ever ready, and the registry entry goes last.
// The clients map is left filled and is released with the object.
void ConnectionLive::closeStream() {
  auto self = weak_from_this().lock();
  if (closed_) return;
  closed_ = true;
  for (const auto& [id, output] : clients) {
    auto server = std::dynamic_pointer_cast<ServerConnectionBase>(output);
    if (server && server->isOutputAttached() && server->getAlias())
      notify("OutStreamStop", outputJson(output));
  }
  if (ready_) notify("InStreamStop", "{\"stream_name\":\"" + StringUtils::EscapeJson(streamName) + "\"}");
  // Recorders that end now report their last segments while this stream is
  // still registered.
  RecorderMap recorders;
  // Swapped into a local map first, so an event sent by a recorder as it is released meets an
  // empty recorders_ rather than a map in the middle of being cleared.
  recorders.swap(recorders_);
  recorders.clear();
  auto& registry = getServerContext().liveConnections;
  auto it = registry.find(streamName);
  // The name may already belong to another connection, whose entry must stay.
  if (it != registry.end() && it->second.get() == this) registry.erase(it);
}

// One dropped source can raise several events, for example from the transport and then from the
// client: the first arms the timer and the others find it set. The timer holds only a weak
// reference, so a pending restart does not keep a closed stream alive.
void ConnectionLive::scheduleRestart() {
  if (restartTimer_ || closed_) return;
  std::weak_ptr<Connection> weak = weak_from_this();
  if (weak.expired()) return;
  restartTimer_ = std::make_unique<EventTimer>(
      &ConnectionLive::onRestartTimer, std::make_shared<UserDataConnectionWeak>(weak),
      restartDelay(), false);
}

void ConnectionLive::onRestartTimer(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataConnectionWeak>(userData);
  if (!weak) return;
  // Empty when the stream went away while the timer was pending; the restart is then skipped.
  auto live = std::dynamic_pointer_cast<ConnectionLive>(weak->connection.lock());
  if (!live) return;
  live->restart();
}

void ConnectionLive::restart() {
  auto self = shared_from_this();
  restartTimer_.reset();
  // The copy must be made before closeStream(), which empties recorders_ and would leave the new
  // stream without its recorders.
  auto fresh = std::make_shared<ConnectionLive>(*this);
  for (const auto& [name, recorder] : recorders_) recorder->closeSegments(0);
  closeStream();
  if (!fresh->sourceNode_) return;  // no chain to run: the stream ends here
  // The new object is now owned by a shared pointer, so it can be registered as a listener. This
  // has to precede play(), or events raised while starting would be lost.
  if (fresh->transport_) fresh->transport_->addListener(fresh);
  fresh->sourceNode_->addListener(fresh);
  if (fresh->rtpBuffer_) fresh->rtpBuffer_->addListener(fresh);
  for (const auto& [name, recorder] : fresh->recorders_) recorder->addListener(fresh);
  if (auto client = std::dynamic_pointer_cast<RtspClient>(fresh->sourceNode_)) client->play();
  // If starting failed at once and closed the new stream, it is not registered and is released on
  // return. The old entry was already removed by closeStream(), so the name is free.
  if (!fresh->closed_) getServerContext().liveConnections[streamName] = fresh;
}

void ConnectionLive::onRecordingBlock(uint32_t event, const std::shared_ptr<EventMetadata>& data) {
  auto metadata = std::dynamic_pointer_cast<MetadataRecordingBlock>(data);
  if (!metadata) return;
  for (const auto& block : metadata->blocks) {
    if (!block) continue;
    // The end of a recording overrides the event code: a new-frame event with recordingEnded set
    // is sent as RecordingBlockCreated for its blocks, followed by one RecordingStop.
    const char* type = (event == EventCode::RecordingBlockCreated || metadata->recordingEnded)
                           ? "RecordingBlockCreated"
                       : event == EventCode::RecordingBlockNewFrame ? "RecordingBlockNewFrame"
                                                                    : "RecordingBlockStart";
    notify(type, recordingBlockJson(streamName, metadata->recordingName, *block));
  }
  if (metadata->recordingEnded) {
    RecordingStopNotification stop(streamName, metadata->recordingName);
    notify("RecordingStop", "{\"stream_name\":\"" + StringUtils::EscapeJson(stop.streamName) +
                                "\", \"recording_name\":\"" +
                                StringUtils::EscapeJson(stop.recordingName) + "\"}");
  }
}
