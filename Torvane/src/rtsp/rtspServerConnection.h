#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "communication/dataMessage.h"
#include "communication/serverConnectionBase.h"
#include "rtp/videoPacer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspClient.h"  // StreamStatistics
#include "rtp/trackTicks.h"
#include "rtsp/rtspMessage.h"

class Alias;
class Connection;
class KeyframeBuffer;
class RtspServerConnection;
class RtspSessionInfo;
class TimestampsProcessor;

// What the RTSP server needs of the stream side: stream creation of the HTTP
// API for pulled aliases, the registries of live streams and switchers, the
// recording playback and the pushed live stream. Each entry is filled by the
// part of the server that makes that kind of stream; tests fill their own and
// leave the rest empty, and an empty entry answers as for a missing stream.
struct RtspStreamServices {
  struct Reply {
    int status = 500;
    std::string message;
  };
  // live_rtsp: creates and registers the pulled stream under the alias's
  // stream name (200 "OK"; 409 "Stream name already exists").
  std::function<Reply(const Alias&)> addStream;
  // The registered live stream (or switcher) of that name, or empty.
  std::function<std::shared_ptr<Connection>(const std::string&)> findLive;
  std::function<std::shared_ptr<Connection>(const std::string&)> findSwitcher;
  // recording: makes the playback connection with its publisher, registers and
  // starts it; empty when it cannot be made.
  std::function<std::shared_ptr<Connection>(const Alias&)> openRecording;
  // recording_push: makes the live connection "push" whose media node is the
  // given RTSP connection, adds it as that connection's listener and registers
  // it under the alias's stream name (replacing an entry of that name).
  std::function<std::shared_ptr<Connection>(const std::shared_ptr<RtspServerConnection>&,
                                            const Alias&, const std::string& requestUrl)>
      openPush;
  // recording: a later alias of a running playback appends its recordings;
  // false when that connection plays no recordings.
  std::function<bool(const std::shared_ptr<Connection>&, const Alias&)> appendRecordings;
  // recording_push: starts the alias's recorder on the pushed stream.
  std::function<Reply(const Alias&)> addRecorder;

  // The stream an output of a live, live_rtsp, recording or switcher alias
  // joins (a live_rtsp stream is made first); empty for other alias types and
  // for a stream that is not there. createFailed: the live_rtsp stream could
  // not be made (message: addStream's reply message).
  struct Opened {
    std::shared_ptr<Connection> stream;
    bool createFailed = false;
    std::string message;
  };
  Opened openStream(const Alias& alias) const;
};
RtspStreamServices& rtspStreamServices();

// The server side of one RTSP 1.0 client (kind 5). Its transport (TCP, a
// WebSocket or the GET half of an HTTP tunnel) is its sink: it passes up every
// received byte (onSinkData) and writes what this connection sends down
// (replies as DataMessage, media as interleaved frames on the client's own
// channels). Requests run through a fixed state machine (OPTIONS, then
// DESCRIBE or ANNOUNCE, SETUP per track, then PLAY or RECORD); the last path
// component names an alias, through which the connection joins a stream.
//
// Every end the connection decides itself goes out gracefully: the pending
// reply and everything queued before it are written, the transport half-closes
// and drains, and the connection closes when the transport reports its end.
//
// Ownership: serverConnections while detached; the stream connection's clients
// once attached. Holds its transport (holdReference). Loop thread only; made
// with std::make_shared.
class RtspServerConnection : public ServerConnectionBase {
 public:
  enum AttachState : uint32_t { Detached = 0, Attached = 1, Playing = 2 };

  struct TrackState {
    int32_t clientChannel = -1;  // -1: the client has not set this track up
    TrackTicks ticks;            // RTP clock ticks since the track's first packet
    uint64_t mediaTime = 0;      // microseconds: ticks at the track's clock rate
  };
  struct PendingReply {
    int method = RtspMessage::UNKNOWN;
    std::string cseq;  // as the request sent it
  };
  struct RtpInfo {
    uint64_t offset[2] = {0, 0};  // microseconds from the first held packet to the last received
    std::string sequenceNumber[2];
    std::string rtpTimestamp[2];
  };

  // Largest received input without a whole RTSP message.
  static constexpr size_t kMaxPendingRequestBytes = 10000;
  // Frames of one track held before PLAY after which the client is given up.
  static constexpr uint32_t kMaxHeldFrames = 1000;
  // Bound of the pace queue (the transport's own bound is above it): past it
  // the queue is dropped and the client resumes at the next key frame.
  static constexpr size_t kMaxPaceQueueBytes = VideoPacer::kMaxQueueBytes;
  static constexpr size_t kMaxPaceQueuePackets = VideoPacer::kMaxQueuePackets;

  // address: the peer's IPv4 address, the prefix of every log line.
  explicit RtspServerConnection(std::string address);
  ~RtspServerConnection() override;

  void holdReference(const std::shared_ptr<CommunicatorBase>& reference);

  // Bytes from the transport: requests and (pushed) interleaved frames.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  void handleRequest(const RtspMessage& request);
  // The success reply of a request of that method; track (1 video, 2 audio)
  // matters for SETUP only. Empty without the session record where one is needed.
  DataMessage buildResponse(int method, const std::string& cseq, int track);
  // Ends the connection at once (the transport has ended, or nothing is owed).
  void close(const std::string& reason);
  // Ends it after everything queued for the client has been written.
  void finish(const std::string& reason);

  // Media side.
  void onMessage(const InterleavedMessageContainer& container,
                 const std::shared_ptr<UserData>& userData) override;
  void pace(const InterleavedMessageContainer& container);
  void streamChanged() override;
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  uint64_t trackMediaTime(const InterleavedMessageContainer& container);
  RtpInfo collectRtpInfo();
  // The URL of a track in a PLAY reply's RTP-Info, from the request's URL and the track's control.
  std::string trackUrl(const std::string& control) const;
  int64_t pushedMessageTime(const InterleavedMessageContainer& container);
  StreamStatistics getStatistics() const { return statistics; }

  // Observers (tests, API).
  uint32_t getAttachState() const { return attachState; }
  int getState() const { return state; }
  bool isPushMode() const { return pushMode; }
  bool isFinishing() const { return finishing; }
  const TrackState& getTrack(int index) const { return tracks[index & 1]; }
  const std::shared_ptr<RtspSessionInfo>& getSessionInfo() const { return sessionInfo; }
  size_t getPaceQueueSize() const { return pacer.queued(); }
  size_t getPaceQueueBytes() const { return pacer.queuedBytes(); }
  bool isSkippingToKeyframe() const { return pacer.isSkipping(); }
  uint64_t getDroppedVideoPackets() const { return pacer.droppedPackets(); }

  // "Date: " value: the current time in UTC, "%d %b %Y %T GMT".
  static std::string httpDate();

 private:
  std::string prefix() const { return "rtspServerConnection(" + address + ")"; }
  void sendReply(const DataMessage& reply);
  // A reply of a status line, CSeq and Date only.
  static DataMessage statusReply(const std::string& statusLine, const std::string& cseq);
  // The error reply (status line, CSeq, Date), then the graceful end.
  void sendError(const std::string& statusLine, const std::string& cseq);
  void resolvePath(const RtspMessage& request, const std::string& cseq);
  void setup(const RtspMessage& request, const std::string& cseq);
  void play(const RtspMessage& request, const std::string& cseq);
  bool consumeFrame();
  void sendHeldMedia();
  void dropPaceQueue();
  void sendPaceQueue();
  uint32_t clockRate(int track);
  void eraseFromServerConnections();

  std::vector<std::shared_ptr<CommunicatorBase>> heldReferences;
  uint32_t attachState = Detached;
  int state = RtspMessage::UNKNOWN;
  uint32_t inputMode = 0;  // 0 undecided, 1 RTSP message, 2 interleaved frame
  std::string inputBuffer;
  std::string requestUrl;
  std::vector<PendingReply> pendingReplies;
  bool pushMode = false;
  std::weak_ptr<Connection> connection;
  std::shared_ptr<RtspSessionInfo> sessionInfo;
  uint32_t pushTimestamps[2] = {0, 0};
  TrackState tracks[2];
  std::shared_ptr<KeyframeBuffer> keyframeBuffer;
  PendingReply pendingPlay;
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  bool ended = false;
  std::shared_ptr<TimestampsProcessor> timestampsProcessor;
  StreamStatistics statistics;
  VideoPacer pacer;             // live video held back while the client falls behind
  bool finishing = false;       // the end is on its way out: input is ignored
  std::string finishReason;     // the close reason once the transport has ended
  bool closed = false;
};
