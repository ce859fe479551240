#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry of a request's "mip_levels": where and how one level of a
// recording is written. The recorder computes with the durations and spf as
// unsigned 32-bit seconds.
struct MipLevel {
  std::string pathTemplate;          // "recording_file_path"
  int32_t firstSegmentDuration = 0;  // seconds; "recording_first_segment_duration"
  int32_t segmentDuration = 0;       // seconds; "recording_segment_duration"
  int32_t spf = 0;                   // seconds per frame; 0 = every packet
  int64_t firstFrameTime = 0;        // microseconds; nothing earlier is written to this level
};

using MipLevels = std::vector<MipLevel>;
