#pragma once

#include <cstdint>

// The name of a media-graph node: a process-unique number and the node's class.
struct CommunicatorId {
  uint64_t id = 0;
  int32_t kind = 0;

  bool operator==(const CommunicatorId&) const = default;
};

// Node classes; each value is set by exactly one class's constructor.
// Receivers test the kind of an event's source (e.g. errors from an RTSP or a
// stream-output server connection mean a client left). 0, 1, 8 and 21 are unused.
namespace CommunicatorKind {
constexpr int32_t ConnectionSwitcher = 2;
constexpr int32_t TcpServerConnection = 3;
constexpr int32_t HttpServerConnection = 4;
constexpr int32_t RtspServerConnection = 5;
constexpr int32_t RtpServerConnection = 6;
constexpr int32_t WsServerConnection = 7;
constexpr int32_t AudioPushServerConnection = 9;
constexpr int32_t TcpClient = 10;
constexpr int32_t HttpClient = 11;
constexpr int32_t RtspClient = 12;
constexpr int32_t WsClient = 13;
constexpr int32_t WsNotificationManager = 14;
constexpr int32_t Recorder = 15;
constexpr int32_t RecordingPublisher = 16;
constexpr int32_t RtpBuffer = 17;
constexpr int32_t HttpApi = 18;  // the HTTP API's fixed id; no node carries it
constexpr int32_t Concat = 19;
constexpr int32_t RecordingSource = 20;
constexpr int32_t RecordingAnalyser = 22;
}  // namespace CommunicatorKind

// Draws the next value of the process-wide counter (current value, then +1).
// Node ids, pending-request keys and generated names ("live_" + n, "rec_" + n)
// all come from it, so a number is never reused while the process lives.
// Loop thread only: the counter is a plain integer.
uint64_t nextUniqueId();

// The HTTP API's own id {0, 18}: the source of the events that the API delivers
// straight into a stream connection. Value 0 is reserved for it, so the first
// node constructed after start-up gets id 1.
const CommunicatorId& httpApiCommunicatorId();
