// /api/stream/*, /api/rtsp_stream/info and the factory of pulled live streams.

#include <event2/http.h>

#include <chrono>
#include <memory>
#include <string>

#include "communication/clientConnectionBase.h"
#include "communication/communicatorId.h"
#include "communication/connectionApi.h"
#include "communication/connectionLive.h"
#include "communication/eventCode.h"
#include "http/apiRoutes.h"
#include "http/httpClient.h"
#include "http/sourceTransport.h"
#include "rtp/keyFrameBuffer.h"
#include "rtsp/rtspClient.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "tcp/tcpClient.h"
#include "utils/endpointUrl.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"
#include "websocket/wsClient.h"

// Builds the chain transport, RTSP client, RTP buffer, with the live stream listening to all
// three, then registers the stream and starts the client. The name is checked before anything is
// built, so a duplicate costs nothing and leaves the running stream alone.
ApiReply addStream(const std::string& rtspUrl, const std::string& streamName,
                   const std::string& protocol, const std::string& proxyAddress,
                   uint32_t proxyPort, bool keepAlive, bool apiStream,
                   const std::string& channel, const std::string& userId) {
  ServerContext& ctx = getServerContext();
  if (ctx.liveConnections.count(streamName)) return ApiRoutes::plain(409, "Stream name already exists");

  const SourceAddress source = sourceAddress(rtspUrl, protocol, proxyAddress, proxyPort);
  // Gets the URL, protocol and proxy as they were passed in, not the rewritten address; streamList
  // reads these values back from the stream.
  auto live = std::make_shared<ConnectionLive>(streamName, keepAlive, apiStream, rtspUrl, protocol,
                                               proxyAddress, proxyPort, userId);
  std::shared_ptr<CommunicatorBase> transport = makeTransport(source, protocol);
  live->setTransport(transport);
  // The client also gets the URL as written, so a proxy changes only where the transport connects.
  // User and password come from the parsed form.
  auto client = std::make_shared<RtspClient>(rtspUrl, 0, 0, source.url.auth.user,
                                             source.url.auth.password, channel, 1,
                                             live->getSessionInfo());
  live->setSourceNode(client);
  auto buffer = std::make_shared<RtpBuffer>();
  live->setRtpBuffer(buffer);

  // Listeners are added before play, so that events raised while the source starts already reach
  // the stream.
  transport->addListener(live);
  client->addListener(live);
  buffer->addListener(live);
  linkChain(transport, client);
  client->addSink(buffer, nullptr, true, true);

  // Registered before play: a stream that ends erases itself from the registry, and if that
  // happened inside play, an entry made afterwards would keep a dead stream under this name.
  ctx.liveConnections[streamName] = live;
  client->play();
  // Means that the pull was started. Whether the source answers shows only later, through events.
  return ApiRoutes::plain(200, "OK");
}

namespace ApiRoutes {

Result streamAdd(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string rtspUrl, streamName;
  if (!body.nonEmptyString("rtsp_url", rtspUrl) ||
      !body.nonEmptyString("stream_name", streamName)) {
    return missingAttribute();
  }
  const bool keepAlive = body.isTrue("keep_alive");
  const ConnectionOptions options = readConnectionOptions(body.root());
  const std::string userId = readUserId(body.root());
  // The literal true marks the stream as an API stream, which is what makes streamList show it.
  return addStream(rtspUrl, streamName, options.protocol, options.proxyAddress,
                   static_cast<uint32_t>(options.proxyPort), keepAlive, true, options.channel,
                   userId);
}

// The live stream a request's "stream_name" names, or the reply that says why
// there is none (unreadable body: no reply of ours, the reader answered).
std::shared_ptr<ConnectionLive> namedStream(evhttp_request* request, Result& failure) {
  JsonBody body;
  if (!body.read(request)) {
    // An empty failure tells the caller to send nothing, which differs from a null stream with a
    // reply in failure. Callers therefore return failure as it is.
    failure = std::nullopt;
    return nullptr;
  }
  std::string streamName;
  if (!body.string("stream_name", streamName)) {
    failure = missingAttribute();
    return nullptr;
  }
  auto& streams = getServerContext().liveConnections;
  auto it = streams.find(streamName);
  if (it == streams.end() || !it->second) {
    failure = plain(404, "Stream not found");
    return nullptr;
  }
  // Returns a counted reference, so the caller's stream survives its removal from the registry.
  return it->second;
}

Result streamRemove(HttpApi&, evhttp_request* request) {
  Result failure;
  // Held for the call: the stream erases itself from the registry.
  std::shared_ptr<ConnectionLive> stream = namedStream(request, failure);
  if (!stream) return failure;
  // Removal takes the same path as a stream that ends by itself: the stream receives StreamEnded,
  // here with the API's own id as sender, and does its own cleanup.
  stream->onEvent(httpApiCommunicatorId(), EventCode::StreamEnded, "", nullptr);
  return plain(200, "OK");
}

Result streamInfo(HttpApi&, evhttp_request* request) {
  Result failure;
  std::shared_ptr<ConnectionLive> held = namedStream(request, failure);
  if (!held) return failure;
  const ConnectionLive& stream = *held;

  uint64_t receivedBytes = 0, sentBytes = 0;
  // Without a transport, or with one that is not a ClientConnectionBase, the cast gives null and
  // both byte counts stay 0.
  if (auto transport = std::dynamic_pointer_cast<ClientConnectionBase>(stream.getTransport())) {
    receivedBytes = transport->getReceivedBytes();
    sentBytes = transport->getSentBytes();
  }
  StreamStatistics statistics;
  // Stands only when neither branch below matches: the reply then has the time of this request as
  // the last restart. A matching node replaces the whole struct, this field included.
  statistics.last_restart_time = nowMicros();
  const std::shared_ptr<CommunicatorBase>& node = stream.getSourceNode();
  // The kind is what makes the static cast valid, so it must be tested first; a further node type
  // with statistics needs its own branch.
  if (node && node->getId().kind == CommunicatorKind::RtspClient) {
    statistics = std::static_pointer_cast<RtspClient>(node)->getStatistics();
  } else if (node && node->getId().kind == CommunicatorKind::RtspServerConnection) {
    statistics = std::static_pointer_cast<RtspServerConnection>(node)->getStatistics();
  }
  return json("{\"received_bytes\":" + std::to_string(receivedBytes) +
              ",\"sent_bytes\":" + std::to_string(sentBytes) +
              ",\"keyframe_count\":" + std::to_string(statistics.keyframe_count) +
              ",\"video_frame_count\":" + std::to_string(statistics.video_frame_count) +
              ",\"audio_frame_count\":" + std::to_string(statistics.audio_frame_count) +
              ",\"video_rtcp_count\":" + std::to_string(statistics.video_rtcp_count) +
              ",\"audio_rtcp_count\":" + std::to_string(statistics.audio_rtcp_count) +
              ",\"restart_count\":" + std::to_string(statistics.restart_count) +
              ",\"last_restart_time\":" + std::to_string(statistics.last_restart_time) + "}");
}

Result streamList(HttpApi&, evhttp_request*) {
  // A copy: nothing below may change the registry, but the walk must not care.
  const auto streams = getServerContext().liveConnections;
  std::string list = "[";
  for (const auto& [name, stream] : streams) {
    if (!stream || !stream->isApiStream()) continue;
    // Values are escaped so the reply stays JSON whatever the names hold, and
    // the source URL is shown without its password.
    list += "{\"rtsp_url\":" + jsonQuoted(stream->rtspUrl()) + ",\"stream_name\":" + jsonQuoted(name) +
            ",\"protocol\":" + jsonQuoted(stream->protocol()) +
            ",\"proxy_address\":" + jsonQuoted(stream->proxyAddress()) +
            ",\"proxy_port\":" + std::to_string(stream->proxyPort()) +
            ",\"keep_alive\":" + (stream->keepAlive() ? "true" : "false") + "},";
  }
  // Each entry ends with a comma, so the last one is cut here. With no entry the text is still
  // "[", nothing is cut and the reply is "[]".
  if (list.back() == ',') list.pop_back();
  return json(list + "]");
}

// Opens a short-lived connection to the source just to fetch its description. The chain resembles
// that of addStream but has no RTP buffer, and the request stays open until a callback answers it.
Result rtspStreamInfo(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string rtspUrl;
  if (!body.nonEmptyString("rtsp_url", rtspUrl)) return missingAttribute();
  const ConnectionOptions options = readConnectionOptions(body.root());
  const uint32_t proxyPort = static_cast<uint32_t>(options.proxyPort);
  const SourceAddress source =
      sourceAddress(rtspUrl, options.protocol, options.proxyAddress, proxyPort);

  // The random part keeps two requests for the same URL from sharing one entry in apiConnections.
  const std::string name = "rtsp_stream_info_" + randomAlphanumeric(10);
  auto connection = std::make_shared<ConnectionAPI>(name, rtspUrl, options.protocol,
                                                    options.proxyAddress, proxyPort, "");
  std::shared_ptr<CommunicatorBase> transport = makeTransport(source, options.protocol);
  connection->setTransport(transport);
  // Always both tracks: the reply describes the whole source.
  auto client = std::make_shared<RtspClient>(rtspUrl, 0, 0, source.url.auth.user,
                                             source.url.auth.password, "av", 0,
                                             connection->getSessionInfo());
  connection->setRtspClient(client);
  transport->addListener(connection);
  client->addListener(connection);
  linkChain(transport, client);
  // The registry's reference keeps the connection alive after this function returns and its local
  // pointers are gone.
  getServerContext().apiConnections[name] = connection;

  // Both callbacks are set before play, because an outcome reported earlier would find none and
  // leave the request unanswered.
  connection->setReadyCallback([request](Sdp* sdp) {
    // The description can be null even on the ready path, so it is tested before use.
    if (!sdp) {
      HttpApi::sendReply(request, plain(500, "No session description"));
      return;
    }
    HttpApi::sendReply(request, json("{\"stream_list\":" + streamListJson(*sdp) + ",\"sdp\":\"" +
                                     StringUtils::EscapeJson(sdp->getText()) + "\"}"));
  });
  // The error code is used directly as the HTTP status of the reply.
  connection->setErrorCallback([request](uint32_t code, const std::string& text) {
    HttpApi::sendReply(request, plain(static_cast<int>(code), text));
  });
  client->play();
  return std::nullopt;  // answered by one of the callbacks
}

}  // namespace ApiRoutes
