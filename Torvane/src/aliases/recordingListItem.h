#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry of a recording list: a recording file or a recording played out
// by another server over RTSP. Built by the alias and restore routes and by the
// switcher; played by the concatenation and the recording publisher.
struct RecordingListItem {
  enum Kind : int32_t { File = 0, RtspUrl = 1 };

  int32_t kind = File;
  std::string location;            // file path template, or the URL
  std::string protocol = "rtsp";   // transport of an RTSP URL
  std::string proxyAddress;        // empty: no proxy
  int32_t proxyPort = 80;
  std::string channel = "av";      // "av", "video" or "audio"
  int64_t trimStart = 0;           // microseconds, 0 = none
  int64_t trimEnd = 0;             // microseconds, 0 = none
  int64_t startTime = 0;           // microseconds
};

using RecordingListEntry = RecordingListItem;
using RecordingList = std::vector<RecordingListItem>;
