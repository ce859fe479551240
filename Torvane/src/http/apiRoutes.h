#pragma once

// The route handlers behind HttpApi's table and what they share. Internal to
// the HTTP API folder.

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/httpApi.h"

namespace ApiRoutes {

// A reply to send now, or nothing when the handler has answered (or will
// answer later) itself.
using Result = std::optional<ApiReply>;
using Handler = Result (*)(HttpApi& api, evhttp_request* request);

// A request body parsed as one JSON document. Member readers return false when
// the member is missing or of another type (a body that does not parse or is
// not an object has no members).
class JsonBody {
 public:
  // False when the request was answered already (no input buffer).
  bool read(evhttp_request* request);
  // For bodies that arrive another way (tests).
  void parse(const std::string& text);

  bool isObject() const { return document_.IsObject(); }
  const rapidjson::Value& root() const { return document_; }
  const rapidjson::Value* member(const char* name) const;

  bool string(const char* name, std::string& out) const;
  bool nonEmptyString(const char* name, std::string& out) const;
  bool integer(const char* name, int32_t& out) const;  // fits a signed 32-bit int
  bool int64(const char* name, int64_t& out) const;
  bool number(const char* name, double& out) const;
  bool boolean(const char* name, bool& out) const;
  // Only the literal true reads as true.
  bool isTrue(const char* name) const;

 private:
  rapidjson::Document document_;
};

// 400 "Missing attribute, invalid type or JSON parse error"
ApiReply missingAttribute();
ApiReply plain(int status, const std::string& message);
ApiReply json(const std::string& message);

// Streams (/api/stream/*, /api/rtsp_stream/info).
Result streamAdd(HttpApi& api, evhttp_request* request);
Result streamRemove(HttpApi& api, evhttp_request* request);
Result streamInfo(HttpApi& api, evhttp_request* request);
Result streamList(HttpApi& api, evhttp_request* request);
Result rtspStreamInfo(HttpApi& api, evhttp_request* request);

// Aliases (/api/alias/*).
Result aliasAddLive(HttpApi& api, evhttp_request* request);
Result aliasAddLiveRtsp(HttpApi& api, evhttp_request* request);
Result aliasAddRecording(HttpApi& api, evhttp_request* request);
Result aliasAddRecordingPush(HttpApi& api, evhttp_request* request);
Result aliasAddSwitcher(HttpApi& api, evhttp_request* request);
Result aliasAddSwitcherPushAudio(HttpApi& api, evhttp_request* request);
Result aliasRemove(HttpApi& api, evhttp_request* request);
Result aliasList(HttpApi& api, evhttp_request* request);
Result aliasStopLive(HttpApi& api, evhttp_request* request);

// Recordings (/api/recording/*).
Result recordingAdd(HttpApi& api, evhttp_request* request);
Result recordingRemove(HttpApi& api, evhttp_request* request);
Result recordingStartTriggered(HttpApi& api, evhttp_request* request);
Result recordingStopTriggered(HttpApi& api, evhttp_request* request);
Result recordingGetTriggerState(HttpApi& api, evhttp_request* request);
Result recordingDropMipLevels(HttpApi& api, evhttp_request* request);
Result recordingInfo(HttpApi& api, evhttp_request* request);
Result recordingRestore(HttpApi& api, evhttp_request* request);
Result recordingList(HttpApi& api, evhttp_request* request);

// Switchers (/api/switcher/*).
Result switcherAdd(HttpApi& api, evhttp_request* request);
Result switcherRemove(HttpApi& api, evhttp_request* request);
Result switcherList(HttpApi& api, evhttp_request* request);
Result switcherSetMasterAudio(HttpApi& api, evhttp_request* request);
Result switcherSetSecondaryAudio(HttpApi& api, evhttp_request* request);
Result switcherPlaylistSwitch(HttpApi& api, evhttp_request* request);
Result switcherPlaylistQueuePush(HttpApi& api, evhttp_request* request);
Result switcherPlaylistQueueClear(HttpApi& api, evhttp_request* request);
Result switcherPlaylistQueueList(HttpApi& api, evhttp_request* request);
Result switcherPlaylistQueuePlayNext(HttpApi& api, evhttp_request* request);
Result switcherAutomationSwitchStream(HttpApi& api, evhttp_request* request);

// Maintenance: its own file.
Result previewGetImage(HttpApi& api, evhttp_request* request);
Result clearAll(HttpApi& api, evhttp_request* request);
Result metrics(HttpApi& api, evhttp_request* request);
// Drops metrics requests still waiting for their reply (the server is going).
void dropPendingMetrics();
// Drops recording restores still running, unanswered (the server is going).
void dropPendingRestores();

}  // namespace ApiRoutes
