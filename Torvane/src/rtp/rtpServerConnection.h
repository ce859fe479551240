#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "communication/serverConnectionBase.h"
#include "rtp/trackTicks.h"
#include "rtp/videoPacer.h"

class Connection;
class DataMessage;
class EventTimer;
class Mp4Muxer;
class RtspSessionInfo;

// The stream output of the WebSocket sub-protocol "rtp" (kind 6): the live
// view of browsers. The client names an alias ("ALIAS_NAME"); the output takes
// it, finds or makes the stream behind it, hands itself to that stream's
// connection and sends the stream in binary messages [2][type][payload]:
// raw RTP (the stream description and SDP first, then each RTP packet with
// its media time), or MP4 / fragmented MP4 from an Mp4Muxer. It sends a PONG
// message every 10 seconds, holds back live video while the client falls
// behind, and ends when the client stops answering, the WebSocket ends, the
// stream ends it, or the client stops reading altogether.
//
// Ownership: serverConnections until bound, then the stream connection's
// clients. Holds the WebSocket connection that carries it (holdReference).
// Loop thread only; made with std::make_shared.
class RtpServerConnection : public ServerConnectionBase {
 public:
  enum State : uint32_t { Unbound = 0, Bound = 1, Streaming = 2 };
  enum OutputFormat : uint32_t { RawRtp = 0, Mp4 = 1, Mp4Fragmented = 2 };
  // Server message types (byte 1 of every message; byte 0 is always 2).
  enum MessageType : uint8_t {
    TypeSdp = 0,
    TypeVideo = 1,
    TypeAudio = 2,
    TypeStreamDescription = 3,
    TypeMp4Data = 5,
    TypePong = 6,
    TypeEndOfStream = 7,
  };

  // Bytes before the RTP packet in a media message: 2, type, media time in
  // milliseconds (u32 BE), message time in microseconds (u64 BE).
  static constexpr size_t kMediaHeadSize = 14;
  // Bound of held-back video; past it the queue is dropped and the client
  // resumes at the next key frame.
  static constexpr size_t kMaxPaceQueueBytes = VideoPacer::kMaxQueueBytes;
  static constexpr size_t kMaxPaceQueuePackets = VideoPacer::kMaxQueuePackets;

  // Keep-alive timing; tests shorten it.
  struct Times {
    std::chrono::microseconds keepAlive{std::chrono::seconds(10)};  // PONG tick
    int64_t pongTimeoutMs = 60000;  // no client PONG for longer (after a drain) closes
    // Live video sent without a single drain of the output for longer than
    // this media time: the client has stopped reading and is closed.
    double maxUndrainedSeconds = 10.0;
  };
  static Times& times();

  // peer: the client's IPv4 address in dotted-decimal form.
  explicit RtpServerConnection(std::string peer);
  ~RtpServerConnection() override;

  void holdReference(const std::shared_ptr<CommunicatorBase>& reference);

  // Adds the link, then (re)arms the keep-alive timer.
  void addSink(const std::shared_ptr<CommunicatorBase>& sink, std::shared_ptr<UserData> userData = {},
               bool dataEnabled = true, bool messagesEnabled = true) override;
  // One client message (a JSON object in a text message).
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  // One container of the bound stream.
  void onMessage(const InterleavedMessageContainer& container,
                 const std::shared_ptr<UserData>& userData) override;
  // The stream started or changed: fresh session info and description.
  void streamChanged() override;
  // Events of the WebSocket connection: its end, drains, a full output.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

  // [2][type] + the message's payload, with its attributes, binary.
  void sendFrame(uint8_t type, const DataMessage& message);
  void sendRtpPacket(const InterleavedMessageContainer& container);
  void paceVideo(const InterleavedMessageContainer& container);
  void sendMp4Message(const InterleavedMessageContainer& container);
  // Raw RTP output only: the stream description (type 3), then the SDP (type 0).
  void sendStreamMetadata();
  bool bindAlias(const std::string& name);
  // Bound: ConnectionClosed with the text to the stream connection, which
  // releases this output. Unbound: the text at debug level, registry left.
  void close(const std::string& text);
  void onKeepAliveTimer();

  // Observers (tests).
  uint32_t getState() const { return state; }
  uint32_t getOutputFormat() const { return outputFormat; }
  size_t getPaceQueueSize() const { return pacer.queued(); }
  size_t getPaceQueueBytes() const { return pacer.queuedBytes(); }
  bool isSkippingToKeyframe() const { return pacer.isSkipping(); }
  // The ticks the last packet of the track carried out.
  int64_t getMediaTicks(int track) const { return sentTicks[track & 1]; }
  std::string prefix() const { return "rtpServerConnection(" + address + ")"; }

 private:
  void handleAliasName(const rapidjson::Value& object, const std::string& type);
  uint32_t clockRate(int track) const;
  void eraseFromServerConnections();

  std::vector<std::shared_ptr<CommunicatorBase>> heldReferences;
  uint32_t state = Unbound;
  uint32_t outputFormat = RawRtp;
  std::weak_ptr<Connection> stream;
  std::unique_ptr<RtspSessionInfo> sessionInfo;  // own copy; absent until the stream is ready
  std::shared_ptr<Mp4Muxer> muxer;               // MP4 formats, from the first media message
  std::shared_ptr<InterleavedMessageContainer> heldReports[2];  // MP4 formats: sender reports before the muxer
  VideoPacer pacer;                              // live video held back while the client falls behind
  TrackTicks mediaTicks[2];                      // per track (0 video, 1 audio)
  int64_t sentTicks[2] = {0, 0};
  uint8_t writtenSinceDrain = 0;                 // MP4 bytes sent since the output last drained
  uint8_t pongReceived = 1;
  int64_t noPongSince = 0;                       // ms since 1970; 0 = clock stopped
  std::unique_ptr<EventTimer> keepAliveTimer;
  bool closed = false;
};

// "output_format": "MP4" 1, "MP4_FRAGMENTED" 2, anything else or absent 0.
uint32_t parseOutputFormat(const rapidjson::Value& object);
// The non-empty string "data" of an ALIAS_NAME message; otherwise a warning
// and the empty text.
std::string parseAliasNameMessage(RtpServerConnection& connection, const std::string& type,
                                  const rapidjson::Value& object);
