#pragma once

// The server context that the recording nodes expect in a unit test: the
// test's own recordings prefix and an event loop for their timers, both put
// back as they were at the end.

#include <event2/event.h>

#include <string>

#include "serverContext.h"

class RecordingLoop {
 public:
  explicit RecordingLoop(const std::string& recordingsPrefix) {
    ServerContext& ctx = getServerContext();
    savedPrefix_ = ctx.recordings_prefix;
    savedBase_ = ctx.eventBase;
    ctx.recordings_prefix = recordingsPrefix;
    base_ = event_base_new();
    ctx.eventBase = base_;
  }
  ~RecordingLoop() {
    ServerContext& ctx = getServerContext();
    ctx.eventBase = savedBase_;
    ctx.recordings_prefix = savedPrefix_;
    event_base_free(base_);
  }
  RecordingLoop(const RecordingLoop&) = delete;
  RecordingLoop& operator=(const RecordingLoop&) = delete;

  // One pass over what is due, without waiting.
  void pass() { event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

 private:
  event_base* base_ = nullptr;
  event_base* savedBase_ = nullptr;
  std::string savedPrefix_;
};
