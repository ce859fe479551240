// /api/alias/*: named, time-limited entry points to live streams, live RTSP
// sources opened on demand, recordings, pushed recordings and switchers.

#include <memory>
#include <string>

#include "aliases/aliasFactory.h"
#include "communication/communicatorId.h"
#include "communication/connectionLive.h"
#include "http/apiRoutes.h"
#include "recording/recorder.h"
#include "recording/recordingPath.h"
#include "serverContext.h"

namespace ApiRoutes {
namespace {

// Shared reply for an add the factory turned down; the handlers check everything else before they
// ask it.
ApiReply aliasExists(const std::string& name) {
  return plain(409, "Alias " + name + " already exists");
}

// The factory is made on first use by whichever route comes first and then kept in the server
// context, so the routes here work on the same set of aliases.
AliasFactory& factory() {
  ServerContext& ctx = getServerContext();
  if (!ctx.aliasFactory) ctx.aliasFactory = std::make_shared<AliasFactory>();
  return *ctx.aliasFactory;
}

uint32_t seconds(int32_t timeout) { return static_cast<uint32_t>(timeout); }

// A negative lifetime would wrap to some 136 years: refused like a wrong type.
bool readTimeout(const JsonBody& body, int32_t& timeout) {
  return body.integer("timeout", timeout) && timeout >= 0;
}

}  // namespace

// An empty result is returned when the body could not be read, before anything has been changed.
// Otherwise the handler checks the attributes, then the stream, and only then asks the factory.
Result aliasAddLive(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string streamName, aliasName;
  int32_t timeout = 0;
  bool buffer = false;
  // The chain stops at the first attribute that fails, and each of them leads to the same reply.
  // The persistent flag is read outside it, so leaving that out is no error.
  if (!body.nonEmptyString("stream_name", streamName) ||
      !body.nonEmptyString("alias_name", aliasName) || !readTimeout(body, timeout) ||
      !body.boolean("buffer", buffer)) {
    return missingAttribute();
  }
  const bool persistent = body.isTrue("persistent");
  // The stream has to be live at the time of the add. This test comes before the factory's, so an
  // unknown stream gives 400 even if the alias name is taken as well.
  if (!getServerContext().liveConnections.count(streamName)) return plain(400, "Stream not found");
  if (!factory().addLiveAlias(aliasName, seconds(timeout), persistent, streamName, false, buffer)) {
    return aliasExists(aliasName);
  }
  return plain(200, "OK");
}

// No lookup among the live connections takes place here: the alias is given the URL, the
// connection options and a newly made stream name to use later.
Result aliasAddLiveRtsp(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string rtspUrl, aliasName;
  int32_t timeout = 0;
  if (!body.nonEmptyString("rtsp_url", rtspUrl) ||
      !body.nonEmptyString("alias_name", aliasName) || !readTimeout(body, timeout)) {
    return missingAttribute();
  }
  const std::string userId = readUserId(body.root());
  const ConnectionOptions options = readConnectionOptions(body.root());
  const bool persistent = body.isTrue("persistent");
  // Drawn before the factory is asked: a refused add uses up a number too.
  const std::string streamName = "live_" + std::to_string(nextUniqueId());
  if (!factory().addLiveRtspAlias(aliasName, seconds(timeout), persistent, streamName, rtspUrl,
                                  options.protocol, options.proxyAddress,
                                  static_cast<uint32_t>(options.proxyPort), options.channel,
                                  userId)) {
    return aliasExists(aliasName);
  }
  // The generated stream name is not told to the client; the body is empty.
  return plain(200, "");
}

// The attributes of the whole request are read first, then the list is turned into items one by
// one. Any error returns before the factory is called, so a request refused halfway through its
// list leaves no alias behind.
Result aliasAddRecording(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string aliasName;
  // Points into the parsed body, so the body object must outlive the loop over the list.
  const rapidjson::Value* list = body.member("recording_list");
  if (!body.nonEmptyString("alias_name", aliasName) || !list || !list->IsArray()) {
    return missingAttribute();
  }
  // The timeout is optional on this route: the result of the read is ignored and 30 is the
  // starting value. The range test follows the read, so a negative number is still refused.
  int32_t timeout = 30;
  body.integer("timeout", timeout);
  if (timeout < 0) return missingAttribute();
  const bool persistent = body.isTrue("persistent");
  const bool realtime = body.isTrue("realtime");
  double realtimeSpeed = 1.0;
  body.number("realtime_speed", realtimeSpeed);
  // The pace divides the release times: 0 or below has no meaning.
  if (!(realtimeSpeed > 0)) return plain(400, "Invalid realtime_speed: it must be greater than 0");
  int32_t spf = 0;
  body.integer("spf", spf);
  double speed = 1.0;
  body.number("speed", speed);
  // Low speeds are raised, not refused as realtime_speed is: 0 and -2 both become 0.1, while 0.5
  // stays as sent.
  if (speed <= 0.1) speed = 0.1;
  const bool sendNotification = body.isTrue("send_notification");
  std::string accessUserData;
  body.string("access_notification_user_data", accessUserData);

  RecordingList items;
  for (const rapidjson::Value& element : list->GetArray()) {
    // Elements that are not objects are skipped silently, whereas an object without a usable
    // location refuses the whole request below.
    if (!element.IsObject()) continue;
    RecordingListItem item;
    auto path = element.FindMember("recording_file_path");
    if (path != element.MemberEnd() && path->value.IsString() &&
        path->value.GetStringLength() > 0) {
      item.kind = RecordingListItem::File;
      item.location.assign(path->value.GetString(), path->value.GetStringLength());
      // The prefix check is made on the expanded path, while the item keeps the path as the client
      // wrote it. An empty error text means the path is accepted.
      const std::string fullPath = expandRecordingPath(item.location, 0, 0).fullPath;
      const std::string error = isPathInRecordingsPrefix(fullPath);
      if (!error.empty()) return plain(400, "Invalid path: " + fullPath + ", err: " + error);
    }
    // Read after the file path, so the URL wins when an element has both: kind and location are
    // overwritten. The file path must still have passed its check above.
    auto url = element.FindMember("rtsp_url");
    if (url != element.MemberEnd() && url->value.IsString() && url->value.GetStringLength() > 0) {
      item.kind = RecordingListItem::RtspUrl;
      item.location.assign(url->value.GetString(), url->value.GetStringLength());
      // Connection options come from the element, not from the root of the body, so each source in
      // one list can have its own protocol, proxy and channel.
      const ConnectionOptions options = readConnectionOptions(element);
      item.protocol = options.protocol;
      item.proxyAddress = options.proxyAddress;
      item.proxyPort = options.proxyPort;
      item.channel = options.channel;
    }
    // Reached with an empty location when both keys are absent, of the wrong type or empty
    // strings.
    if (item.location.empty()) {
      return plain(400, "Missing or invalid type of attribute recording_file_path or rtsp_url");
    }
    auto trimStart = element.FindMember("trim_start_time");
    // The three times are optional. A value that is not a 64-bit integer, such as 1.5 or a quoted
    // number, is ignored and the item keeps its default.
    if (trimStart != element.MemberEnd() && trimStart->value.IsInt64()) {
      item.trimStart = trimStart->value.GetInt64();
    }
    auto trimEnd = element.FindMember("trim_end_time");
    if (trimEnd != element.MemberEnd() && trimEnd->value.IsInt64()) {
      item.trimEnd = trimEnd->value.GetInt64();
    }
    auto startTime = element.FindMember("start_time");
    if (startTime != element.MemberEnd() && startTime->value.IsInt64()) {
      item.startTime = startTime->value.GetInt64();
    }
    // Items keep the order of the request, and a recording listed twice stays in twice.
    items.push_back(std::move(item));
  }
  if (!factory().addRecordingAlias(aliasName, seconds(timeout), persistent, "", "", items,
                                   realtime, realtimeSpeed, speed, static_cast<uint32_t>(spf),
                                   sendNotification, accessUserData)) {
    return aliasExists(aliasName);
  }
  return plain(200, "");
}

// Three checks on the levels run in turn, for count, path and duration. Each gives an empty text
// when satisfied, and the first that does not ends the request with its text. The alias is
// registered only after all three.
Result aliasAddRecordingPush(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string aliasName, recordingName, streamName;
  int32_t timeout = 0;
  const rapidjson::Value* mipLevels = body.member("mip_levels");
  if (!body.nonEmptyString("alias_name", aliasName) || !body.integer("timeout", timeout) ||
      !body.nonEmptyString("recording_name", recordingName) ||
      !body.nonEmptyString("stream_name", streamName) || !mipLevels || !mipLevels->IsArray()) {
    return missingAttribute();
  }
  const std::string userId = readUserId(body.root());
  const bool persistent = body.isTrue("persistent");
  // -1 is the starting value handed on when the request has no start_time.
  int64_t startTime = -1;
  body.int64("start_time", startTime);
  const MipLevels levels = readMipLevels(*mipLevels);
  const std::string countError = mipLevelCountError(levels);
  if (!countError.empty()) return plain(400, countError);
  // The pushed stream's segments are written only inside the recordings prefix.
  const std::string pathError = mipLevelPathError(levels);
  if (!pathError.empty()) return plain(400, pathError);
  const std::string durationError = Recorder::durationError(levels);
  if (!durationError.empty()) return plain(400, durationError);
  if (!factory().addRecordingPushAlias(aliasName, seconds(timeout), persistent, streamName,
                                       recordingName, startTime, levels, userId)) {
    return aliasExists(aliasName);
  }
  return plain(200, "OK");
}

namespace {

// Serves both switcher routes, which differ in one attribute and in the factory method called at
// the end.
Result addSwitcherAlias(evhttp_request* request, bool audioPush) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string switcherName, aliasName;
  int32_t timeout = 0;
  bool buffer = false;
  // The buffer attribute is demanded only for the plain alias. For audio push the && stops before
  // reading it, so a request without it passes.
  if (!body.nonEmptyString("switcher_name", switcherName) ||
      !body.nonEmptyString("alias_name", aliasName) || !body.integer("timeout", timeout) ||
      (!audioPush && !body.boolean("buffer", buffer))) {
    return missingAttribute();
  }
  const bool persistent = body.isTrue("persistent");
  // As with live streams, the target must exist when the alias is added, and it is looked up
  // before the factory is asked.
  if (!getServerContext().switcherConnections.count(switcherName)) {
    return plain(400, "Switcher \"" + switcherName + "\" not found");
  }
  const bool added =
      audioPush ? factory().addSwitcherAudioPushAlias(aliasName, seconds(timeout), persistent,
                                                      switcherName)
                : factory().addSwitcherAlias(aliasName, seconds(timeout), persistent,
                                             switcherName, buffer);
  if (!added) return aliasExists(aliasName);
  return plain(200, "OK");
}

}  // namespace

Result aliasAddSwitcher(HttpApi&, evhttp_request* request) {
  return addSwitcherAlias(request, false);
}

Result aliasAddSwitcherPushAudio(HttpApi&, evhttp_request* request) {
  return addSwitcherAlias(request, true);
}

// The outcome of the removal is not examined, so the reply is the same 200 whether or not the
// alias existed.
Result aliasRemove(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string aliasName;
  if (!body.nonEmptyString("alias_name", aliasName)) return missingAttribute();
  factory().removeAlias(aliasName);
  return plain(200, "OK");
}

Result aliasList(HttpApi&, evhttp_request*) {
  std::string list = "[";
  // Cleared only by an entry that is written, so a null alias at the front leaves no stray comma:
  // null, A, B gives [A,B]. With no aliases the reply is [].
  bool first = true;
  for (const auto& [name, alias] : factory().getAliases()) {
    if (!alias) continue;
    if (!first) list += ",";
    first = false;
    list += alias->toJson();
  }
  return json(list + "]");
}

// The stream is looked up before the alias is touched, so a wrong stream name changes nothing.
Result aliasStopLive(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  std::string streamName, aliasName;
  if (!body.nonEmptyString("stream_name", streamName) ||
      !body.nonEmptyString("alias_name", aliasName)) {
    return missingAttribute();
  }
  auto& streams = getServerContext().liveConnections;
  auto it = streams.find(streamName);
  // An entry whose pointer is null counts as not found, which keeps the call through the pointer
  // below valid.
  if (it == streams.end() || !it->second) return plain(400, "Stream not found");
  // Held for the call: stopping the last output may close the stream.
  std::shared_ptr<ConnectionLive> stream = it->second;
  factory().takeAlias(aliasName);  // a non-persistent alias goes; a persistent one stays
  // Runs whatever takeAlias returned: outputs are matched by the name in the request, not by an
  // alias object.
  stream->stopAliasOutputs(aliasName);
  return plain(200, "OK");
}

}  // namespace ApiRoutes
