#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "communication/eventMetadata.h"

class Sdp;

// The description of one recorded segment file.
class RecordingBlockData : public EventMetadata {
 public:
  ~RecordingBlockData() override;

  std::string relativePath;  // of the segment file, below the recordings prefix
  uint64_t startTime = 0;    // microseconds on the recording time line
  uint64_t endTime = 0;
  uint64_t duration = 0;     // endTime - startTime
  uint64_t bytes = 0;        // of the segment file (a segment may pass 4 GiB)
  uint32_t videoFrameCount = 0;
  uint32_t audioFrameCount = 0;
  uint32_t spf = 0;          // seconds per frame of the level; 0 = every packet
  std::shared_ptr<Sdp> sdp;  // the level's description
};

// Payload of the recorder's block events (8, 9, 10).
class MetadataRecordingBlock : public EventMetadata {
 public:
  ~MetadataRecordingBlock() override;

  std::string recordingName;
  int32_t recordingEnded = 0;  // 1: the recording is over (RecordingStop follows)
  std::vector<std::shared_ptr<RecordingBlockData>> blocks;
};

// The recording block JSON, members in a fixed order, no blanks; names, path
// and SDP escaped, so a name from a request cannot break the JSON. withNames false leaves out
// "stream_name" and "recording_name".
std::string recordingBlockJson(const std::string& streamName, const std::string& recordingName,
                               const RecordingBlockData& block, bool withNames = true);
