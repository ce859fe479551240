#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aliases/mipLevel.h"
#include "aliases/recordingListItem.h"

class AliasFactory;
class EventTimer;

// A named, usually short-lived ticket through which a client reaches a stream
// (live, pulled on demand, recordings, a pushed recording, a switcher or its
// audio input) without knowing how the stream is made. Created shared by the
// AliasFactory, which is its only long-lived owner; an output connection that
// took it keeps its own reference.
class Alias {
 public:
  enum Type : int32_t {
    Live = 0,
    LiveRtsp = 1,
    Recording = 2,
    RecordingPush = 3,
    Switcher = 4,
    SwitcherAudioPush = 5,
  };

  explicit Alias(int32_t type);
  ~Alias();  // destroys the timer first, which cancels a pending time-out
  Alias(const Alias&) = delete;
  Alias& operator=(const Alias&) = delete;

  // "live", "live_rtsp", "recording", "recording_push", "switcher",
  // "switcher_audio_push"; "unknown" for any other value.
  std::string typeName() const;
  // One line for logs.
  std::string toString() const;
  // The JSON object of /api/alias/list. A password in the source URL is
  // masked: listings never show credentials in the clear.
  std::string toJson() const;

  // "live_rtsp" aliases open their stream only when used and close it with the
  // last output (same flag as closeStreamOnDisconnect).
  bool isOnDemand() const { return closeStreamOnDisconnect; }

  int32_t type;
  std::string name;                      // the factory's key
  uint32_t timeout = 30;                 // seconds after creation; 0 = never expires
  bool persistent = false;               // stays in the factory when taken
  std::string streamName;                // stream / generated stream / switcher name
  std::string userId;                    // live_rtsp, recording_push: the request's user_id
  bool closeStreamOnDisconnect = false;  // an output leaving closes the stream (live_rtsp)
  bool buffer = true;                    // attach outputs behind the key-frame buffer
  std::string rtspUrl;                   // live_rtsp: source URL (may hold credentials)
  std::string protocol;                  // live_rtsp: transport of the source
  std::string proxyAddress;              // live_rtsp: empty = no proxy
  uint32_t proxyPort = 80;               // live_rtsp
  std::string channel;                   // live_rtsp: "av", "video" or "audio"
  std::string recordingName;             // recording_push
  RecordingList recordingList;           // recording: in request order
  bool realtime = false;                 // recording: play at the recorded pace
  double realtimeSpeed = 1.0;            // recording
  uint32_t spf = 0;                      // recording: seconds per frame
  double speed = 1.0;                    // recording
  bool sendNotification = false;         // recording
  std::string accessNotificationUserData;  // recording
  int64_t startTime = -1;                // recording_push: -1 when absent
  MipLevels mipLevels;                   // recording_push

  // Set together by AliasFactory::addAlias; both cleared when the factory
  // drops the alias, so a held alias never refers to a factory that has gone.
  std::unique_ptr<EventTimer> timer;
  AliasFactory* factory = nullptr;
};

