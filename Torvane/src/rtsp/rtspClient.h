#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "communication/communicatorBase.h"
#include "communication/dataMessage.h"
#include "rtsp/rtspMessage.h"
#include "utils/endpointUrl.h"
#include "utils/httpAuth.h"

class EventTimer;
class RtspSessionInfo;
class TimestampsProcessor;

// Counters of a pulled stream, reported by the HTTP API under these names.
struct StreamStatistics {
  uint64_t keyframe_count = 0;     // packets passed down that start a key frame
  uint64_t video_frame_count = 0;  // video RTP packets passed down (packets, not frames)
  uint64_t audio_frame_count = 0;  // audio RTP packets passed down (packets, not frames)
  uint32_t video_rtcp_count = 0;
  uint32_t audio_rtcp_count = 0;
  uint32_t restart_count = 0;      // how often the client was re-made from an earlier one
  uint64_t last_restart_time = 0;  // microseconds since 1970
};

// Pulls one stream from an RTSP server over a transport node (TcpClient,
// HttpClient or WsClient) that its owner links as this node's source: OPTIONS,
// DESCRIBE, SETUP per track over TCP-interleaved transport, PLAY, then
// GET_PARAMETER keep-alives every 30 s. Received RTP/RTCP goes to the sinks as
// InterleavedMessageContainers that point into the receive buffer (valid for
// the call only). Fills the stream's RtspSessionInfo. Failures go to the
// listeners as events; the client never closes its transport and never sends
// TEARDOWN. Kind 12; must be owned by a shared pointer. Loop thread only.
class RtspClient : public CommunicatorBase {
 public:
  static constexpr int32_t kKind = 12;
  static constexpr int kKeepAliveSeconds = 30;
  // Between keep-alives, kKeepAliveSeconds unless a test shortens it (for
  // clients started later); a tick with nothing received since the one
  // before reports the connection silent.
  static std::chrono::microseconds& keepAliveInterval();
  // An RTSP reply that is still incomplete with more than this many bytes
  // buffered is reported as invalid input.
  static constexpr size_t kMaxPendingReply = 10000;
  // From the first request to the end of the set-up (every track set up): a
  // source that accepts and then stays silent or stalls mid-way is reported
  // ("rtspClient - connection timeout", Warning, 500) instead of being waited
  // for forever. Tests shorten it.
  static std::chrono::microseconds& handshakeTimeout();

  // url: the stream URL (may hold credentials, which are used only when no
  // user is given). rangeStart/rangeEnd: media time in microseconds, 0 = open;
  // PLAY carries a Range only when one of them is set (never for live streams).
  // trackTypes: "av", "video" or "audio". checkClock: 1 for live streams (a
  // sender report's clock is trusted only within 5 s of ours).
  RtspClient(const std::string& url, uint64_t rangeStart, uint64_t rangeEnd, const std::string& user,
             const std::string& password, const std::string& trackTypes, int checkClock,
             std::shared_ptr<RtspSessionInfo> sessionInfo);
  // The restart copy: same settings and credentials (a challenge already learnt
  // included), statistics carried over with restart_count + 1, bound to a new
  // session record, not connected.
  RtspClient(const RtspClient& other, std::shared_ptr<RtspSessionInfo> sessionInfo);
  ~RtspClient() override;

  // Back to the state of a new client (timer dropped, CSeq 1, nothing sent).
  void reset();
  // Runs the handshake up to the set-up of the tracks; PLAY follows play().
  void start();
  // Runs the whole handshake, or sends PLAY at once when the tracks are set up.
  void play();
  // Asks the source for a new key frame (SET_PARAMETER "Renew-Stream: yes").
  void renewStream();

  // Start of the PLAY reply's Range in microseconds (0 when it had none).
  uint64_t getPlayRange() const { return playRange_.start; }
  StreamStatistics getStatistics() const { return statistics_; }

  // The request text for a method (RtspMessage::Method) and track (1 video, 2
  // audio, 0 none); an empty message when the server does not offer the method.
  DataMessage buildRequest(int method, int track);

  void onSourceData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  // The keep-alive timer's callback; the payload is a UserDataCommunicatorWeak.
  static void onTimeout(const std::shared_ptr<UserData>& userData);

  // The URI of every request but SETUP: scheme, "127.0.0.1" and the path.
  const std::string& getRequestUrl() const { return requestUrl_; }
  // The URL a SETUP of the track goes to (never with credentials).
  std::string trackUrl(int track) const;
  const std::shared_ptr<RtspSessionInfo>& getSessionInfo() const { return sessionInfo_; }
  bool isStopped() const { return stopped_ != 0; }
  // Received bytes held for the next arrival.
  size_t bufferedBytes() const { return receiveBuffer_.size() + deferredInput_.size(); }
  bool hasKeepAliveTimer() const { return keepAliveTimer_ != nullptr; }

  // Resolves a track's control against a base URL text (RFC 2326 C.1.1 with
  // RFC 3986 references): an absolute control stands alone, "*" is the base
  // itself, "/x" replaces the base's path, anything else names a track below
  // the presentation. The result never carries user information.
  static std::string resolveControl(const std::string& base, const std::string& control);

 private:
  enum ParseState : uint32_t { Between = 0, InReply = 1, InFrame = 2 };

  void send(int method, int track);
  // Each returns false when processing must stop for this arrival.
  bool handleReply();
  bool handleOkReply();
  bool handleFrame();
  // Keeps the RTP timestamps that the PLAY reply's RTP-Info names per track.
  void takePlayRtpTimes();
  void onKeepAliveTick();
  void onHandshakeTimeout();
  void startHandshakeTimer();
  void startKeepAlive();
  void reportError(uint32_t event, const std::string& text, int32_t status, int line);

  EndpointUrl url_;
  NptRange range_;
  HttpAuth auth_;
  std::string trackTypes_;
  uint8_t checkClock_ = 1;
  std::shared_ptr<RtspSessionInfo> sessionInfo_;
  uint8_t stopped_ = 0;      // gave up on the input: everything received is ignored
  uint32_t playWanted_ = 1;  // 1: PLAY right after the set-up
  uint32_t trackBits_ = 0;   // bit 1 video, bit 2 audio
  std::string requestUrl_;
  uint32_t parseState_ = Between;
  std::string receiveBuffer_;
  size_t readPos_ = 0;  // bytes of receiveBuffer_ consumed during the current arrival
  RtspMessage reply_;
  uint32_t lastTimestamp_[2] = {0, 0};  // last RTP timestamp per track (0 video, 1 audio)
  bool publicKnown_ = false;            // the OPTIONS reply was seen
  std::array<bool, RtspMessage::kMethodCount> offeredMethods_{};
  uint32_t cseq_ = 1;
  uint32_t lastMethod_ = RtspMessage::UNKNOWN;
  uint32_t lastTrack_ = 0;
  uint8_t authRetried_ = 0;
  EndpointUrl videoControl_;
  EndpointUrl audioControl_;
  std::string videoControlText_;  // as the description wrote them, for joining
  std::string audioControlText_;
  std::string contentBase_;       // of the DESCRIBE reply: the base of relative controls
  NptRange playRange_;
  int32_t byeCount_ = 0;
  std::shared_ptr<TimestampsProcessor> timestamps_;
  std::unique_ptr<EventTimer> keepAliveTimer_;
  std::unique_ptr<EventTimer> handshakeTimer_;  // present from the first request to the set-up's end
  uint8_t activity_ = 0;  // something arrived since the last keep-alive tick
  bool processing_ = false;     // inside onSourceData: a nested arrival waits aside
  std::string deferredInput_;  // bytes of nested arrivals
  StreamStatistics statistics_;
};
