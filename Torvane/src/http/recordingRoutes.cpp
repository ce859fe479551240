// /api/recording/*: recorders on live streams and the restore of damaged
// recordings. Every path of the group is in the route table (so authorization
// applies as for the others) with its own handler.

#include <event2/http.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "communication/communicatorId.h"
#include "communication/connectionLive.h"
#include "http/apiRoutes.h"
#include "recording/recorder.h"
#include "recording/recordingAnalyser.h"
#include "recording/recordingBlock.h"
#include "recording/recordingPath.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

using ApiRoutes::Result;
using ApiRoutes::missingAttribute;
using ApiRoutes::plain;

// The stream and recorder that a request's "stream_name" and
// "recording_name" name, or the reply that says why there is none.
struct Named {
  // A strong reference, so the stream outlives the handler's work on it even if its registry entry
  // goes meanwhile.
  std::shared_ptr<ConnectionLive> stream;
  // Null on every failing path of namedRecorder. Callers test this field alone and reply with
  // failure when it is null.
  std::shared_ptr<Recorder> recorder;
  std::string streamName;
  std::string recordingName;
  Result failure;
};

// Stops at the first step that fails: attributes, then stream, then recorder. A known stream
// without the recorder therefore comes back with stream set, recorder null and a 404 about the
// recorder.
Named namedRecorder(const ApiRoutes::JsonBody& body) {
  Named named;
  if (!body.nonEmptyString("stream_name", named.streamName) ||
      !body.nonEmptyString("recording_name", named.recordingName)) {
    named.failure = missingAttribute();
    return named;
  }
  auto& streams = getServerContext().liveConnections;
  auto it = streams.find(named.streamName);
  // A null entry counts as absent, so the code below may use the stream without another check.
  if (it == streams.end() || !it->second) {
    named.failure = plain(404, "Stream not found");
    return named;
  }
  named.stream = it->second;
  auto& recorders = named.stream->getRecorders();
  auto found = recorders.find(named.recordingName);
  if (found == recorders.end() || !found->second) {
    named.failure = plain(404, "Recorder not found");
    return named;
  }
  named.recorder = found->second;
  return named;
}

// Two states are told apart and any other value reads as STARTED; a state added to Recorder would
// show as STARTED until it gets its own line here.
const char* triggerStateName(int32_t state) {
  if (state == Recorder::Stopped) return "STOPPED";
  if (state == Recorder::Stopping) return "STOPPING";
  return "STARTED";
}

// Covers the recorders of all live streams, including those that streamList leaves out because
// isApiStream() is false.
std::string recorderListJson() {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, stream] : getServerContext().liveConnections) {
    if (!stream) continue;
    for (const auto& [recordingName, recorder] : stream->getRecorders()) {
      if (!recorder) continue;
      // One flag spans both loops, so the comma depends on whether a recorder was written before,
      // not on its place within a stream. With one recorder in each of two streams, the second
      // still gets its comma, and a skipped null entry adds none.
      if (!first) out += ",";
      first = false;
      out += "{\"stream_name\":" + jsonQuoted(stream->getStreamName()) +
             ",\"recording_name\":" + jsonQuoted(recordingName) +
             ",\"start_time\":" + std::to_string(recorder->startTime()) + ",\"mip_levels\":[";
      const MipLevels levels = recorder->mipLevels();
      for (size_t i = 0; i < levels.size(); ++i) {
        const MipLevel& level = levels[i];
        // Large enough for the widest values: 94 characters of fixed text, 10 digits for each of
        // the three 32-bit numbers and 20 for the 64-bit one make 144, plus the terminating NUL.
        // Count again when a field is added, because snprintf would cut the text and lose the
        // closing brace.
        char numbers[160];
        std::snprintf(numbers, sizeof numbers,
                      ",\"recording_first_segment_duration\":%u,\"recording_segment_duration\":%u,"
                      "\"spf\":%u,\"first_frame_time\":%" PRIu64 "}",
                      static_cast<uint32_t>(level.firstSegmentDuration),
                      static_cast<uint32_t>(level.segmentDuration), static_cast<uint32_t>(level.spf),
                      static_cast<uint64_t>(level.firstFrameTime));
        // The path has no fixed length, so it is appended as a string and stays out of the buffer.
        // The numbers text starts with the comma after the path and ends with the brace that
        // closes this level.
        out += std::string(i ? "," : "") + "{\"recording_file_path\":" + jsonQuoted(level.pathTemplate) + numbers;
      }
      out += "]}";
    }
  }
  return out + "]";
}

// Checks only that the required members are there. The rules on their values sit in addRecorder,
// so they hold for whoever calls that.
Result addFromBody(const ApiRoutes::JsonBody& body) {
  std::string streamName, recordingName, recordingType;
  const rapidjson::Value* levels = body.member("mip_levels");
  if (!body.nonEmptyString("stream_name", streamName) ||
      !body.nonEmptyString("recording_name", recordingName) || !levels || !levels->IsArray()) {
    return missingAttribute();
  }
  // A missing type, or one other than "triggered", is no error: it gives a recorder that is not
  // triggered.
  const bool triggered = body.string("recording_type", recordingType) && recordingType == "triggered";
  int64_t startTime = -1;
  int32_t preBuffer = 0, postBuffer = 0;
  // The results of these three reads are not looked at, so a request without the members is not
  // refused.
  body.int64("start_time", startTime);
  body.integer("prebuffer", preBuffer);
  body.integer("postbuffer", postBuffer);
  return addRecorder(triggered, streamName, recordingName, readMipLevels(*levels), startTime, preBuffer,
                     postBuffer);
}

// Restores still running, each kept alive until its completion has answered.
std::map<uint64_t, std::shared_ptr<RecordingAnalyser>>& pendingRestores() {
  static std::map<uint64_t, std::shared_ptr<RecordingAnalyser>> table;
  return table;
}

// "" when the path, expanded now, lies inside the recordings prefix.
std::string restorePathError(const std::string& path) {
  const std::string fullPath = expandRecordingPath(path, 0, 0).fullPath;
  // The call returns error text, not a flag: empty means the path is inside.
  const std::string error = isPathInRecordingsPrefix(fullPath);
  return error.empty() ? "" : "Invalid path: " + fullPath + ", err: " + error;
}

// Answers later, when the analysis ends.
Result restore(evhttp_request* request, const ApiRoutes::JsonBody& body) {
  std::string recordingPath, destinationPath;
  if (!body.nonEmptyString("recording_file_path", recordingPath) ||
      !body.nonEmptyString("destination_file_path", destinationPath)) {
    return missingAttribute();
  }
  // Source and destination must both pass before any file is looked at; the reply is about the
  // first that fails.
  for (const std::string* path : {&recordingPath, &destinationPath}) {
    const std::string error = restorePathError(*path);
    if (!error.empty()) return plain(400, error);
  }
  // A FIFO or a device is refused by name here; the analysis would only find
  // that it cannot be read.
  std::string realPath;
  // Only an error that begins with kRecordingNotRegularFile ends the request here (rfind at
  // position 0 is a prefix test). Other read errors go on to the analysis, which answers 404 if it
  // yields no block.
  const std::string readError =
      resolveRecordingReadPath(expandRecordingPath(recordingPath, 0, 0).fullPath, realPath);
  if (readError.rfind(kRecordingNotRegularFile, 0) == 0) return plain(400, readError);
  RecordingListItem item;
  item.kind = RecordingListItem::File;
  item.location = recordingPath;  // as the client wrote it: the analyser expands it
  const ConnectionOptions defaults;
  item.protocol = defaults.protocol;
  item.proxyAddress = defaults.proxyAddress;
  item.proxyPort = defaults.proxyPort;
  item.channel = defaults.channel;

  // Held until analyse returns: a completion that runs inside it empties the table entry.
  auto analyser = std::make_shared<RecordingAnalyser>();
  const uint64_t key = nextUniqueId();
  // Entered before analyse starts: a completion that runs inside analyse erases this key, and an
  // entry made afterwards would stay in the table with nothing left to remove it.
  pendingRestores()[key] = analyser;
  // The completion may run after this function and its caller have returned, so it captures the
  // key and the request by value and nothing that lives in the body or on this stack.
  analyser->analyse(item, destinationPath, [key, request](const std::shared_ptr<RecordingBlockData>& block) {
    pendingRestores().erase(key);
    if (block) {
      HttpApi::sendReply(request, ApiRoutes::json(recordingBlockJson("", "", *block, false)));
    } else {
      HttpApi::sendReply(request, plain(404, "Recording info not found"));
    }
  });
  // No reply for the caller to send: the completion sends it, or has already done so if it ran
  // inside analyse.
  return std::nullopt;
}

}  // namespace

namespace ApiRoutes {
void dropPendingRestores() { pendingRestores().clear(); }
}  // namespace ApiRoutes

// Runs all checks before it builds anything, so a refused call leaves the stream as it was. An
// unknown stream is a 400 here, while the routes that go through namedRecorder answer 404 for it.
ApiReply addRecorder(bool triggered, const std::string& streamName, const std::string& recordingName,
                     const MipLevels& mipLevels, int64_t startTime, int32_t preBuffer, int32_t postBuffer) {
  auto& streams = getServerContext().liveConnections;
  auto it = streams.find(streamName);
  if (it == streams.end() || !it->second) return plain(400, "Stream not found");
  std::shared_ptr<ConnectionLive> stream = it->second;
  // Counts the key alone: a null entry under this name also blocks the add, although namedRecorder
  // would report it as not found.
  if (stream->getRecorders().count(recordingName)) return plain(409, "Recorder already exists");
  if (mipLevels.empty()) return plain(400, "Mip levels have to be specified");
  const std::string countError = mipLevelCountError(mipLevels);
  if (!countError.empty()) return plain(400, countError);
  const std::string durationError = Recorder::durationError(mipLevels);
  if (!durationError.empty()) return plain(400, durationError);
  // Segments are written only inside the recordings prefix.
  const std::string pathError = mipLevelPathError(mipLevels);
  if (!pathError.empty()) return plain(400, pathError);
  auto recorder = std::make_shared<Recorder>(recordingName, mipLevels, triggered ? 1 : 0, startTime,
                                             static_cast<uint32_t>(preBuffer),
                                             static_cast<uint32_t>(postBuffer), stream->getSessionInfo());
  // The stream listens before the recorder is linked to the source, so it misses nothing the
  // recorder reports once media flows.
  recorder->addListener(stream);
  // A stream may have no source node at this moment. The recorder is then still registered, and
  // the reply is still 200, but this call links it to no media.
  if (const auto& source = stream->getSourceNode()) source->addSink(recorder, nullptr, true, true);
  stream->getRecorders()[recordingName] = recorder;
  return plain(200, "OK");
}

namespace {

// Reads the body and finds the recorder it names, then acts on it.
Result withRecorder(evhttp_request* request, const auto& action) {
  ApiRoutes::JsonBody body;
  // False means the reader has already answered the request, so a second reply must not follow.
  if (!body.read(request)) return std::nullopt;
  // Lives until the action returns, so the references to stream and recorder that it passes on
  // stay valid throughout.
  Named named = namedRecorder(body);
  if (!named.recorder) return named.failure;
  return action(named, body);
}

}  // namespace

namespace ApiRoutes {

Result recordingList(HttpApi&, evhttp_request*) { return json(recorderListJson()); }

Result recordingAdd(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  return addFromBody(body);
}

Result recordingRestore(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  return restore(request, body);
}

Result recordingRemove(HttpApi&, evhttp_request* request) {
  return withRecorder(request, [](Named& named, const JsonBody&) -> Result {
    // Held until the erase is done: the recorder reports its last segments
    // to the stream, which must not see its map change under it.
    auto held = named.recorder;
    // Leaves the map before it is unlinked, so whatever the unlinking sets off already finds the
    // name gone.
    named.stream->getRecorders().erase(named.recordingName);
    if (const auto& source = named.stream->getSourceNode()) source->removeSink(held);
    return plain(200, "OK");
  });
}

Result recordingStartTriggered(HttpApi&, evhttp_request* request) {
  return withRecorder(request, [](Named& named, const JsonBody&) -> Result {
    // The 200 says that the call was made, not which state the recorder is in;
    // recordingGetTriggerState reports that.
    named.recorder->startTriggered();
    return plain(200, "OK");
  });
}

Result recordingStopTriggered(HttpApi&, evhttp_request* request) {
  return withRecorder(request, [](Named& named, const JsonBody&) -> Result {
    named.recorder->stopTriggered();
    return plain(200, "OK");
  });
}

Result recordingGetTriggerState(HttpApi&, evhttp_request* request) {
  return withRecorder(request, [](Named& named, const JsonBody&) -> Result {
    return plain(200, triggerStateName(named.recorder->triggerState()));
  });
}

// Does the steps of withRecorder by hand because the time has to be checked before the lookup: a
// request that lacks the time and also names an unknown stream gets the missing-attribute reply,
// not a 404.
Result recordingDropMipLevels(HttpApi&, evhttp_request* request) {
  JsonBody body;
  if (!body.read(request)) return std::nullopt;
  int64_t minTime = 0;
  // Required like the names: nothing is looked up without it.
  if (!body.int64("min_miplevel_time", minTime)) return missingAttribute();
  Named named = namedRecorder(body);
  if (!named.recorder) return named.failure;
  named.recorder->dropMipLevels(static_cast<uint64_t>(minTime));
  return plain(200, "OK");
}

Result recordingInfo(HttpApi&, evhttp_request* request) {
  return withRecorder(request, [](Named& named, const JsonBody& body) -> Result {
    int32_t spf = 0;
    // Optional: without it the recorder is asked with the initial value 0.
    body.integer("spf", spf);
    auto block = named.recorder->recordingInfo(static_cast<uint32_t>(spf));
    if (!block) return plain(404, "Recording info not found");
    return json(recordingBlockJson(named.streamName, named.recordingName, *block));
  });
}

}  // namespace ApiRoutes
