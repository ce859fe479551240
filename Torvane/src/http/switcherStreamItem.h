#pragma once

#include <cstdint>
#include <string>

// One requested source of a switcher.
struct SwitcherStream {
  enum Type : int32_t { Live = 0, Recording = 1, Automation = 2 };

  std::string name;  // stream name, recording path template (as the client wrote it) or automation
  int32_t type = Live;
};

// One playlist entry or automation request: what to show and for how long.
// An empty name means that half is not requested.
struct SwitcherStreamItem {
  SwitcherStream video;
  SwitcherStream audio;
  int64_t timeout = 0;  // microseconds; 0 = none
  int32_t repeat = 0;   // 0 = without end
};
