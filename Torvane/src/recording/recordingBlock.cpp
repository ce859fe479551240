/*
 * Builds the JSON for one segment by appending members to a string in a fixed order, escaping the
 * text values, and holds the out-of-line destructors of the two event payload types.
 */
#include "recording/recordingBlock.h"

#include "rtsp/sdp.h"
#include "utils/stringUtils.h"

RecordingBlockData::~RecordingBlockData() = default;
MetadataRecordingBlock::~MetadataRecordingBlock() = default;

std::string recordingBlockJson(const std::string& streamName, const std::string& recordingName,
                               const RecordingBlockData& block, bool withNames) {
  std::string out = "{";
  // This pair ends with its own comma because the path member after it has none in front; every
  // later member starts with one.
  if (withNames)
    out += "\"stream_name\":\"" + StringUtils::EscapeJson(streamName) + "\",\"recording_name\":\"" +
           StringUtils::EscapeJson(recordingName) + "\",";
  out += "\"recording_file_path\":\"" + StringUtils::EscapeJson(block.relativePath) + "\"";
  out += ",\"start_time\":" + std::to_string(block.startTime);
  out += ",\"end_time\":" + std::to_string(block.endTime);
  out += ",\"duration\":" + std::to_string(block.duration);
  out += ",\"bytes\":" + std::to_string(block.bytes);
  out += ",\"video_frame_count\":" + std::to_string(block.videoFrameCount);
  out += ",\"audio_frame_count\":" + std::to_string(block.audioFrameCount);
  out += ",\"spf\":" + std::to_string(block.spf);
  if (block.sdp) {
    out += ",\"stream_list\":" + streamListJson(*block.sdp);
    out += ",\"sdp\":\"" + StringUtils::EscapeJson(block.sdp->getText()) + "\"";
  } else {
    // Without an SDP both members still appear, empty, so the object has the same shape either
    // way.
    out += ",\"stream_list\":[],\"sdp\":\"\"";
  }
  out += "}";
  return out;
}
