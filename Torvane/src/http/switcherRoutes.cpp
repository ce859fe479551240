// /api/switcher/*: stream switchers, their audio settings, playlists, the
// queue of playlists and automation requests. Every path of the group is in
// the route table with its own handler. The routes only read the requests,
// find the switcher and call it.

#include <event2/http.h>

#include <memory>
#include <string>

#include "communication/communicatorId.h"
#include "communication/connectionSwitcher.h"
#include "communication/eventCode.h"
#include "communication/switcherPlaylist.h"
#include "http/apiRoutes.h"
#include "recording/recordingPath.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

using ApiRoutes::JsonBody;
using ApiRoutes::Result;
using ApiRoutes::missingAttribute;
using ApiRoutes::plain;

const char kNotAllowed[] = "Stream switching is not allowed";
const char kNotFound[] = "Stream switcher not found";
// The audio routes' own wording of the missing-member reply.
const char kAudioMissing[] = "Invalid type, missing attribute or JSON parse error";

// Looks the name up with find, so asking for an unknown switcher adds no empty entry to the
// registry. The result is null on a miss, and callers turn that into their 404. The shared pointer
// they get keeps the switcher alive for the rest of the request even if its entry goes away
// meanwhile.
std::shared_ptr<ConnectionSwitcher> findSwitcher(const std::string& name) {
  auto& switchers = getServerContext().switcherConnections;
  auto it = switchers.find(name);
  return it == switchers.end() ? nullptr : it->second;
}

// "" when the recording path, expanded now, lies inside the recordings prefix;
// else the full path and the reason, for the caller's own wording.
std::string recordingPathError(const std::string& path) {
  const std::string fullPath = expandRecordingPath(path, 0, 0).fullPath;
  const std::string error = isPathInRecordingsPrefix(fullPath);
  return error.empty() ? "" : fullPath + ", err: " + error;
}

// Checks run from cheap to costly: missing members give 400, a name already taken gives 409, and
// only then is the default audio read. The registry is written last, so a refused request leaves
// nothing behind.
Result addSwitcher(const JsonBody& body) {
  std::string name;
  const rapidjson::Value* audio = body.member("default_audio_stream");
  if (!body.nonEmptyString("switcher_name", name) || !audio || !audio->IsObject()) return missingAttribute();
  if (findSwitcher(name)) return plain(409, "Stream switcher already exists");

  SwitcherStream defaultAudio;
  // A missing member and one that is not a string both read as "", so the choice below simply
  // moves on to the next source. With "stream_name": 5 and a valid recording_file_path, the
  // recording is taken. When both are proper strings, the live stream wins.
  auto text = [audio](const char* member) {
    auto it = audio->FindMember(member);
    if (it == audio->MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
  };
  if (const std::string stream = text("stream_name"); !stream.empty()) {
    defaultAudio = {stream, SwitcherStream::Live};
  } else if (const std::string path = text("recording_file_path"); !path.empty()) {
    const std::string error = recordingPathError(path);
    if (!error.empty()) return plain(400, "Default audio: invalid path: " + error);
    // Keeps the path as the client wrote it, not the expanded one that was just checked.
    defaultAudio = {path, SwitcherStream::Recording};
  } else {
    return plain(400, "Default audio: invalid configuration");
  }
  getServerContext().switcherConnections[name] = std::make_shared<ConnectionSwitcher>(name, defaultAudio);
  return plain(200, "OK");
}

Result removeSwitcher(const JsonBody& body) {
  std::string name;
  if (!body.nonEmptyString("switcher_name", name)) return missingAttribute();
  auto switcher = findSwitcher(name);
  if (!switcher) return plain(404, kNotFound);
  // The switcher leaves the registry on the next loop pass.
  switcher->onEvent(httpApiCommunicatorId(), EventCode::StreamEnded, "", nullptr);
  return plain(200, "OK");
}

std::string switcherListJson() {
  const auto switchers = getServerContext().switcherConnections;  // a copy: nothing changes under the walk
  std::string out;
  for (const auto& [name, switcher] : switchers) {
    if (!switcher) continue;
    // The comma goes before every object but the first, so skipped null entries leave no stray
    // one. Switchers a and b give [{"switcher_name":"a"},{"switcher_name":"b"}], and an empty
    // registry gives [].
    out += (out.empty() ? "{" : ",{") + std::string("\"switcher_name\":") + jsonQuoted(switcher->getStreamName()) + "}";
  }
  return "[" + out + "]";
}

// set_master_audio and set_secondary_audio.
Result switcherAudio(const JsonBody& body, bool secondary) {
  std::string name, type;
  if (!body.nonEmptyString("switcher_name", name) || !body.nonEmptyString("type", type)) {
    return plain(400, kAudioMissing);
  }
  // The switcher is looked up before the source is read, so an unknown name gives 404 even when
  // the source is also wrong. The playlist and automation handlers answer in the other order.
  auto switcher = findSwitcher(name);
  if (!switcher) return plain(404, kNotFound);
  std::shared_ptr<SwitcherStream> source;  // any other type clears the setting
  // The match is exact and case matters: "stream" in lower case is one of the other types and
  // leaves source null. An empty type never gets this far, so a client that wants to clear the
  // setting must send some other non-empty word.
  if (type == "STREAM") {
    std::string stream;
    if (!body.nonEmptyString("stream_name", stream)) return plain(400, "Mandatory attribute stream_name not specified");
    source = std::make_shared<SwitcherStream>(SwitcherStream{stream, SwitcherStream::Live});
  } else if (type == "RECORDING") {
    std::string path;
    if (!body.nonEmptyString("recording_file_path", path)) {
      return plain(400, "Mandatory attribute recording_file_path not specified");
    }
    const std::string error = recordingPathError(path);
    if (!error.empty()) return plain(400, "Invalid path: " + error);
    source = std::make_shared<SwitcherStream>(SwitcherStream{path, SwitcherStream::Recording});
  }
  if (!secondary) {
    switcher->setMasterAudio(source);  // takes no level
    return plain(200, "OK");
  }
  double secondaryLevel = 1.0, masterLevel = 1.0;
  // A level that is absent or not a number falls back to 1.0. The explicit reset means the result
  // does not depend on what a failed read leaves in the variable.
  if (!body.number("secondary_audio_level", secondaryLevel)) secondaryLevel = 1.0;
  if (!body.number("master_audio_level", masterLevel)) masterLevel = 1.0;
  switcher->setSecondaryAudio(source, static_cast<float>(secondaryLevel), static_cast<float>(masterLevel));
  return plain(200, "OK");
}

// The playlist is read first because the switcher's name comes out of the same text, and name may
// be used only once the error is known to be empty. A bad playlist for an unknown switcher
// therefore gives 400, not 404.
Result switcherPlaylist(const std::string& text, bool playNow) {
  auto playlist = std::make_shared<SwitcherPlaylist>();
  std::string name;
  const std::string error = readPlaylist(text, name, *playlist);
  if (!error.empty()) return plain(400, error);
  auto switcher = findSwitcher(name);
  if (!switcher) return plain(404, kNotFound);
  if (playNow) {
    switcher->playlistSwitch(playlist);
  } else {
    switcher->playlistQueuePush(playlist);
  }
  return plain(200, "OK");
}

Result switcherAutomation(const JsonBody& body) {
  std::string name, automation;
  if (!body.nonEmptyString("switcher_name", name) || !body.nonEmptyString("automation_name", automation)) {
    return missingAttribute();
  }
  SwitcherStreamItem item;
  // Set before the item is read, because the struct's own default of 0 means repeating without
  // end.
  item.repeat = 1;
  // The item's members sit in the root object, next to switcher_name and automation_name.
  const std::string error = readSwitcherStreamItem(body.root(), item);
  if (!error.empty()) return plain(400, error);
  auto switcher = findSwitcher(name);
  if (!switcher) return plain(404, kNotFound);
  switcher->automationSwitchStream(automation, item);  // a refusal is the switcher's own report
  return plain(200, "OK");
}

}  // namespace

// Fills both outputs as it goes, so on an error they may hold part of the request and the caller
// must drop them. Items are appended without clearing the list first, so the playlist passed in
// should be a new one.
std::string readPlaylist(const std::string& body, std::string& switcherName, SwitcherPlaylist& playlist) {
  JsonBody json;
  json.parse(body);
  std::string name, playType;
  const rapidjson::Value* list = json.member("stream_list");
  // Both names must be non-empty, while play_type need only be a string: an empty one is passed on
  // to playTypeFromText.
  if (!json.nonEmptyString("playlist_name", name) || !json.nonEmptyString("switcher_name", switcherName) ||
      !json.string("play_type", playType) || !list || !list->IsArray()) {
    return "Missing attribute, invalid type or JSON parse error";
  }
  playlist.name = name;
  playlist.playType = SwitcherPlaylist::playTypeFromText(playType);
  for (const rapidjson::Value& element : list->GetArray()) {
    SwitcherStreamItem item;
    item.repeat = 1;
    const std::string error = readSwitcherStreamItem(element, item);
    // One bad element refuses the whole playlist.
    if (!error.empty()) return error;
    // An element that names neither video nor audio is left out without an error. Three elements
    // with one such give two items; if all are such, the reply is "Empty playlist".
    if (!item.video.name.empty() || !item.audio.name.empty()) playlist.items.push_back(item);
  }
  return playlist.items.empty() ? "Empty playlist" : "";
}

namespace {

// Every route but list and remove needs stream switching allowed, checked
// before the body is read.
Result withText(evhttp_request* request, bool needsSwitching, const auto& action) {
  if (needsSwitching && !getServerContext().stream_switching) return plain(400, kNotAllowed);
  const std::optional<std::string> text = HttpApi::readBody(request);
  // Without a body the action does not run, and the empty result is passed up to the caller.
  if (!text) return std::nullopt;
  return action(*text);
}

Result withJson(evhttp_request* request, bool needsSwitching, const auto& action) {
  // Capturing action by reference works because withText calls this lambda before it returns. The
  // result of parse is not looked at, so each action has to check the members it needs.
  return withText(request, needsSwitching, [&action](const std::string& text) -> Result {
    JsonBody body;
    body.parse(text);
    return action(body);
  });
}

// The switcher that a queue request names, then the action on it.
Result withQueue(evhttp_request* request, const auto& action) {
  return withJson(request, true, [&action](const JsonBody& body) -> Result {
    std::string name;
    if (!body.nonEmptyString("switcher_name", name)) return missingAttribute();
    // Held in a local so that the reference given to action stays valid until it returns.
    auto switcher = findSwitcher(name);
    if (!switcher) return plain(404, kNotFound);
    return action(*switcher);
  });
}

}  // namespace

namespace ApiRoutes {

// Reads nothing from the request, so it needs none of the wrappers above.
Result switcherList(HttpApi&, evhttp_request*) { return json(switcherListJson()); }

Result switcherAdd(HttpApi&, evhttp_request* request) { return withJson(request, true, addSwitcher); }

Result switcherRemove(HttpApi&, evhttp_request* request) { return withJson(request, false, removeSwitcher); }

Result switcherSetMasterAudio(HttpApi&, evhttp_request* request) {
  return withJson(request, true, [](const JsonBody& body) { return switcherAudio(body, false); });
}

Result switcherSetSecondaryAudio(HttpApi&, evhttp_request* request) {
  return withJson(request, true, [](const JsonBody& body) { return switcherAudio(body, true); });
}

Result switcherPlaylistSwitch(HttpApi&, evhttp_request* request) {
  // Passes the raw text on, since readPlaylist does its own parsing.
  return withText(request, true, [](const std::string& text) { return switcherPlaylist(text, true); });
}

Result switcherPlaylistQueuePush(HttpApi&, evhttp_request* request) {
  return withText(request, true, [](const std::string& text) { return switcherPlaylist(text, false); });
}

Result switcherPlaylistQueueClear(HttpApi&, evhttp_request* request) {
  return withQueue(request, [](ConnectionSwitcher& switcher) -> Result {
    switcher.playlistQueueClear();
    return plain(200, "OK");
  });
}

Result switcherPlaylistQueuePlayNext(HttpApi&, evhttp_request* request) {
  return withQueue(request, [](ConnectionSwitcher& switcher) -> Result {
    switcher.playNextPlaylist();
    return plain(200, "OK");
  });
}

Result switcherPlaylistQueueList(HttpApi&, evhttp_request* request) {
  return withQueue(request, [](ConnectionSwitcher& switcher) -> Result {
    std::string names;
    // A null entry is listed as "" instead of being skipped, so positions in the reply match those
    // in the queue.
    for (const auto& playlist : switcher.playlistQueue())
      names += (names.empty() ? "" : ",") + jsonQuoted(playlist ? playlist->name : "");
    return json("[" + names + "]");
  });
}

Result switcherAutomationSwitchStream(HttpApi&, evhttp_request* request) {
  return withJson(request, true, switcherAutomation);
}

}  // namespace ApiRoutes
