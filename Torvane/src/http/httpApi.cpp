/*
 * Answers the HTTP control API on top of libevent's server, with a JSON envelope of status and
 * message around each reply it builds. start() binds a listener and sets the limits; from then on
 * libevent calls onRequest() on the event loop, which matches the URI against a fixed table,
 * checks the credentials and runs the route's handler. A handler returns a reply for sendReply()
 * to write, or nothing when it answers itself. The rest is what handlers share: JSON member
 * readers that treat a missing member and a wrong type alike, and parsers for connection options,
 * switcher items and mip levels.
 */
#include "http/httpApi.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "http/apiConnections.h"
#include "http/apiRoutes.h"
#include "recording/recordingPath.h"
#include "serverContext.h"
#include "utils/acceptPause.h"
#include "utils/boundedJson.h"
#include "utils/endpointUrl.h"
#include "utils/eventTimer.h"
#include "utils/httpAuth.h"
#include "utils/loopbackAddress.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"
#include "utils/threadPool.h"

namespace {

// The bytes of a request body, left in the buffer for a later look.
std::string bufferText(evbuffer* input) {
  // Copying does not drain the buffer, so a handler can read the body and sendReply() can still
  // log it afterwards. A failed copy (-1) gives an empty text instead of a string of zero bytes.
  std::string text(evbuffer_get_length(input), '\0');
  if (!text.empty()) {
    const ev_ssize_t copied = evbuffer_copyout(input, text.data(), text.size());
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
  }
  return text;
}

// Joined by apiVersionText() as "2.24.0".
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 24;
constexpr int kVersionPatch = 0;

ApiRoutes::Result versionRoute(HttpApi&, evhttp_request*) {
  return ApiRoutes::plain(200, apiVersionText());
}

ApiRoutes::Result checkRoute(HttpApi&, evhttp_request*) { return ApiRoutes::plain(200, "OK"); }

ApiRoutes::Result statusRoute(HttpApi&, evhttp_request*) {
  // Without a pool the reply carries the JSON literal null, so the message stays valid JSON:
  // {"recording_thread_pool":null}.
  const auto& pool = getServerContext().threadPool;
  // Without a recording thread pool there is nothing to report.
  return ApiRoutes::json("{\"recording_thread_pool\":" +
                         (pool ? pool->metricsJson() : std::string("null")) + "}");
}

// One row of the table below. The path is matched exactly, and a handler that returns nothing has
// taken over the reply.
struct Route {
  const char* path;
  bool open;  // answered without authorization
  ApiRoutes::Handler handler;
};

// Compared in this order with the whole request URI.
const Route kRoutes[] = {
    {"/api/version", true, versionRoute},
    {"/api/check", true, checkRoute},
    {"/api/status", true, statusRoute},
    {"/api/stream/add", false, ApiRoutes::streamAdd},
    {"/api/stream/remove", false, ApiRoutes::streamRemove},
    {"/api/stream/info", false, ApiRoutes::streamInfo},
    {"/api/stream/list", false, ApiRoutes::streamList},
    {"/api/rtsp_stream/info", false, ApiRoutes::rtspStreamInfo},
    {"/api/recording/add", false, ApiRoutes::recordingAdd},
    {"/api/recording/remove", false, ApiRoutes::recordingRemove},
    {"/api/recording/start_triggered", false, ApiRoutes::recordingStartTriggered},
    {"/api/recording/stop_triggered", false, ApiRoutes::recordingStopTriggered},
    {"/api/recording/get_trigger_state", false, ApiRoutes::recordingGetTriggerState},
    {"/api/recording/drop_miplevels", false, ApiRoutes::recordingDropMipLevels},
    {"/api/recording/info", false, ApiRoutes::recordingInfo},
    {"/api/recording/restore", false, ApiRoutes::recordingRestore},
    {"/api/recording/list", false, ApiRoutes::recordingList},
    {"/api/switcher/add", false, ApiRoutes::switcherAdd},
    {"/api/switcher/remove", false, ApiRoutes::switcherRemove},
    {"/api/switcher/list", false, ApiRoutes::switcherList},
    {"/api/switcher/set_master_audio", false, ApiRoutes::switcherSetMasterAudio},
    {"/api/switcher/set_secondary_audio", false, ApiRoutes::switcherSetSecondaryAudio},
    {"/api/switcher/playlist_switch", false, ApiRoutes::switcherPlaylistSwitch},
    {"/api/switcher/playlist_queue_push", false, ApiRoutes::switcherPlaylistQueuePush},
    {"/api/switcher/playlist_queue_clear", false, ApiRoutes::switcherPlaylistQueueClear},
    {"/api/switcher/playlist_queue_list", false, ApiRoutes::switcherPlaylistQueueList},
    {"/api/switcher/playlist_queue_play_next", false, ApiRoutes::switcherPlaylistQueuePlayNext},
    {"/api/switcher/automation_switch_stream", false, ApiRoutes::switcherAutomationSwitchStream},
    {"/api/alias/add_live", false, ApiRoutes::aliasAddLive},
    {"/api/alias/add_live_rtsp", false, ApiRoutes::aliasAddLiveRtsp},
    {"/api/alias/add_recording", false, ApiRoutes::aliasAddRecording},
    {"/api/alias/add_recording_push", false, ApiRoutes::aliasAddRecordingPush},
    {"/api/alias/add_switcher", false, ApiRoutes::aliasAddSwitcher},
    {"/api/alias/add_switcher_push_audio", false, ApiRoutes::aliasAddSwitcherPushAudio},
    {"/api/alias/remove", false, ApiRoutes::aliasRemove},
    {"/api/alias/list", false, ApiRoutes::aliasList},
    {"/api/alias/stop_live", false, ApiRoutes::aliasStopLive},
    {"/api/preview/get_image", false, ApiRoutes::previewGetImage},
    {"/api/clear_all", false, ApiRoutes::clearAll},
    {"/api/metrics", false, ApiRoutes::metrics},
};

// Equal length and bytes, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  // Must come before the loop, which indexes b by the length of a.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences pile up and are never cleared: 'a' ^ 'b' is 0x61 ^ 0x62 = 0x03, and later equal
    // bytes leave it at 0x03. Leaving the loop at the first difference would make the time depend
    // on its position.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string requestUri(evhttp_request* request) {
  // A std::string must not be built from a null pointer; the empty string matches no route.
  const char* uri = evhttp_request_get_uri(request);
  return uri ? uri : "";
}

}  // namespace

std::string apiVersionText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch);
}

// Only stores the settings; nothing is opened until start().
HttpApi::HttpApi(std::string address, int port, std::string user, std::string password)
    : lastMetricsTime(nowMicros()),
      address_(std::move(address)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)) {}

// Waiting metrics requests and running restores are dropped before evhttp_free(), which destroys
// the connections their requests belong to. server_ is null when start() was not called or failed.
HttpApi::~HttpApi() {
  // Their timers live on the loop, which goes right after the server.
  ApiRoutes::dropPendingMetrics();
  ApiRoutes::dropPendingRestores();
  // Frees the bound listener with it (close-on-free), and every connection.
  if (server_) evhttp_free(server_);
}

// False until start() has bound its listener, since the AcceptPause is made there.
bool HttpApi::isAcceptPaused() const { return acceptPause_ && acceptPause_->isPaused(); }

// On each failure server_ ends up null, so the destructor has nothing left to free. Once the
// listener is bound, the remaining steps only configure the server and the result is true.
bool HttpApi::start() {
  event_base* base = getServerContext().eventBase;
  server_ = base ? evhttp_new(base) : nullptr;
  if (!server_) {
    TV_LOG_ERROR("Failed to init HTTP API server");
    return false;
  }
  const std::string text = address_ + ":" + std::to_string(port_);
  sockaddr_in address{};
  // Tells the parser how much room there is. An IPv6 address does not fit in a sockaddr_in and is
  // refused, and the family check after it states the same rule: IPv4 only.
  int length = sizeof address;
  if (evutil_parse_sockaddr_port(text.c_str(), reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      address.sin_family != AF_INET) {
    TV_LOG_ERROR("Http API Server - get socket address error");
    evhttp_free(server_);
    server_ = nullptr;
    return false;
  }
  // Made by hand rather than by evhttp so that AcceptPause can be given the listener. It has no
  // callback yet, because evhttp_bind_listener() installs the server's own. The backlog of -1
  // leaves the queue length to libevent, and the reuse flag lets a restarted process bind while
  // old connections linger in TIME_WAIT.
  evconnlistener* listener =
      evconnlistener_new_bind(base, nullptr, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                              -1, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (!listener) {
    TV_LOG_ERROR("Http API Server - bind socket error");
    evhttp_free(server_);
    server_ = nullptr;
    return false;
  }
  // From here the server owns the listener, so nothing in this class frees it.
  evhttp_bind_listener(server_, listener);
  // Comes before the ApiConnections, which keeps a pointer to it and needs it to live longer.
  acceptPause_ = std::make_unique<AcceptPause>(listener, "HttpApi");
  connections_ = std::make_unique<ApiConnections>(server_, acceptPause_.get());
  // libevent answers other methods itself, so they do not reach onRequest(). OPTIONS has to be
  // listed for browser preflight requests to get through.
  evhttp_set_allowed_methods(server_, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
  // A client must not make the server hold unbounded requests or keep idle
  // connections (and their buffers) forever.
  evhttp_set_max_body_size(server_, static_cast<ev_ssize_t>(kMaxBodyBytes));
  // An oversized body is read to its end and answered 413: closing while the
  // client still sends would reset the connection before it reads any reply.
  evhttp_set_flags(server_, EVHTTP_SERVER_LINGERING_CLOSE);
  evhttp_set_max_headers_size(server_, static_cast<ev_ssize_t>(kMaxHeaderBytes));
  // This time-out starts again with every byte, so it only ends silent connections. The total time
  // a request may take is bounded by connections_.
  evhttp_set_timeout(server_, kIdleTimeoutSeconds);
  // No path has a callback of its own, so each request the server accepts comes here. The server
  // keeps this pointer, so the object must neither move nor go before it.
  evhttp_set_gencb(server_, &HttpApi::onRequest, this);
  // The same test as in onRequest(): credentials count as configured only when user and password
  // are both non-empty. It is a warning only, and the server starts anyway.
  if ((user_.empty() || password_.empty()) && !IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&address))) {
    TV_LOG_WARN("HttpApi - the API listens on " + address_ +
                " without credentials: any host that reaches it can control the server");
  }
  return true;
}

void HttpApi::onRequest(evhttp_request* request, void* arg) {
  if (!request || !arg) return;
  HttpApi& api = *static_cast<HttpApi*>(arg);
  // Comes before any reply, OPTIONS included, so that the connection counts as serving. One still
  // counted as waiting could be closed at its deadline or give its place to a newcomer.
  if (api.connections_) api.connections_->onRequest(request);
  // Answered ahead of the credentials check because browsers send preflight requests without an
  // Authorization header. These requests are not added to requestCount; refused and unknown ones
  // are.
  if (evhttp_request_get_command(request) == EVHTTP_REQ_OPTIONS) {
    sendReply(request, ApiRoutes::plain(200, ""));
    return;
  }
  const std::string uri = requestUri(request);
  TV_LOG_DEBUG("HttpApi - new request: " + maskUrlPasswords(uri));
  ++api.requestCount;

  // Stays null for an unknown path. A query string is part of the URI, so "/api/version?x=1"
  // matches no row.
  const Route* match = nullptr;
  for (const Route& route : kRoutes) {
    if (uri == route.path) {
      match = &route;
      break;
    }
  }
  // Everything but the three open routes, unknown paths included, needs the
  // credentials when they are configured.
  if ((!match || !match->open) && !api.user_.empty() && !api.password_.empty() &&
      !checkAuthorization(request, api.user_, api.password_)) {
    // The 401 has already been sent, and a request takes one reply only.
    return;
  }
  // Reached after the credentials check, so with credentials configured a caller without them gets
  // the same 401 for an unknown path as for a closed one.
  if (!match) {
    sendReply(request, ApiRoutes::plain(400, "Method not found: " + uri));
    return;
  }
  // With an empty result the handler may have replied already and libevent may have freed the
  // request, so it must not be touched again here.
  ApiRoutes::Result reply = match->handler(api, request);
  if (reply) sendReply(request, *reply);
}

// Expects "Basic" and the base64 of "user:password"; for user a and password b that is "Basic
// YTpi". Whenever it returns false it has already sent the 401, so the caller just stops.
bool HttpApi::checkAuthorization(evhttp_request* request, const std::string& user,
                                 const std::string& password) {
  const evkeyvalq* headers = evhttp_request_get_input_headers(request);
  if (!headers) {
    sendReply(request, ApiRoutes::plain(401, "Unauthorized"));
    return false;
  }
  const std::string value = findHeader(headers, "Authorization");
  if (value.empty()) {
    sendReply(request, ApiRoutes::plain(401, "Unauthorized"));
    return false;
  }
  std::vector<std::string> parts;
  splitByChar(value, ' ', parts);
  // Guards parts[0] and parts[1] below.
  if (parts.size() < 2) {
    sendReply(request, ApiRoutes::plain(401, "Unauthorized"));
    return false;
  }
  if (parts[0] != "Basic") {
    sendReply(request, ApiRoutes::plain(401, "Authorization method not supported"));
    return false;
  }
  // The expected value is encoded rather than the received one decoded, so malformed base64 needs
  // no handling: it just does not match.
  if (!sameSecret(parts[1], base64Encode(user + ":" + password))) {
    sendReply(request, ApiRoutes::plain(401, "Unauthorized"));
    return false;
  }
  return true;
}

// Nothing means the request has been answered with a 500 and the caller must stop; an empty string
// is simply a request without a body.
std::optional<std::string> HttpApi::readBody(evhttp_request* request) {
  evbuffer* input = evhttp_request_get_input_buffer(request);
  if (!input) {
    sendReply(request, ApiRoutes::plain(500, "Cannot get input buffer"));
    return std::nullopt;
  }
  return bufferText(input);
}

// Ends the handling of a request: once it has been handed to evhttp_send_reply(), libevent may
// free it, so callers must not use it afterwards.
void HttpApi::sendReply(evhttp_request* request, const ApiReply& reply) {
  // Logged before the reply goes out, while the request's URI and body are still there to read.
  if (reply.status != 200) {
    evbuffer* input = evhttp_request_get_input_buffer(request);
    const std::string body = input ? bufferText(input) : std::string();
    // Bodies and URIs may carry source URLs with passwords.
    TV_LOG_WARN("HttpApi - request: " + maskUrlPasswords(requestUri(request)) +
                " data: " + maskUrlPasswords(body) + "\nresponse: " + maskUrlPasswords(reply.message));
  }
  if (evkeyvalq* headers = evhttp_request_get_output_headers(request)) {
    evhttp_add_header(headers, "Content-Type", "application/json; charset=UTF-8");
    // Browsers look for this in the preflight reply before they send an Authorization header from
    // another origin.
    evhttp_add_header(headers, "Access-Control-Allow-Headers", "Authorization");
  }
  evbuffer* output = evhttp_request_get_output_buffer(request);
  if (!output) {
    TV_LOG_ERROR("HttpApi - cannot get output buffer");
    return;
  }
  // The message goes in as one argument ("%s"), never as a format.
  if (reply.messageIsJson) {
    // The message is inserted unescaped, so it must be one complete JSON value: {"a":1} with
    // status 200 gives {"status": 200, "message": {"a":1}}.
    evbuffer_add_printf(output, "{\"status\": %d, \"message\": %s}\n", reply.status,
                        reply.message.c_str());
  } else {
    // Plain text may echo client input, such as an unknown path, so it is escaped to keep a quote
    // in it from ending the JSON string.
    evbuffer_add_printf(output, "{\"status\": %d, \"message\": \"%s\"}\n", reply.status,
                        StringUtils::EscapeJson(reply.message).c_str());
  }
  // The HTTP status repeats the one in the envelope.
  evhttp_send_reply(request, reply.status, "", output);
}

// Returns the value of the first match. An absent header and an empty one both give "", which
// checkAuthorization() treats alike.
std::string findHeader(const evkeyvalq* headers, const std::string& name) {
  if (!headers) return "";
  for (const evkeyval* header = headers->tqh_first; header; header = header->next.tqe_next) {
    if (header->key && name == header->key) return header->value ? header->value : "";
  }
  return "";
}

// Reports no errors: a member that is missing or of another type keeps its default in
// ConnectionOptions. A proxy_port sent as the string "8080" is therefore ignored, not converted.
ConnectionOptions readConnectionOptions(const rapidjson::Value& object) {
  ConnectionOptions options;
  if (!object.IsObject()) return options;
  auto it = object.FindMember("protocol");
  if (it != object.MemberEnd() && it->value.IsString()) options.protocol = it->value.GetString();
  it = object.FindMember("proxy_address");
  if (it != object.MemberEnd() && it->value.IsString()) {
    options.proxyAddress = it->value.GetString();
  }
  it = object.FindMember("proxy_port");
  if (it != object.MemberEnd() && it->value.IsInt()) options.proxyPort = it->value.GetInt();
  it = object.FindMember("channel");
  if (it != object.MemberEnd() && it->value.IsString()) options.channel = it->value.GetString();
  return options;
}

std::string readUserId(const rapidjson::Value& object) {
  if (!object.IsObject()) return "";
  auto it = object.FindMember("user_id");
  if (it != object.MemberEnd() && it->value.IsString()) {
    // Built with its length, so a user id containing a zero byte is not cut short.
    return std::string(it->value.GetString(), it->value.GetStringLength());
  }
  return "";
}

namespace {

// The source that one "video" or "audio" object names; "" or the path error.
std::string readSwitcherSource(const rapidjson::Value& object, SwitcherStream& stream,
                               bool& automation) {
  // Reset on each call, because the caller passes the same variable for video and then for audio.
  automation = false;
  // An empty string counts as missing, so {"stream_name": "", "recording_file_path": "x"} goes on
  // to the recording.
  auto text = [&](const char* name, std::string& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) {
      return false;
    }
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
  };
  std::string value;
  // The first non-empty name wins, in this order, and the others are ignored. With none of them
  // the stream is left as it was and the result is still "".
  if (text("stream_name", value)) {
    stream = {value, SwitcherStream::Live};
  } else if (text("recording_file_path", value)) {
    // The expansion serves only the check that the path stays under the recordings prefix; the
    // stream keeps the path as the client wrote it.
    const std::string fullPath = expandRecordingPath(value, 0, 0).fullPath;
    const std::string error = isPathInRecordingsPrefix(fullPath);
    if (!error.empty()) return "Invalid path: " + fullPath + ", err: " + error;
    stream = {value, SwitcherStream::Recording};
  } else if (text("automation_name", value)) {
    stream = {value, SwitcherStream::Automation};
    automation = true;
  }
  return "";
}

}  // namespace

// Returns "" on success, otherwise the error text. The item is filled as parsing goes, so after an
// error it may hold a new timeout, repeat or video and should be discarded. Missing members leave
// its values unchanged.
std::string readSwitcherStreamItem(const rapidjson::Value& value, SwitcherStreamItem& item) {
  if (!value.IsObject()) return "Invalid stream object found";
  auto timeout = value.FindMember("timeout");
  if (timeout != value.MemberEnd() && timeout->value.IsInt64()) {
    item.timeout = timeout->value.GetInt64();
  }
  auto repeat = value.FindMember("repeat");
  if (repeat != value.MemberEnd() && repeat->value.IsInt()) item.repeat = repeat->value.GetInt();
  bool automation = false;
  auto video = value.FindMember("video");
  if (video != value.MemberEnd() && video->value.IsObject()) {
    const std::string error = readSwitcherSource(video->value, item.video, automation);
    if (!error.empty()) return error;
    // An automation decides its own timing.
    if (automation) {
      // Has to follow the reads of timeout and repeat above to override them: a timeout of 5000
      // sent with a video automation ends as 0.
      item.timeout = 0;
      item.repeat = 0;
    }
  }
  auto audio = value.FindMember("audio");
  if (audio != value.MemberEnd() && audio->value.IsObject()) {
    // The flag is not looked at after this call, so an automation named for audio leaves timeout
    // and repeat as they were.
    const std::string error = readSwitcherSource(audio->value, item.audio, automation);
    if (!error.empty()) return error;
  }
  return "";
}

// Skips unusable elements without an error and keeps the order of the rest: three elements, one of
// them without a duration, give two levels. The count is not limited here; mipLevelCountError()
// does that.
MipLevels readMipLevels(const rapidjson::Value& array) {
  MipLevels levels;
  if (!array.IsArray()) return levels;
  for (const rapidjson::Value& element : array.GetArray()) {
    if (!element.IsObject()) continue;
    auto path = element.FindMember("recording_file_path");
    auto duration = element.FindMember("recording_segment_duration");
    // The order of the tests matters: an iterator equal to MemberEnd() must not be dereferenced.
    if (path == element.MemberEnd() || !path->value.IsString() ||
        path->value.GetStringLength() == 0 || duration == element.MemberEnd() ||
        !duration->value.IsInt()) {
      continue;
    }
    MipLevel level;
    level.pathTemplate.assign(path->value.GetString(), path->value.GetStringLength());
    level.segmentDuration = duration->value.GetInt();
    // The first segment is as long as the others unless the client says otherwise: a duration of
    // 60 alone gives 60 for both, and a first duration of 10 changes only the first.
    level.firstSegmentDuration = level.segmentDuration;
    auto first = element.FindMember("recording_first_segment_duration");
    if (first != element.MemberEnd() && first->value.IsInt()) {
      level.firstSegmentDuration = first->value.GetInt();
    }
    auto spf = element.FindMember("spf");
    if (spf != element.MemberEnd() && spf->value.IsInt()) level.spf = spf->value.GetInt();
    auto frameTime = element.FindMember("first_frame_time");
    if (frameTime != element.MemberEnd() && frameTime->value.IsInt64()) {
      level.firstFrameTime = frameTime->value.GetInt64();
    }
    levels.push_back(level);
  }
  return levels;
}

// Exactly kMaxMipLevels is still accepted. Elements that readMipLevels() skipped do not count.
std::string mipLevelCountError(const MipLevels& levels) {
  if (levels.size() <= kMaxMipLevels) return "";
  return "Too many mip levels: " + std::to_string(levels.size()) + ", at most " + std::to_string(kMaxMipLevels);
}

namespace ApiRoutes {

ApiReply missingAttribute() {
  return {400, "Missing attribute, invalid type or JSON parse error", false};
}
// The last field picks the branch in sendReply(): false has the message escaped and quoted, true
// has it inserted as it is.
ApiReply plain(int status, const std::string& message) { return {status, message, false}; }
ApiReply json(const std::string& message) { return {200, message, true}; }

// True does not mean the body parsed, only that the request is still unanswered. A broken body
// shows up as missing members; after false the handler must return nothing.
bool JsonBody::read(evhttp_request* request) {
  const std::optional<std::string> body = HttpApi::readBody(request);
  if (!body) return false;
  parse(*body);
  return true;
}

void JsonBody::parse(const std::string& text) {
  // A body nested too deep reads like one that does not parse.
  BoundedJson::parse(document_, text);
}

// The object test comes first because FindMember() may only be called on an object. The pointer
// leads into document_ and is good only until the next parse() or the end of this JsonBody.
const rapidjson::Value* JsonBody::member(const char* name) const {
  if (!document_.IsObject()) return nullptr;
  auto it = document_.FindMember(name);
  return it == document_.MemberEnd() ? nullptr : &it->value;
}

// Like the other readers, leaves out untouched when it returns false, so a caller can set a
// default beforehand.
bool JsonBody::string(const char* name, std::string& out) const {
  const rapidjson::Value* value = member(name);
  if (!value || !value->IsString()) return false;
  out.assign(value->GetString(), value->GetStringLength());
  return true;
}

// Reads into a local first, so that an empty string in the body does not overwrite out.
bool JsonBody::nonEmptyString(const char* name, std::string& out) const {
  std::string text;
  if (!string(name, text) || text.empty()) return false;
  out = std::move(text);
  return true;
}

// Neither 3.0 nor 2147483648 is accepted: the first is parsed as a double, the second is one past
// the largest int32_t.
bool JsonBody::integer(const char* name, int32_t& out) const {
  const rapidjson::Value* value = member(name);
  if (!value || !value->IsInt()) return false;
  out = value->GetInt();
  return true;
}

bool JsonBody::int64(const char* name, int64_t& out) const {
  const rapidjson::Value* value = member(name);
  if (!value || !value->IsInt64()) return false;
  out = value->GetInt64();
  return true;
}

// Takes whole numbers as well as fractions. Integers beyond 2^53 may be rounded: 9007199254740993
// reads as 9007199254740992.
bool JsonBody::number(const char* name, double& out) const {
  const rapidjson::Value* value = member(name);
  if (!value || !value->IsNumber()) return false;
  out = value->GetDouble();
  return true;
}

// The result says whether a boolean was there, and out says which. Neither 1 nor "true" counts as
// one.
bool JsonBody::boolean(const char* name, bool& out) const {
  const rapidjson::Value* value = member(name);
  if (!value || !value->IsBool()) return false;
  out = value->GetBool();
  return true;
}

// Missing, false and any other type all give false; use boolean() where these must be told apart.
bool JsonBody::isTrue(const char* name) const {
  const rapidjson::Value* value = member(name);
  return value && value->IsTrue();
}

}  // namespace ApiRoutes
