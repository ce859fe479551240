#include "aliases/alias.h"

#include "utils/eventTimer.h"
#include "utils/stringUtils.h"

Alias::Alias(int32_t type) : type(type) {}

Alias::~Alias() { timer.reset(); }

std::string Alias::typeName() const {
  switch (type) {
    case Live: return "live";
    case LiveRtsp: return "live_rtsp";
    case Recording: return "recording";
    case RecordingPush: return "recording_push";
    case Switcher: return "switcher";
    case SwitcherAudioPush: return "switcher_audio_push";
    default: return "unknown";
  }
}

std::string Alias::toString() const {
  std::string text = "type: " + typeName() + ", name: " + name +
                     ", timeout: " + std::to_string(timeout) +
                     ", persistent: " + (persistent ? "1" : "0") + ", streamName: " + streamName +
                     ", ";
  if (type == Live || type == Switcher) {
    text += std::string("buffer: ") + (buffer ? "1" : "0");
    return text;
  }
  text += "recordingName: " + recordingName + ", recordingsCount: " +
          std::to_string(recordingList.size()) + ", realtime: " + (realtime ? "1" : "0") +
          ", spf: " + std::to_string(spf) + ", sendNotification: " +
          (sendNotification ? "1" : "0") + ", userData: \"" + accessNotificationUserData + "\"";
  return text;
}

namespace {
std::string quoted(const std::string& value) {
  return "\"" + StringUtils::EscapeJson(value) + "\"";
}
}  // namespace

std::string Alias::toJson() const {
  std::string json = "{\"type\":" + quoted(typeName()) + ",\"alias_name\":" + quoted(name) +
                     ",\"timeout\":" + std::to_string(timeout) +
                     ",\"persistent\":" + (persistent ? "true" : "false");
  switch (type) {
    case Live:
    case RecordingPush:
      json += ",\"stream_name\":" + quoted(streamName);
      break;
    case LiveRtsp:
      json += ",\"rtsp_url\":" + quoted(redactUrlPassword(rtspUrl));
      break;
    case Switcher:
    case SwitcherAudioPush:
      json += ",\"switcher_name\":" + quoted(streamName);
      break;
    default:
      break;
  }
  return json + "}";
}

std::string redactUrlPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // The user information ends at the last "@" of the authority (a password may hold "@").
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < authorityStart) return url;
  const size_t colon = url.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return url;  // a user name alone
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}
