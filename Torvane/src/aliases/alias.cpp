/*
 * Turns an alias into text for logs and for the listing API. Both forms begin with the fields
 * common to every type, then `type` decides what follows. Neither form changes the alias.
 */
#include "aliases/alias.h"

#include "utils/endpointUrl.h"
#include "utils/eventTimer.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

Alias::Alias(int32_t type) : type(type) {}

// EventTimer is only forward-declared in the header, so the destructor has to be defined here,
// where the full type is known.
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
  // These two types end after the buffer flag; the rest, live_rtsp included, get the recording
  // fields and never the source URL.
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

std::string Alias::toJson() const {
  std::string json = "{\"type\":" + jsonQuoted(typeName()) + ",\"alias_name\":" + jsonQuoted(name) +
                     ",\"timeout\":" + std::to_string(timeout) +
                     ",\"persistent\":" + (persistent ? "true" : "false");
  // A recording alias falls to the default and gets no source key.
  switch (type) {
    case Live:
    case RecordingPush:
      json += ",\"stream_name\":" + jsonQuoted(streamName);
      break;
    case LiveRtsp:
      json += ",\"rtsp_url\":" + jsonQuoted(EndpointUrl::mask(rtspUrl));
      break;
    case Switcher:
    case SwitcherAudioPush:
      // For switcher types `streamName` holds the switcher's name, hence the different key.
      json += ",\"switcher_name\":" + jsonQuoted(streamName);
      break;
    default:
      break;
  }
  return json + "}";
}
