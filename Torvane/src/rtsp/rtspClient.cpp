/*
 * Pulls one stream from an RTSP source over a single connection and passes its RTP and RTCP
 * packets to the sinks. Control runs from reply to reply: OPTIONS, DESCRIBE, SETUP for video then
 * audio, and PLAY, where handling one answer sends the next request. onSourceData gathers the
 * bytes and cuts them into replies and interleaved frames; frames get a media time from the
 * TimestampsProcessor before they go out. A reply is understood through lastMethod_ and
 * lastTrack_, which buildRequest sets, so the code counts on one request being open at a time. One
 * timer limits the handshake, another sends keep-alives and notices silence, and stopped_ makes
 * the client ignore further input.
 */
#include "rtsp/rtspClient.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "rtsp/timestampsProcessor.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

std::string decimal(uint64_t value) { return std::to_string(value); }

// Spliced into requests as a whole header line, so it carries its own CRLF.
const char kUserAgent[] = "User-Agent: Kestrova Media Server\r\n";

}  // namespace

RtspClient::RtspClient(const std::string& url, uint64_t rangeStart, uint64_t rangeEnd,
                       const std::string& user, const std::string& password,
                       const std::string& trackTypes, int checkClock,
                       std::shared_ptr<RtspSessionInfo> sessionInfo)
    : CommunicatorBase(kKind),
      trackTypes_(trackTypes),
      checkClock_(static_cast<uint8_t>(checkClock)),
      sessionInfo_(std::move(sessionInfo)) {
  url_.parse(url);
  range_.start = rangeStart;
  range_.end = rangeEnd;
  auth_.scheme = HttpAuth::Scheme::Basic;
  auth_.user = user;
  auth_.password = password;
  // Credentials inside the URL count when both arguments are empty. A user name given with an
  // empty password is kept as it is and the URL's pair is ignored.
  if (user.empty() && password.empty()) {
    auth_.user = url_.auth.user;
    auth_.password = url_.auth.password;
  }
  reset();
  trackBits_ = static_cast<uint32_t>(trackTypeFromName(trackTypes_));
  // The host is replaced in a copy: url_ keeps the real one, which trackUrl falls back on when the
  // source sends no Content-Base.
  EndpointUrl local = url_;
  local.host = "127.0.0.1";
  requestUrl_ = local.toString(EndpointUrl::RequestUri);
}

// Makes the successor of a client for a restart: the settings and running statistics carry over,
// while the session info is the caller's new one and the handshake begins again. A restart_count
// of 2 becomes 3.
RtspClient::RtspClient(const RtspClient& other, std::shared_ptr<RtspSessionInfo> sessionInfo)
    : CommunicatorBase(kKind),
      url_(other.url_),
      range_(other.range_),
      auth_(other.auth_),
      trackTypes_(other.trackTypes_),
      checkClock_(other.checkClock_),
      sessionInfo_(std::move(sessionInfo)),
      statistics_(other.statistics_) {
  statistics_.restart_count += 1;
  reset();
  // Has to follow reset(), which sets playWanted_ to 1 and would turn a set-up-only client into a
  // playing one.
  playWanted_ = other.playWanted_;
  trackBits_ = other.trackBits_;
  requestUrl_ = other.requestUrl_;
}

RtspClient::~RtspClient() = default;

// Returns a reference so the interval can be changed. It is read when the timer is made, so a
// change reaches the next startKeepAlive and not a running timer.
std::chrono::microseconds& RtspClient::keepAliveInterval() {
  static std::chrono::microseconds interval = std::chrono::seconds(kKeepAliveSeconds);
  return interval;
}

std::chrono::microseconds& RtspClient::handshakeTimeout() {
  static std::chrono::microseconds timeout = std::chrono::seconds(20);
  return timeout;
}

// Limits the time from OPTIONS to the reply of the last SETUP, where handleOkReply drops the
// timer. The payload holds the client weakly, so a pending timer does not keep it alive and firing
// after its end does nothing.
void RtspClient::startHandshakeTimer() {
  auto payload = std::make_shared<UserDataCommunicatorWeak>(weakSelf());
  handshakeTimer_ = std::make_unique<EventTimer>(
      [](const std::shared_ptr<UserData>& data) {
        auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
        auto client = weak ? std::dynamic_pointer_cast<RtspClient>(weak->communicator.lock()) : nullptr;
        if (client) client->onHandshakeTimeout();
      },
      std::move(payload), handshakeTimeout(), false);
}

void RtspClient::onHandshakeTimeout() {
  handshakeTimer_.reset();  // a timer may end itself from its callback
  if (stopped_) return;
  // Set before the listeners are told, so input that arrives while they run is already ignored.
  stopped_ = 1;
  reportError(EventCode::Warning, "rtspClient - connection timeout", 500, __LINE__);
}

// Puts the handshake, timers and per-run counters back to their start; both constructors use it.
// The statistics keep their counts and get a new restart time.
void RtspClient::reset() {
  keepAliveTimer_.reset();
  handshakeTimer_.reset();
  stopped_ = 0;
  playWanted_ = 1;
  parseState_ = Between;
  lastTimestamp_[0] = lastTimestamp_[1] = 0;
  cseq_ = 1;
  lastMethod_ = RtspMessage::UNKNOWN;
  lastTrack_ = 0;
  authRetried_ = 0;
  byeCount_ = 0;
  activity_ = 0;
  statistics_.last_restart_time = nowMicros();
}

// Sets the session up without playing it: with playWanted_ at 0 the last SETUP reply starts
// keep-alives but sends no PLAY, until play() asks for it.
void RtspClient::start() {
  // Held because the transport or a listener may run inside the send and let go of the last other
  // reference.
  auto self = sharedSelf();
  playWanted_ = 0;
  cseq_ = 1;
  startHandshakeTimer();
  send(RtspMessage::OPTIONS, 0);
}

// What it sends depends on how far the handshake is, read from lastMethod_: the whole handshake if
// nothing was sent yet, PLAY if the session is set up, otherwise just the wish in playWanted_.
void RtspClient::play() {
  auto self = sharedSelf();
  playWanted_ = 1;
  switch (lastMethod_) {
    case RtspMessage::UNKNOWN:
      cseq_ = 1;
      startHandshakeTimer();
      send(RtspMessage::OPTIONS, 0);
      break;
    case RtspMessage::SETUP: {
      Sdp* sdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
      // The audio SETUP is still to come: PLAY follows its reply.
      if (sdp && sdp->hasChannel(TrackAudio) && lastTrack_ != TrackAudio) break;
      send(RtspMessage::PLAY, 0);
      break;
    }
    // A set-up session that has been idling last sent a keep-alive, so it is ready for PLAY.
    case RtspMessage::GET_PARAMETER:
      send(RtspMessage::PLAY, 0);
      break;
    // During OPTIONS and DESCRIBE the flag is enough, since the reply to the last SETUP reads it.
    // After PLAY there is nothing more to ask.
    default:
      break;
  }
}

// Asks a running source for an early key frame. A refusal is tolerated in handleReply and leaves
// the stream running.
void RtspClient::renewStream() {
  auto self = sharedSelf();
  send(RtspMessage::SET_PARAMETER, 0);
}

void RtspClient::send(int method, int track) { sendToSource(buildRequest(method, track)); }

// Builds the request and records it as the one the next reply answers. An empty message means the
// source does not offer the method; lastMethod_, lastTrack_ and cseq_ are then untouched.
DataMessage RtspClient::buildRequest(int method, int track) {
  // Until the OPTIONS reply has been read nothing is ruled out. The range test comes before the
  // lookup because the method is used as an index into offeredMethods_.
  if (publicKnown_ && (method < 0 || method >= RtspMessage::kMethodCount || !offeredMethods_[method]))
    return DataMessage();
  lastMethod_ = static_cast<uint32_t>(method);
  lastTrack_ = static_cast<uint32_t>(track);
  // A request repeated after a 401 takes a new number as well: if the first went out as 3, the
  // repeat is 4.
  const std::string cseq = "CSeq: " + decimal(cseq_++) + "\r\n";
  // The digest URI is the stream's path for every request, SETUP included.
  // Credentials go out only after the server's challenge (HttpAuth).
  const std::string auth =
      auth_.scheme == HttpAuth::Scheme::None
          ? std::string()
          : auth_.authorizationHeader(RtspMessage::methodName(method), url_.path);
  const std::string session = sessionInfo_ ? sessionInfo_->getSessionId() : std::string();
  // Header pieces end in their own CRLF and absent ones are empty text, so the pieces can be
  // joined freely and the blank line that ends the head is written once.
  std::string text;
  switch (method) {
    case RtspMessage::OPTIONS:
      text = "OPTIONS " + requestUrl_ + " RTSP/1.0\r\n" + cseq + auth + kUserAgent + "\r\n";
      break;
    case RtspMessage::DESCRIBE:
      text = "DESCRIBE " + requestUrl_ + " RTSP/1.0\r\nAccept: application/sdp\r\n" + cseq +
             kUserAgent + auth + "Blocksize: 65535\r\n\r\n";
      break;
    case RtspMessage::SETUP: {
      // A track uses a pair of channels, RTP on the first and RTCP on the next. Without session
      // info, video asks for 0-1 and audio for 2-3.
      const uint32_t channel = sessionInfo_ ? (track == TrackAudio ? sessionInfo_->getAudioChannel()
                                                                   : sessionInfo_->getVideoChannel())
                                            : (track == TrackAudio ? 2u : 0u);
      text = "SETUP " + trackUrl(track) + " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
             decimal(channel) + "-" + decimal(channel + 1) + "\r\n" + cseq + kUserAgent;
      // Empty for the first SETUP, which creates the session. The audio SETUP after it names that
      // session, so both tracks belong to one PLAY.
      if (!session.empty()) text += "Session: " + session + "\r\n";
      text += auth + "Blocksize: 65535\r\n\r\n";
      break;
    }
    case RtspMessage::PLAY:
      text = "PLAY " + requestUrl_ + " RTSP/1.0\r\n";
      // A live source given a Range seeks: a camera or restreamer that shares
      // its media among viewers then steps every viewer's timestamps back.
      // Only a stored clip asked for from a point on carries one.
      if (range_.start != 0 || range_.end != 0) text += "Range: npt=" + formatNptRange(range_) + "\r\n";
      text += cseq + kUserAgent + "Session: " + session + "\r\n" + auth + "Blocksize: 65535\r\n\r\n";
      break;
    case RtspMessage::GET_PARAMETER:
      text = "GET_PARAMETER " + requestUrl_ + " RTSP/1.0\r\n" + cseq + "Session: " + session +
             "\r\n" + kUserAgent + auth + "\r\n";
      break;
    case RtspMessage::SET_PARAMETER:
      // The body is "Renew-Stream: yes" and a CRLF, 17 + 2 = 19 bytes; Content-Length is written
      // by hand and must change with it.
      text = "SET_PARAMETER " + requestUrl_ + " RTSP/1.0\r\n" + cseq + kUserAgent +
             "Session: " + session + "\r\nContent-Type: text/parameters\r\n" + auth +
             "Content-Length: 19\r\n\r\nRenew-Stream: yes\r\n";
      break;
    default:
      break;
  }
  return DataMessage(std::move(text));
}

std::string RtspClient::resolveControl(const std::string& base, const std::string& control) {
  EndpointUrl baseUrl(base);
  const std::string origin = baseUrl.toString(EndpointUrl::Scheme | EndpointUrl::Host |
                                              EndpointUrl::Port);
  if (control.find("://") != std::string::npos)
    return EndpointUrl(control).toString(EndpointUrl::Shown);
  if (control.empty() || control == "*") return baseUrl.toString(EndpointUrl::Shown);
  if (control[0] == '/') return origin + control;
  // The presentation URL names a container of its tracks whether or not the
  // server wrote it with a trailing "/" (EndpointUrl drops that slash).
  return origin + baseUrl.path + "/" + control;
}

// Stores the RTP time at which PLAY starts for each track the reply names, in slot 0 for video and
// 1 for audio. Entries without an RTP time are skipped.
void RtspClient::takePlayRtpTimes() {
  Sdp* sdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
  if (!sdp) return;
  for (const RtpInfoEntry& entry : reply_.getRtpInfo()) {
    if (!entry.hasRtpTime) continue;
    for (const int track : {TrackVideo, TrackAudio}) {
      if (!sdp->hasChannel(track)) continue;
      // Servers name the track by its full URL or by its control as the SDP has it.
      const std::string control = sdp->getControl(track);
      // The third form accepts a URL that ends in "/" plus the control. With "trackID=1",
      // ".../live/trackID=1" matches and ".../live/xtrackID=1" does not. The URL must be longer
      // than the control, which keeps the index of the slash valid.
      const bool named = entry.url == trackUrl(track) ||
                         (!control.empty() && (entry.url == control ||
                                               (entry.url.size() > control.size() &&
                                                entry.url.compare(entry.url.size() - control.size(), control.size(),
                                                                  control) == 0 &&
                                                entry.url[entry.url.size() - control.size() - 1] == '/')));
      if (named) sessionInfo_->setPlayRtpTime(track == TrackAudio ? 1 : 0, entry.rtpTime);
    }
  }
}

// The URL for a track's SETUP, also compared with the PLAY reply. An absolute control stands
// alone; a relative one is resolved against Content-Base, or against the stream's URL without one.
std::string RtspClient::trackUrl(int track) const {
  const EndpointUrl& control = track == TrackAudio ? audioControl_ : videoControl_;
  const std::string& text = track == TrackAudio ? audioControlText_ : videoControlText_;
  if (!control.scheme.empty()) return control.toString(EndpointUrl::Shown);
  const std::string base = !contentBase_.empty() ? contentBase_ : url_.toString(EndpointUrl::Shown);
  return resolveControl(base, text.empty() ? control.path : text);
}

// Takes the line from the caller so that the error points at the failing place and not at this
// helper. It does not stop the client: callers that give up set stopped_ themselves.
void RtspClient::reportError(uint32_t event, const std::string& text, int32_t status, int line) {
  RuntimeError error("", __FILE__, line);
  notifyListeners(event, text, std::make_shared<MetadataError>(&error, status));
}

void RtspClient::onSourceData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (stopped_) return;
  // A transport that answers inside sendToSource re-enters here. The bytes
  // wait aside until the frame being handled is done with the buffer, which
  // its message still points into.
  if (processing_) {
    deferredInput_.append(message.data(), message.size());
    return;
  }
  receiveBuffer_.append(message.data(), message.size());
  auto self = sharedSelf();
  processing_ = true;
  readPos_ = 0;
  // One turn takes one reply or one frame. stopped_ is tested again each time because handling
  // either may end the client.
  while (!stopped_) {
    if (!deferredInput_.empty()) {
      receiveBuffer_ += deferredInput_;
      deferredInput_.clear();
    }
    if (readPos_ >= receiveBuffer_.size()) break;
    if (parseState_ == Between) {
      // 'R' begins a status line such as "RTSP/1.0 200 OK", '$' an interleaved frame. parseState_
      // outlives this call, so a message cut in two by the network is resumed without looking at
      // its first byte again.
      const char first = receiveBuffer_[readPos_];
      if (first == 'R') {
        parseState_ = InReply;
      } else if (first == '$') {
        parseState_ = InFrame;
      } else {
        reportError(EventCode::Warning,
                    "rtspClient - unknown message type: message - " +
                        printablePreview(receiveBuffer_.substr(readPos_), 256),
                    500, __LINE__);
        // Out of step with the source: nothing later can be read either.
        stopped_ = 1;
        break;
      }
    }
    // False means that more bytes are needed or that handling ended; either way the unread rest
    // waits for the next arrival.
    const bool goOn = parseState_ == InReply ? handleReply() : handleFrame();
    if (!goOn) break;
  }
  // Frames are cut in place; the unconsumed rest moves to the front once per
  // arrival rather than once per frame.
  if (readPos_ > 0 && !stopped_) receiveBuffer_.erase(0, readPos_);
  readPos_ = 0;
  // Bytes set aside during the last handler follow the unread rest, which keeps the order of the
  // stream.
  if (!stopped_) receiveBuffer_ += deferredInput_;
  deferredInput_.clear();
  processing_ = false;
  // A client that gave up ignores all input: it keeps none of it either.
  if (stopped_) {
    std::string().swap(receiveBuffer_);
    std::string().swap(deferredInput_);
  }
}

// Takes one reply and decides between repeating the request with credentials, reporting a failure
// and going on with the handshake.
bool RtspClient::handleReply() {
  // The reply parser reads from the front of the buffer, so frames already handled are cut off
  // first. readPos_ then stays at 0: the loop relies on the parser taking the reply off the
  // buffer.
  if (readPos_ > 0) {
    receiveBuffer_.erase(0, readPos_);
    readPos_ = 0;
  }
  if (!reply_.parse(receiveBuffer_)) {
    // An incomplete reply normally just waits for more bytes. The bound keeps a source that never
    // finishes its head or body from growing the buffer without end.
    if (receiveBuffer_.size() > kMaxPendingReply) {
      reportError(EventCode::Error, "rtspClient - invalid input data", 500, __LINE__);
      stopped_ = 1;
    }
    return false;
  }
  parseState_ = Between;
  const uint32_t status = reply_.getStatusCode();
  // Credentials that cannot go into a header are refused like credentials
  // the source refused: no second request is made with them.
  if (status == 401 && !authRetried_ && auth_.credentialsFitHeader()) {
    auth_.parseChallenge(reply_.getHeader("www-authenticate"));
    authRetried_ = 1;
    send(static_cast<int>(lastMethod_), static_cast<int>(lastTrack_));
    return true;
  }
  if (status != 200 && lastMethod_ == RtspMessage::SET_PARAMETER) {
    // A source that cannot renew its stream on request (many refuse the
    // parameter) still streams: only the early key frame is lost.
    TV_LOG_DEBUG("rtspClient - stream renewal refused: " + std::to_string(status));
    return true;
  }
  if (status != 200) {
    reportError(EventCode::StreamEnded, "rtspClient - communication error:\n" + reply_.getHead(),
                static_cast<int32_t>(status), __LINE__);
    return false;
  }
  // A success allows one more repeat, so a source that issues a new challenge later in the session
  // can be answered too.
  authRetried_ = 0;
  return handleOkReply();
}

// Advances the handshake by the method just answered. Sending changes lastMethod_ and lastTrack_,
// so a case must read them before it sends.
bool RtspClient::handleOkReply() {
  switch (lastMethod_) {
    case RtspMessage::OPTIONS:
      publicKnown_ = true;
      if (reply_.getHeader("public").empty()) {
        // No Public header: nothing is ruled out, so every method is offered.
        offeredMethods_.fill(true);
      } else {
        reply_.getPublicMethods(offeredMethods_);
      }
      send(RtspMessage::DESCRIBE, 0);
      return true;
    case RtspMessage::DESCRIBE: {
      if (reply_.getBody().empty()) {
        reportError(EventCode::Error, "rtspClient - sdp not received", 500, __LINE__);
        return false;
      }
      if (!sessionInfo_) return false;
      auto sdp = std::make_unique<Sdp>(reply_.getBody());
      // Filtering has to come first: later steps, such as the audio SETUP after the video one, ask
      // hasChannel and no longer look at trackBits_.
      sdp->filterTracks(static_cast<int>(trackBits_));
      contentBase_ = reply_.getHeader("content-base");
      // The control texts are kept as received because the SDP's own controls are cut to their
      // path below, while trackUrl needs the original wording.
      videoControlText_ = sdp->getControl(TrackVideo);
      audioControlText_ = sdp->getControl(TrackAudio);
      videoControl_ = EndpointUrl();
      audioControl_ = EndpointUrl();
      videoControl_.parse(videoControlText_);
      audioControl_.parse(audioControlText_);
      if (sdp->hasChannel(TrackVideo)) sdp->setControl(TrackVideo, videoControl_.path);
      if (sdp->hasChannel(TrackAudio)) sdp->setControl(TrackAudio, audioControl_.path);
      // Read before the SDP is moved into the session info, after which the local pointer is
      // empty.
      const bool hasVideo = sdp->hasChannel(TrackVideo);
      const bool hasAudio = sdp->hasChannel(TrackAudio);
      const int32_t packetization = sdp->getPacketizationMode();
      sessionInfo_->setSdp(std::move(sdp));
      // Modes 0 and 1 of H.264 send NAL units in decoding order and go on. Mode 2 interleaves them
      // and is refused.
      if (packetization > 1) {
        reportError(EventCode::Error, "rtspClient - unsupported packetization mode", 500, __LINE__);
        return false;
      }
      // A requested track the source does not have is not set up, so an
      // audio-only source pulled with "av" still plays.
      if ((trackBits_ & TrackVideo) && hasVideo) {
        send(RtspMessage::SETUP, TrackVideo);
      } else if ((trackBits_ & TrackAudio) && hasAudio) {
        send(RtspMessage::SETUP, TrackAudio);
      } else {
        reportError(EventCode::Error,
                    "rtspClient - no stream found, allowed types: " +
                        trackTypeListName(static_cast<int>(trackBits_)),
                    500, __LINE__);
        return false;
      }
      return true;
    }
    case RtspMessage::SETUP: {
      if (!sessionInfo_) return false;
      // The id comes from the first SETUP reply and is kept for the second. "12345678;timeout=60"
      // is cut at the semicolon and trimmed to "12345678".
      if (sessionInfo_->getSessionId().empty()) {
        std::vector<std::string> pieces;
        splitByChar(reply_.getHeader("session"), ';', pieces);
        std::string id = pieces.empty() ? std::string() : pieces.front();
        StringUtils::Trim(id);
        sessionInfo_->setSessionId(id);
      }
      const std::string ssrc = getHeaderValue(reply_.getHeader("transport"), "ssrc=", ";, \r", true);
      if (lastTrack_ == TrackVideo)
        sessionInfo_->setVideoSsrc(ssrc);
      else
        sessionInfo_->setAudioSsrc(ssrc);
      Sdp* sdp = sessionInfo_->getSdp();
      // After video the handshake goes on with audio if there is any. Past this point all tracks
      // are set up.
      if (lastTrack_ == TrackVideo && sdp && sdp->hasChannel(TrackAudio)) {
        send(RtspMessage::SETUP, TrackAudio);
        return true;
      }
      handshakeTimer_.reset();
      notifyListeners(EventCode::StreamReady, "");
      // Listeners run inside the notification and may have ended the client; then neither PLAY nor
      // the keep-alive timer may start.
      if (stopped_) return false;
      if (playWanted_ == 1) send(RtspMessage::PLAY, 0);
      startKeepAlive();
      return true;
    }
    case RtspMessage::PLAY:
      playRange_ = reply_.getRange();
      if (playRange_.start != 0 || playRange_.end != 0)
        TV_LOG_DEBUG("rtspClient - received range: " + formatNptRange(playRange_));
      takePlayRtpTimes();
      return true;
    case RtspMessage::GET_PARAMETER:
      // A client that is only set up receives no media, so the answer to its keep-alive is its
      // sign of life. While playing, only RTP counts.
      if (playWanted_ == 0) activity_ = 1;
      return true;
    default:
      return true;
  }
}

// Cuts one interleaved frame from the buffer, checks it against the SDP, times it and hands it to
// the sinks.
bool RtspClient::handleFrame() {
  Sdp* sdp = sessionInfo_ ? sessionInfo_->getSdp() : nullptr;
  if (!sdp) {
    reportError(EventCode::Error, "rtspClient - invalid input data: no sdp found", 500, __LINE__);
    stopped_ = 1;
    return false;
  }
  auto message = std::make_shared<InterleavedMessage>();
  // The parser advances a copy. If the frame is incomplete readPos_ still marks its start, and it
  // is parsed again once more bytes are there.
  uint64_t position = readPos_;
  const int result = message->parse(
      position, reinterpret_cast<const uint8_t*>(receiveBuffer_.data()), receiveBuffer_.size(),
      sessionInfo_->getVideoChannel(), sessionInfo_->getAudioChannel(), lastTimestamp_[0],
      lastTimestamp_[1]);
  if (result == InterleavedMessage::ParseNeedMore) return false;
  if (result != InterleavedMessage::ParseOk) {
    reportError(EventCode::Error, "rtspClient - invalid input data", 500, __LINE__);
    stopped_ = 1;
    return false;
  }
  const uint32_t mediaType = message->getMediaType();
  const bool known = mediaType == TrackVideo || mediaType == TrackAudio;
  // The timestamps are kept per track, video in slot 0 and audio in slot 1; the test on known
  // keeps the index within them.
  if (message->setsFrameTimestamp() && known) lastTimestamp_[mediaType - 1] = message->getTimestamp();

  bool accepted = false;
  if (known && sdp->hasChannel(static_cast<int>(mediaType))) {
    char payloadType[16];
    // The SDP gives the payload type as text, so the number is printed for the comparison. The
    // mask removes the marker bit: 224 becomes 96. RTCP has no such type and passes on its track
    // alone.
    snprintf(payloadType, sizeof payloadType, "%u", message->getPayloadType() & 0x7F);
    accepted = message->isRtcp() || sdp->getPayloadType(static_cast<int>(mediaType)) == payloadType;
  }
  if (accepted) {
    activity_ |= message->isRtp() ? 1 : 0;
    try {
      // Made at the first accepted frame, when the SDP's sample info is there, and then shared by
      // both tracks for the rest of the run.
      if (!timestamps_) {
        timestamps_ = std::make_shared<TimestampsProcessor>(checkClock_ != 0,
                                                            sdp->getSampleInfo(TrackVideo).first,
                                                            sdp->getSampleInfo(TrackAudio).first);
      }
      MessageAttributes attributes;
      attributes.binary = true;
      attributes.time = static_cast<uint64_t>(timestamps_->process(message));
      InterleavedMessageContainer container(message, std::move(attributes));
      sendMessageToSinks(container);
    } catch (const RuntimeError& error) {
      notifyListeners(EventCode::Error, std::string("rtspClient - ") + error.what(),
                      std::make_shared<MetadataError>(&error, 500));
      stopped_ = 1;
      return false;
    }
    if (message->isRtp()) {
      statistics_.keyframe_count += message->isKeyframe() ? 1 : 0;
      // Counted per RTP packet: a picture split over five packets adds five.
      statistics_.video_frame_count += message->isVideoRtp() ? 1 : 0;
      statistics_.audio_frame_count += message->isAudioRtp() ? 1 : 0;
    } else if (message->isRtcp()) {
      if (mediaType == TrackVideo) statistics_.video_rtcp_count += 1;
      if (mediaType == TrackAudio) statistics_.audio_rtcp_count += 1;
    }
    if (message->isRtcpBye()) {
      byeCount_ += 1;
      const int32_t tracks = (sdp->hasChannel(TrackVideo) && sdp->hasChannel(TrackAudio)) ? 2 : 1;
      // With two tracks the stream ends at the second BYE, with one at the first. Comparing for
      // equality reports the end once, even if more BYEs follow.
      if (byeCount_ == tracks)
        notifyListeners(EventCode::StreamEnded, "rtspClient - stream end notification received");
    }
  } else if ((message->getPayloadType() & 0x7F) != 72) {
    // 72 is a sender report (packet type 200) read as an RTP payload type:
    // one that arrives on a data channel is dropped silently.
    reportError(EventCode::Error, "rtspClient - invalid input data: invalid channel or pt", 500,
                __LINE__);
    stopped_ = 1;
    return false;
  }
  if (stopped_) return false;
  // Moved last, because the message points into the buffer while sinks and listeners use it.
  readPos_ = position;
  parseState_ = Between;
  return true;
}

void RtspClient::startKeepAlive() {
  // A set-up-only client counts its set-up as activity, so its first tick
  // already sends a keep-alive and the server does not drop the session
  // before PLAY.
  if (playWanted_ == 0) activity_ = 1;
  keepAliveTimer_ = std::make_unique<EventTimer>(
      &RtspClient::onTimeout, std::make_shared<UserDataCommunicatorWeak>(weakSelf()),
      keepAliveInterval(), true);
}

// The timer's callback. It takes a strong reference for the length of the tick, or returns if the
// client has gone.
void RtspClient::onTimeout(const std::shared_ptr<UserData>& userData) {
  auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(userData);
  if (!weak) return;
  auto node = weak->communicator.lock();
  auto client = std::dynamic_pointer_cast<RtspClient>(node);
  if (!client) return;
  client->onKeepAliveTick();
}

// Checks for activity since the previous tick, then asks for the next sign of life. Media that
// stops just before a tick is reported one interval later, just after a tick almost two.
void RtspClient::onKeepAliveTick() {
  if (!activity_) {
    reportError(EventCode::Warning, "rtspClient - connection timeout", 500, __LINE__);
    return;
  }
  DataMessage request = buildRequest(RtspMessage::GET_PARAMETER, 0);
  // The source does not offer GET_PARAMETER: nothing is sent, and the activity flag stays as it is
  // because no answer could set it again.
  if (request.empty()) return;
  // Cleared before sending, since a transport may deliver the answer inside the call and that
  // answer may set the flag.
  activity_ = 0;
  sendToSource(request);
}
