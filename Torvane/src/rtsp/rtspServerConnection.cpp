/*
 * Serves one RTSP client. Incoming bytes gather in inputBuffer and are cut into text requests and
 * '$' frames; the requests drive a handshake kept in state, and media then flows out to a player
 * or in from a pushing client. DESCRIBE or ANNOUNCE maps the URL's last segment to an alias and
 * then to a stream, whose session info feeds the later SETUP, PLAY and RECORD replies. The PLAY
 * reply waits until enough media is held to name its first packets. finish() lets queued output
 * drain before close() runs, while close() ends the connection at once.
 */
#include "rtsp/rtspServerConnection.h"

#include <event2/http.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "aliases/alias.h"
#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "communication/connectionLive.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/metadataError.h"
#include "communication/connectionRecordings.h"
#include "communication/connectionSwitcher.h"
#include "http/httpApi.h"
#include "recording/recordingPublisher.h"
#include "rtp/keyFrameBuffer.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "rtsp/timestampsProcessor.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"
#include "utils/textUtils.h"

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kServerLine = "Server: Kestrova Media Server\r\n";
// Peer-controlled text in log lines: bounded and printable.
constexpr uint64_t kLogPreviewBytes = 256;

// The decoder returns a malloc'd C string, or null when it fails; in that case the text is used
// undecoded. "cam%201" gives "cam 1". The copy into a std::string stops at the first zero byte, so
// a decoded %00 ends the name there.
std::string percentDecode(const std::string& text) {
  char* decoded = evhttp_decode_uri(text.c_str());
  if (!decoded) return text;
  std::string result(decoded);
  std::free(decoded);
  return result;
}

// The leading decimal of a text, read like a formatted int extraction
// ("4-5" gives 4); 0 when there is none.
int leadingInt(const std::string& text) {
  std::istringstream in(text);
  int value = 0;
  in >> value;
  // A number too large for int also sets the fail flag, so "99999999999" gives 0 and not the
  // clamped limit that the extraction stores in value.
  return in.fail() ? 0 : value;
}

std::string unsignedText(uint32_t value) {
  char buffer[16];
  // A 32-bit value has at most ten digits, so with its terminator it fits the 16 bytes.
  std::snprintf(buffer, sizeof buffer, "%u", value);
  return buffer;
}

}  // namespace

namespace {

// Binds each stream operation to the server-wide registries and the HTTP API. The connection code
// calls these function objects instead of the registries, and tests most of them for being set
// before the call, so a table with entries left empty still works.
RtspStreamServices defaultServices() {
  RtspStreamServices services;
  // The HTTP API's stream creation, as /api/stream/add uses it.
  services.addStream = [](const Alias& alias) {
    const ApiReply reply = addStream(alias.rtspUrl, alias.streamName, alias.protocol,
                                     alias.proxyAddress, alias.proxyPort, false, false,
                                     alias.channel, alias.userId);
    return RtspStreamServices::Reply{reply.status, reply.message};
  };
  services.findLive = [](const std::string& name) -> std::shared_ptr<Connection> {
    auto& live = getServerContext().liveConnections;
    // find() and not operator[], so that asking for an unknown name does not insert an empty entry
    // into the registry.
    auto it = live.find(name);
    return it == live.end() ? nullptr : std::shared_ptr<Connection>(it->second);
  };
  services.findSwitcher = [](const std::string& name) -> std::shared_ptr<Connection> {
    auto& switchers = getServerContext().switcherConnections;
    auto it = switchers.find(name);
    return it == switchers.end() ? nullptr : std::shared_ptr<Connection>(it->second);
  };
  services.openPush = [](const std::shared_ptr<RtspServerConnection>& pusher, const Alias& alias,
                         const std::string& requestUrl) -> std::shared_ptr<Connection> {
    auto live = std::make_shared<ConnectionLive>(alias.streamName, false, false, requestUrl, "push",
                                                 "", 80, alias.userId);
    // The stream and the pusher are tied in both directions before the registry entry is written,
    // so a look-up by name finds a stream that already has its source. The assignment below
    // replaces a live stream already registered under that name, which is why resolvePath does its
    // checks on the alias and the description before calling this.
    live->setSourceNode(pusher);
    pusher->addListener(live);
    getServerContext().liveConnections[alias.streamName] = live;
    return live;
  };
  services.openRecording = [](const Alias& alias) -> std::shared_ptr<Connection> {
    return ConnectionRecordings::open(alias);
  };
  services.appendRecordings = [](const std::shared_ptr<Connection>& stream, const Alias& alias) {
    // The cast gives null for a null stream as well as for one of another kind, so both end in
    // false and not in a call on a wrong object.
    auto recordings = std::dynamic_pointer_cast<ConnectionRecordings>(stream);
    if (!recordings || !recordings->getPublisher()) return false;
    recordings->getPublisher()->appendRecordings(alias.recordingList);
    return true;
  };
  services.addRecorder = [](const Alias& alias) {
    const ApiReply reply = addRecorder(false, alias.streamName, alias.recordingName, alias.mipLevels,
                                       alias.startTime, 0, 0);
    return RtspStreamServices::Reply{reply.status, reply.message};
  };
  return services;
}

}  // namespace

// Two kinds of failure leave here and resolvePath answers them differently: createFailed with a
// message becomes a 400, while a null stream without that flag becomes a 404. An alias type
// without a case, such as RecordingPush, falls to the default and yields a null stream;
// resolvePath handles push aliases before it gets here.
RtspStreamServices::Opened RtspStreamServices::openStream(const Alias& alias) const {
  Opened opened;
  switch (alias.type) {
    case Alias::Live:
      if (findLive) opened.stream = findLive(alias.streamName);
      break;
    case Alias::LiveRtsp: {
      Reply reply;
      if (addStream) reply = addStream(alias);
      else reply.message = "pulled streams are not available";
      if (reply.status != 200) {
        opened.createFailed = true;
        opened.message = reply.message;
        break;
      }
      // The creation reply carries just a status and a message, so the new stream itself has to be
      // fetched from the live registry by its name.
      if (findLive) opened.stream = findLive(alias.streamName);
      break;
    }
    case Alias::Recording:
      if (openRecording) opened.stream = openRecording(alias);
      break;
    case Alias::Switcher:
      if (findSwitcher) opened.stream = findSwitcher(alias.streamName);
      break;
    default:
      break;
  }
  return opened;
}

// Built at the first call and shared from then on. The reference is mutable, so replacing an entry
// changes what later requests on every connection use.
RtspStreamServices& rtspStreamServices() {
  static RtspStreamServices services = defaultServices();
  return services;
}

RtspServerConnection::RtspServerConnection(std::string address)
    : ServerConnectionBase(CommunicatorKind::RtspServerConnection, std::move(address)) {
  outputAttached = false;
  statistics.last_restart_time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

RtspServerConnection::~RtspServerConnection() = default;

void RtspServerConnection::holdReference(const std::shared_ptr<CommunicatorBase>& reference) {
  heldReferences.push_back(reference);
}

std::string RtspServerConnection::httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[64];
  // The returned length builds the string because strftime leaves the buffer's contents
  // unspecified when the text does not fit; it returns 0 then, and the result is an empty string.
  const size_t n = std::strftime(buffer, sizeof buffer, "%d %b %Y %T GMT", &utc);
  return std::string(buffer, n);
}

void RtspServerConnection::eraseFromServerConnections() {
  // The pointer is compared as well as the id, so an entry that holds a different object is left
  // alone. Erasing may release the last owner of this connection: the callers, resolvePath and
  // close, hold a shared self across the call for that reason.
  auto it = serverConnections.find(getId().id);
  if (it != serverConnections.end() && it->second.get() == this) serverConnections.erase(it);
}

// ---------------------------------------------------------------------------
// Input

void RtspServerConnection::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  // Once the end is on its way out nothing more is answered.
  if (finishing || closed) return;
  // A close below may release the last owner.
  auto self = sharedSelf<RtspServerConnection>();
  inputBuffer.append(message.payload);
  // One payload may hold several requests and frames, or a fraction of one. Both flags are tested
  // again on each round because handling a request can end the connection, and the bytes behind it
  // must then stay unread.
  while (!inputBuffer.empty() && !finishing && !closed) {
    // 0 means the kind of the next item is still open, 1 a text request, 2 an interleaved frame.
    // The mode outlives the call, so an item that arrives in pieces is classified once, by its
    // first byte.
    if (inputMode == 0) inputMode = inputBuffer[0] == '$' ? 2 : 1;
    if (inputMode == 1) {
      RtspMessage request;
      if (!request.parse(inputBuffer)) {
        // An incomplete request stays in the buffer and is parsed again from its start when more
        // bytes arrive. The size test ends a peer that keeps sending without ever completing one.
        if (inputBuffer.size() > kMaxPendingRequestBytes) {
          TV_LOG_ERROR(prefix() + " - invalid input data: message - " +
                       printablePreview(inputBuffer, kLogPreviewBytes));
          finish(prefix() + " - close connection");
        }
        return;
      }
      inputMode = 0;
      handleRequest(request);
    } else if (!consumeFrame()) {
      return;
    }
  }
}

// One interleaved frame off the front of the input; false when the loop must stop.
bool RtspServerConnection::consumeFrame() {
  InterleavedMessageContainer container;
  container.attributes.binary = true;
  container.message = std::make_shared<InterleavedMessage>();
  InterleavedMessage& frame = *container.message;
  // The stream's channel numbers tell the parser which frames are video and which are audio.
  // Without a session the defaults match those that setup() gives a client that names no channels:
  // 0 for video and 2 for audio.
  const uint8_t videoChannel = sessionInfo ? sessionInfo->getVideoChannel() : 0;
  const uint8_t audioChannel = sessionInfo ? sessionInfo->getAudioChannel() : 2;
  uint64_t position = 0;
  const int result = frame.parse(position, reinterpret_cast<const uint8_t*>(inputBuffer.data()),
                                 inputBuffer.size(), videoChannel, audioChannel, pushTimestamps[0],
                                 pushTimestamps[1]);
  // Nothing has been erased and inputMode is still 2, so the next payload resumes with this same
  // frame.
  if (result == InterleavedMessage::ParseNeedMore) return false;
  if (result != InterleavedMessage::ParseOk) {
    TV_LOG_ERROR(prefix() + " - invalid input data: " +
                 printablePreview(inputBuffer, kLogPreviewBytes));
    finish(prefix() + " - close connection");
    return false;
  }

  const uint32_t mediaType = frame.getMediaType();
  const bool classified = mediaType == InterleavedMessage::MediaVideo ||
                          mediaType == InterleavedMessage::MediaAudio;
  // The last timestamp of each track goes back into parse() with the next frame. The classified
  // test comes first because the channel index is used as an array index, and it is relied on for
  // video and audio frames alone.
  if (frame.setsFrameTimestamp() && classified) pushTimestamps[frame.getChannelIndex()] = frame.getTimestamp();

  // Only a pushing client's frames are media of the stream; a player's own
  // receiver reports are not passed anywhere (they would be echoed to it).
  Sdp* sdp = sessionInfo ? sessionInfo->getSdp() : nullptr;
  // RTCP passes without a payload type check; an RTP packet must carry the type that the announced
  // description gives for its track, compared as text, so 96 must equal "96". A frame that fails
  // any of these tests is still erased below, but it is neither forwarded nor counted.
  if (pushMode && sdp && classified && sdp->hasChannel(static_cast<int>(mediaType)) &&
      (frame.isRtcp() ||
       std::to_string(frame.getPayloadType()) == sdp->getPayloadType(static_cast<int>(mediaType)))) {
    try {
      container.attributes.time = static_cast<uint64_t>(pushedMessageTime(container));
      sendMessageToSinks(container);
    } catch (const RuntimeError& error) {
      // The frame is left in the buffer here, which does no harm: finish() sets finishing, and
      // onSinkData then reads no further input.
      finish(prefix() + " - close connection: " + error.what());
      return false;
    }
    if (frame.isRtp()) {
      if (frame.isKeyframe()) ++statistics.keyframe_count;
      if (frame.isVideoRtp()) ++statistics.video_frame_count;
      if (frame.isAudioRtp()) ++statistics.audio_frame_count;
    } else if (frame.isRtcp()) {
      if (frame.isVideoRtcp()) ++statistics.video_rtcp_count;
      if (frame.isAudioRtcp()) ++statistics.audio_rtcp_count;
    }
  }
  inputBuffer.erase(0, static_cast<size_t>(position));
  inputMode = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Requests

void RtspServerConnection::handleRequest(const RtspMessage& request) {
  // The accepted order is OPTIONS, then DESCRIBE or ANNOUNCE, then one SETUP per track, then PLAY
  // or RECORD. state starts as UNKNOWN and is set before the handler runs, because resolvePath
  // reads it to recognise an ANNOUNCE. A request out of order, such as DESCRIBE first or a second
  // OPTIONS, ends the connection without an RTSP reply. TEARDOWN and GET_PARAMETER are answered in
  // any state.
  const std::string cseq = request.getHeader("cseq");
  const int method = request.getMethod();
  auto refuse = [&] {
    finish(prefix() + " - invalid rtsp handshake: received " + RtspMessage::methodName(method) +
           " in state " + RtspMessage::methodName(state));
  };
  switch (method) {
    case RtspMessage::OPTIONS:
      if (state != RtspMessage::UNKNOWN) return refuse();
      state = RtspMessage::OPTIONS;
      sendReply(buildResponse(RtspMessage::OPTIONS, cseq, 0));
      return;
    case RtspMessage::DESCRIBE:
      if (state != RtspMessage::OPTIONS) return refuse();
      state = RtspMessage::DESCRIBE;
      resolvePath(request, cseq);
      return;
    case RtspMessage::ANNOUNCE:
      if (state != RtspMessage::OPTIONS) return refuse();
      state = RtspMessage::ANNOUNCE;
      pushMode = true;
      // Pushed media must not go back to the pushing client over its transport.
      if (!sinkTable().entries.empty()) sinkTable().entries.begin()->second.messagesEnabled = false;
      resolvePath(request, cseq);
      return;
    case RtspMessage::SETUP:
      if (state != RtspMessage::DESCRIBE && state != RtspMessage::ANNOUNCE &&
          state != RtspMessage::SETUP)
        return refuse();
      if (request.getHeader("transport").find("TCP") == std::string::npos) {
        // Players try UDP first and fall back to interleaved TCP on 461 over
        // the same connection: refuse the request alone, the state stays.
        TV_LOG_WARN(prefix() + " - bad request: unsupported transport protocol (only TCP is allowed)");
        sendReply(statusReply("RTSP/1.0 461 Unsupported Transport", cseq));
        return;
      }
      state = RtspMessage::SETUP;
      setup(request, cseq);
      return;
    case RtspMessage::PLAY:
      if (state != RtspMessage::SETUP) return refuse();
      state = RtspMessage::PLAY;
      play(request, cseq);
      return;
    case RtspMessage::RECORD:
      if (state != RtspMessage::SETUP) return refuse();
      if (!pushMode) {
        // Only a client that pushes through a push alias may record.
        TV_LOG_WARN(prefix() + " - bad request: RECORD on a stream that is not pushed");
        sendError("RTSP/1.0 405 Method Not Allowed", cseq);
        return;
      }
      state = RtspMessage::RECORD;
      // openPush made the live stream a listener of this connection, so the stream is notified
      // before the client gets the reply that lets it start sending.
      notifyListeners(EventCode::StreamReady, "");
      sendReply(buildResponse(RtspMessage::RECORD, cseq, 0));
      return;
    case RtspMessage::TEARDOWN:
      // The reply must go out before finish(), which sends the end-of-stream marker through the
      // same sinks; behind that marker it would come too late.
      sendReply(buildResponse(RtspMessage::TEARDOWN, cseq, 0));
      finish(prefix() + " - TEARDOWN received");
      return;
    case RtspMessage::GET_PARAMETER:
      sendReply(buildResponse(RtspMessage::GET_PARAMETER, cseq, 0));
      return;
    default:
      return;  // SET_PARAMETER and unknown methods: no reply
  }
}

void RtspServerConnection::resolvePath(const RtspMessage& request, const std::string& cseq) {
  auto self = sharedSelf<RtspServerConnection>();
  requestUrl = request.getUri();
  const size_t slash = requestUrl.rfind('/');
  // The alias name is what follows the last slash, decoded: a URL ending in "/live/cam%201" gives
  // "cam 1". A URL without a slash, or ending in one, gives an empty name. The undecoded URL stays
  // in requestUrl for Content-Base and for the track URLs of RTP-Info.
  const std::string name =
      slash == std::string::npos ? std::string() : percentDecode(requestUrl.substr(slash + 1));
  const std::string quotedName = "\"" + printablePreview(name, kLogPreviewBytes) + "\"";

  const std::shared_ptr<AliasFactory>& factory = getServerContext().aliasFactory;
  // An ANNOUNCE would replace the description that every viewer of the stream
  // shares: only a push alias takes one. Checked before the alias is taken, so
  // a refused client does not use up somebody else's alias.
  if (factory && state == RtspMessage::ANNOUNCE) {
    auto found = factory->getAliases().find(name);
    if (found != factory->getAliases().end() && found->second->type != Alias::RecordingPush) {
      TV_LOG_WARN(prefix() + " - bad request: alias " + quotedName + " does not take a pushed stream");
      sendError("RTSP/1.0 405 Method Not Allowed", cseq);
      return;
    }
  }

  std::shared_ptr<Alias> taken = factory ? factory->takeAlias(name) : nullptr;
  if (!taken) {
    TV_LOG_WARN(prefix() + " - bad request: alias " + quotedName + " not found");
    sendError("RTSP/1.0 404 Alias Not Found", cseq);
    return;
  }
  setAlias(taken);

  RtspStreamServices& services = rtspStreamServices();
  std::shared_ptr<Connection> stream;
  std::unique_ptr<Sdp> pushedSdp;
  // Cleared first, so that an error return further down leaves no link to an earlier stream.
  connection.reset();
  if (taken->type == Alias::RecordingPush) {
    pushMode = true;
    // Every precondition before the registry is touched: a refused push
    // must not replace a live stream of that name.
    if (taken->mipLevels.empty()) {
      TV_LOG_WARN(prefix() + " - invalid alias found. Mip levels have to be specified!");
      sendError("RTSP/1.0 400 Invalid alias found", cseq);
      return;
    }
    pushedSdp = std::make_unique<Sdp>(request.getBody());
    pushedSdp->filterTracks(trackTypeFromName("av"));
    // Each control is cut to its last path segment: "/live/cam/trackID=1" becomes "trackID=1", and
    // one without a slash stays as it is. setup() looks for the control inside the SETUP URL, and
    // the short form is found there whatever base the client puts in front of it.
    for (int channel : {TrackVideo, TrackAudio}) {
      const std::string control = pushedSdp->getControl(channel);
      const size_t last = control.rfind('/');
      if (last != std::string::npos) pushedSdp->setControl(channel, control.substr(last + 1));
    }
    // The unsigned cast turns a negative mode into a huge number, so the single comparison lets
    // just 0 and 1 through.
    if (static_cast<uint32_t>(pushedSdp->getPacketizationMode()) > 1) {
      TV_LOG_WARN(prefix() + " - unsupported packetization mode");
      sendError("RTSP/1.0 400 Unsupported packetization mode", cseq);
      return;
    }
    if (services.openPush) stream = services.openPush(self, *taken, requestUrl);
    if (stream) {
      // The stream now holds this connection as its source, so the registry entry can go. Attached
      // also changes how close() works: it reports StreamEnded to the stream instead of quietly
      // dropping the connection.
      attachState = Attached;
      eraseFromServerConnections();
      if (services.addRecorder) services.addRecorder(*taken);  // its reply is not examined
    }
  } else {
    const RtspStreamServices::Opened opened = services.openStream(*taken);
    if (opened.createFailed) {
      TV_LOG_WARN(prefix() + " - cannot create stream: " + opened.message);
      sendError("RTSP/1.0 400 Cannot create stream", cseq);
      return;
    }
    stream = opened.stream;
  }

  if (!stream) {
    TV_LOG_WARN(prefix() + " - bad request: stream not found");
    sendError("RTSP/1.0 404 Stream Not Found", cseq);
    return;
  }
  // connection is a weak reference: this client does not keep the stream alive, and pace() has to
  // lock it before use.
  connection = stream;
  sessionInfo = stream->getSessionInfo();

  if (pushMode) {
    if (!pushedSdp) pushedSdp = std::make_unique<Sdp>(request.getBody());
    if (sessionInfo) sessionInfo->setSdp(std::move(pushedSdp));
    sendReply(buildResponse(RtspMessage::ANNOUNCE, cseq, 0));
    return;
  }

  attachState = Attached;
  // Listening comes first, since NewClient is delivered to listeners and the stream would
  // otherwise miss it. Only after that is the registry entry erased. If the stream has no
  // description ready, the DESCRIBE with its CSeq waits in pendingReplies until streamChanged()
  // answers it.
  addListener(stream);
  notifyListeners(EventCode::NewClient, "", std::make_shared<EventMetadataCommunicator>(self));
  eraseFromServerConnections();
  if (stream->isReady()) {
    sendReply(buildResponse(RtspMessage::DESCRIBE, cseq, 0));
  } else {
    pendingReplies.push_back({RtspMessage::DESCRIBE, cseq});
  }
}

void RtspServerConnection::setup(const RtspMessage& request, const std::string& cseq) {
  const std::string transport = request.getHeader("transport");
  Sdp* sdp = sessionInfo ? sessionInfo->getSdp() : nullptr;
  if (!sdp) {
    // SETUP before the stream is described (DESCRIBE still unanswered or failed).
    TV_LOG_WARN(prefix() + " - bad request: SETUP before the stream description is known");
    sendError("RTSP/1.0 455 Method Not Valid in This State", cseq);
    return;
  }
  // From "RTP/AVP/TCP;unicast;interleaved=4-5" this takes "4-5", of which leadingInt uses the 4.
  // An empty result means the client named no channels, and the defaults below apply.
  const std::string interleaved = getHeaderValue(transport, "interleaved=", ";, \r", true);
  // A frame's channel is one byte and RTCP takes the channel after RTP's.
  if (!interleaved.empty() && (leadingInt(interleaved) < 0 || leadingInt(interleaved) > 254)) {
    TV_LOG_WARN(prefix() + " - bad request: interleaved channel out of range: " + interleaved);
    sendError("RTSP/1.0 461 Unsupported Transport", cseq);
    return;
  }
  const std::string url = request.getUri();
  const std::string videoControl = sdp->getControl(TrackVideo);
  const std::string audioControl = sdp->getControl(TrackAudio);
  int track = 0;
  // The track is found by searching for its control in the request URL, video first, so a URL that
  // contains both controls counts as video. Setting clientChannel away from -1 is what marks the
  // track as wanted: onMessage waits for a frame of each such track, and pace() discards media of
  // the others.
  if (!videoControl.empty() && url.find(videoControl) != std::string::npos) {
    tracks[0].clientChannel = interleaved.empty() ? 0 : leadingInt(interleaved);
    track = TrackVideo;
  } else if (!audioControl.empty() && url.find(audioControl) != std::string::npos) {
    tracks[1].clientChannel = interleaved.empty() ? 2 : leadingInt(interleaved);
    track = TrackAudio;
  } else {
    finish(prefix() + " - invalid rtsp handshake: invalid setup message");
    return;
  }
  // An id that is already there is kept, so the SETUP of the second track is answered with the
  // same Session value as the first.
  if (sessionInfo->getSessionId().empty()) sessionInfo->setSessionId(randomAlphanumeric(10));
  if (pushMode) {
    // consumeFrame reads these numbers to tell the pusher's video from its audio. A track not yet
    // set up is still -1, which the mask turns into 255. For a player the session info is left
    // alone, because it describes the stream's own channels; pace() renumbers each packet for that
    // client instead.
    sessionInfo->setVideoChannel(static_cast<uint8_t>(tracks[0].clientChannel & 0xFF));
    sessionInfo->setAudioChannel(static_cast<uint8_t>(tracks[1].clientChannel & 0xFF));
  }
  sendReply(buildResponse(RtspMessage::SETUP, cseq, track));
}

void RtspServerConnection::play(const RtspMessage& request, const std::string& cseq) {
  const NptRange range = request.getRange();
  rangeStart = range.start;
  rangeEnd = range.end;
  if (rangeStart != 0 || rangeEnd != 0) {
    TV_LOG_DEBUG(prefix() + " - received range request: " + formatNptRange(range));
    if (alias && alias->realtime) {
      TV_LOG_WARN(prefix() + " - RTSP range is not supported for realtime mode");
      rangeStart = 0;
      rangeEnd = 0;
    }
  }
  // No reply is sent here. It has to name the first packets the client will get, so the CSeq is
  // stored until sendHeldMedia() builds the reply. It is stored before the notification because
  // media may start to arrive as a result of it.
  pendingPlay = {RtspMessage::PLAY, cseq};
  notifyListeners(EventCode::ClientPlay, "");
}

// ---------------------------------------------------------------------------
// Replies

DataMessage RtspServerConnection::buildResponse(int method, const std::string& cseq, int track) {
  const std::string cseqLine = "CSeq: " + cseq + kCrLf;
  const std::string dateLine = "Date: " + httpDate() + kCrLf;
  const std::string sessionLine =
      sessionInfo ? "Session: " + sessionInfo->getSessionId() + "; timeout=60\r\n" : std::string();
  const bool needsSession = method == RtspMessage::DESCRIBE || method == RtspMessage::SETUP ||
                            method == RtspMessage::PLAY || method == RtspMessage::RECORD;
  // An empty message means there is nothing to answer with; sendReply() drops it, so the client
  // gets no reply at all.
  if (needsSession && !sessionInfo) return DataMessage();

  std::string text = "RTSP/1.0 200 OK\r\n" + cseqLine;
  switch (method) {
    case RtspMessage::OPTIONS:
      text += "Public: OPTIONS, DESCRIBE, GET_PARAMETER, PLAY, ANNOUNCE, RECORD, SETUP, "
              "SET_PARAMETER, TEARDOWN\r\n";
      text += kServerLine + dateLine + kCrLf;
      break;
    case RtspMessage::DESCRIBE: {
      Sdp* sdp = sessionInfo->getSdp();
      const std::string body = sdp ? sdp->getText() : std::string();
      text += "Content-Type: application/sdp\r\nContent-Base: " + requestUrl + kCrLf;
      text += kServerLine + dateLine;
      text += "Content-Length: " + std::to_string(body.size()) + kCrLf + kCrLf + body;
      break;
    }
    case RtspMessage::ANNOUNCE:
      text += kServerLine + dateLine + kCrLf;
      break;
    case RtspMessage::SETUP: {
      const int index = track == TrackAudio ? 1 : 0;
      const int32_t channel = tracks[index].clientChannel;
      const std::string& ssrc =
          index == 1 ? sessionInfo->getAudioSsrc() : sessionInfo->getVideoSsrc();
      // RTCP takes the channel after RTP's, so client channel 4 is written as "interleaved=4-5".
      text += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
              std::to_string(channel + 1) + ";ssrc=" + ssrc + ";mode=\"PLAY\"\r\n";
      text += kServerLine + sessionLine + dateLine + kCrLf;
      break;
    }
    case RtspMessage::PLAY: {
      const RtpInfo info = collectRtpInfo();
      Sdp* sdp = sessionInfo->getSdp();
      std::string entries;
      bool haveStart = false;
      uint64_t start = 0;
      for (int index = 0; index < 2; ++index) {
        if (tracks[index].clientChannel == -1) continue;
        // A track with no held packet has nothing to name.
        if (info.sequenceNumber[index].empty()) continue;
        if (!entries.empty()) entries += ", ";
        // getControl() counts tracks from 1 while the arrays count from 0, hence index + 1.
        entries += "url=" + trackUrl(sdp ? sdp->getControl(index + 1) : std::string()) +
                   ";seq=" + info.sequenceNumber[index] + ";rtptime=" + info.rtpTimestamp[index];
        const uint64_t media = tracks[index].mediaTime;
        // mediaTime belongs to the newest packet of the track, and the offset is how far the first
        // held packet lies behind it. With mediaTime 12000000 and offset 1500000 the track starts
        // at 10500000, which is 10.5 s. The smaller of the two tracks' positions becomes the start
        // of the reply's range.
        const uint64_t position = media > info.offset[index] ? media - info.offset[index] : 0;
        if (!haveStart || position < start) start = position;
        haveStart = true;
      }
      std::string range;
      if (rangeStart == 0 && rangeEnd == 0) {
        range = alias && alias->type == Alias::Recording ? "0.000-" : "now-";
      } else {
        // The start is the position the held media really begins at, which can differ from the one
        // asked for: a request for 10.500 whose first held packet lies at 10.000 is answered with
        // "10.000-". The end is repeated from the request.
        range = formatNptRange({start, rangeEnd});
      }
      text += "RTP-Info: " + entries + kCrLf + "Range: npt=" + range + kCrLf;
      text += kServerLine + sessionLine + dateLine + kCrLf;
      break;
    }
    case RtspMessage::RECORD:
      text += kServerLine + sessionLine + dateLine + kCrLf;
      break;
    case RtspMessage::TEARDOWN:
    case RtspMessage::GET_PARAMETER:
      text += dateLine + kCrLf;
      break;
    default:
      return DataMessage();
  }
  return DataMessage(std::move(text));
}

void RtspServerConnection::sendReply(const DataMessage& reply) {
  if (reply.empty()) return;
  sendDataToSinks(reply);
}

DataMessage RtspServerConnection::statusReply(const std::string& statusLine, const std::string& cseq) {
  return DataMessage(statusLine + kCrLf + "CSeq: " + cseq + kCrLf + "Date: " + httpDate() + kCrLf + kCrLf);
}

// For refusals that also end the conversation. A refusal that should leave the connection usable,
// like the 461 for UDP, sends statusReply() directly instead.
void RtspServerConnection::sendError(const std::string& statusLine, const std::string& cseq) {
  sendReply(statusReply(statusLine, cseq));
  finish(prefix() + " - close connection");
}

// ---------------------------------------------------------------------------
// End of the connection

void RtspServerConnection::finish(const std::string& reason) {
  // The first reason wins; later calls return here. finishReason is kept because the closing event
  // comes from the transport with a text of its own, and onEvent prefers the stored one. With no
  // sink attached nobody would report that end, so close() is called directly.
  if (finishing || closed) return;
  finishing = true;
  finishReason = reason;
  ended = true;  // no further media
  dropPaceQueue();
  keyframeBuffer.reset();
  if (getSinkCount() == 0) {
    close(reason);
    return;
  }
  // The transport writes what is queued (the last reply included), half-closes
  // and reports its end, which closes this connection.
  DataMessage end;
  end.attributes.endOfStream = true;
  sendDataToSinks(end);
}

void RtspServerConnection::close(const std::string& reason) {
  if (closed) return;
  // Set before anything is notified, so a listener that calls back into close() or finish()
  // returns at once. self keeps the object alive while its owners let go of it.
  closed = true;
  finishing = true;
  ended = true;
  auto self = sharedSelf<RtspServerConnection>();
  dropPaceQueue();
  keyframeBuffer.reset();
  // No stream listens to a detached connection, so it has to leave the registry by itself.
  if (attachState == Detached) {
    TV_LOG_DEBUG(reason);
    eraseFromServerConnections();
    return;
  }
  // The stream connection drops (and so releases) this client.
  if (!notifyClosedOrLog(reason, pushMode ? EventCode::StreamEnded : EventCode::ConnectionClosed))
    eraseFromServerConnections();
}

void RtspServerConnection::onEvent(const CommunicatorId& source, uint32_t event,
                                   const std::string& text,
                                   const std::shared_ptr<EventMetadata>& data) {
  auto self = sharedSelf<RtspServerConnection>();
  switch (event) {
    case EventCode::ConnectionClosed:
      close(finishing && !finishReason.empty() ? finishReason : text);
      return;
    case EventCode::OutputDrained:
      // Before playback nothing is queued for pacing, so the event ends here. While playing, the
      // queued video goes out first, and then the stream is told that there is room again.
      if (attachState != Playing) return;
      sendPaceQueue();
      notifyListeners(EventCode::OutputDrained, text, data);
      return;
    case EventCode::Warning: {
      // The transport's output is full (503): what it dropped broke the
      // current picture, so the client resumes at the next key frame.
      auto error = std::dynamic_pointer_cast<MetadataError>(data);
      // A tunnel's GET half passes its socket's warning on under its own id.
      if (error && error->status == 503 &&
          (source.kind == CommunicatorKind::TcpServerConnection ||
           source.kind == CommunicatorKind::HttpServerConnection)) {
        TV_LOG_DEBUG(prefix() + " - output full: video resumes at the next key frame");
        pacer.skipToKeyframe();
        return;
      }
      notifyListeners(event, text, data);
      return;
    }
    default:
      notifyListeners(event, text, data);
      return;
  }
}

// ---------------------------------------------------------------------------
// Media

uint32_t RtspServerConnection::clockRate(int track) {
  // Index 0 is video and 1 is audio. The result is 0 when no description is known, so a caller
  // must test it before dividing by it.
  Sdp* sdp = sessionInfo ? sessionInfo->getSdp() : nullptr;
  return sdp ? sdp->getSampleInfo(track == 1 ? TrackAudio : TrackVideo).first : 0;
}

// Media position of an RTP packet in microseconds: 135000 ticks at a clock of 90000 give 1500000.
// The result is 0 for anything that is not video or audio RTP and for an unknown clock, and
// onMessage reads 0 as "no position". The call also updates the track's tick counter, which
// collectRtpInfo reads later, so it should run once per message.
uint64_t RtspServerConnection::trackMediaTime(const InterleavedMessageContainer& container) {
  const InterleavedMessage* message = container.message.get();
  if (!message || !message->isRtp()) return 0;
  const uint32_t type = message->getMediaType();
  if (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) return 0;
  const int index = message->getChannelIndex();
  TrackState& track = tracks[index];
  const uint32_t rate = clockRate(index);
  // Video may come in decode order: up to a second behind the latest picture.
  const uint64_t ticks = track.ticks.count(message->getTimestamp(), index == 0 ? rate : 0);
  return rate == 0 ? 0 : ticks * 1000000 / rate;
}

void RtspServerConnection::onMessage(const InterleavedMessageContainer& container,
                                     const std::shared_ptr<UserData>& userData) {
  if (closed || ended) return;
  const bool endOfStream = container.attributes.endOfStream;
  const uint64_t media = trackMediaTime(container);
  if (media != 0) {
    tracks[container.message->getChannelIndex()].mediaTime = media;
    // The packet past the requested end is dropped and an end-of-stream container takes its place.
    // That one has no message, so its media time is 0 and the nested call cannot come back to this
    // branch.
    if (!endOfStream && rangeEnd != 0 && rangeEnd < media) {
      InterleavedMessageContainer end;
      end.attributes.endOfStream = true;
      end.attributes.binary = true;
      onMessage(end, userData);
      return;
    }
  }
  // While playing, messages go straight on. A container with neither a message nor the end mark
  // goes the same way and is discarded by pace(), so it is never held.
  if (attachState == Playing || (!endOfStream && !container.message)) {
    pace(container);
    return;
  }
  if (!keyframeBuffer) keyframeBuffer = std::make_shared<KeyframeBuffer>(tracks[0].clientChannel != -1);
  // Held beyond this call: a copy that owns its bytes.
  if (container.message) keyframeBuffer->add(std::make_shared<InterleavedMessageContainer>(container));
  const uint32_t video = keyframeBuffer->getFrameCount(0);
  const uint32_t audio = keyframeBuffer->getFrameCount(1);
  // Holding continues until the media reaches the requested start: with rangeStart 10500000 a
  // packet at 10400000 is just stored, and one at 10520000 may start playback. The next test also
  // wants a held frame for each track that was set up. The end of the stream lifts the position
  // test but not that one.
  if (rangeStart <= media || endOfStream) {
    if ((video > 0 || tracks[0].clientChannel == -1) && (audio > 0 || tracks[1].clientChannel == -1))
      sendHeldMedia();
    if (endOfStream) pace(container);
    // The frame counts were taken before the held media was sent, so they must not reach the limit
    // test below once playback has begun.
    if (attachState == Playing || endOfStream) return;
  }
  if (video > kMaxHeldFrames || audio > kMaxHeldFrames) {
    TV_LOG_ERROR(prefix() +
                 " - possible memory leak in message buffer: there is not enough number of "
                 "streams for client");
    finish(prefix() + " - close connection");
  }
}

RtspServerConnection::RtpInfo RtspServerConnection::collectRtpInfo() {
  RtpInfo info;
  uint32_t first[2] = {0, 0};
  if (!keyframeBuffer) return info;
  for (const auto& held : keyframeBuffer->getMessages()) {
    const InterleavedMessage* message = held ? held->message.get() : nullptr;
    if (!message || !message->isRtp()) continue;
    const uint32_t type = message->getMediaType();
    if (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) continue;
    const int index = message->getChannelIndex();
    // Only the first held packet of each track counts; a filled sequence number shows that it has
    // been found.
    if (tracks[index].clientChannel == -1 || !info.sequenceNumber[index].empty()) continue;
    const uint32_t rate = clockRate(index);
    // Unsigned subtraction stays right across a timestamp wrap: latest 1000 minus 4294966296 gives
    // 2000 ticks.
    const uint32_t ticks = tracks[index].ticks.latest() - message->getTimestamp();
    info.offset[index] = rate == 0 ? 0 : static_cast<uint64_t>(ticks) * 1000000 / rate;
    info.sequenceNumber[index] = unsignedText(message->getSequenceNumber());
    info.rtpTimestamp[index] = unsignedText(message->getTimestamp());
    first[index] = message->getTimestamp();
  }
  // The first held video and audio packets were not taken at one instant.
  // Players line the tracks up by these times until the source's first
  // sender reports reach them, then re-align by the reports: a video that
  // steps back then repeats timestamps. So the audio entry names the audio
  // time of the key frame's instant, from the instant at which the source's
  // own PLAY reply tied both clocks together.
  const uint32_t videoRate = clockRate(0);
  const uint32_t audioRate = clockRate(1);
  if (!info.sequenceNumber[0].empty() && !info.sequenceNumber[1].empty() && sessionInfo &&
      sessionInfo->hasPlayRtpTime(0) && sessionInfo->hasPlayRtpTime(1) && videoRate != 0 && audioRate != 0) {
    const int32_t videoTicks = static_cast<int32_t>(first[0] - sessionInfo->getPlayRtpTime(0));
    // For a key frame 180000 ticks past the PLAY reply's video time at 90000 Hz, audio at 48000 Hz
    // gets 96000 ticks. The product, 8640000000, needs the 64-bit type. videoTicks is signed
    // because the key frame may lie before that instant; the cast back to 32 bits then makes the
    // addition step backwards modulo 2^32.
    const int64_t audioTicks = static_cast<int64_t>(videoTicks) * audioRate / videoRate;
    info.rtpTimestamp[1] =
        unsignedText(sessionInfo->getPlayRtpTime(1) + static_cast<uint32_t>(audioTicks));
  }
  return info;
}

std::string RtspServerConnection::trackUrl(const std::string& control) const {
  // Players find a track's entry by the URL they set it up with: the
  // presentation URL with the control below it, unless the control is a URL.
  if (control.find("://") != std::string::npos) return control;
  // An empty control or "*" stands for the whole presentation, so nothing is appended. Otherwise
  // exactly one slash joins the two parts, whether or not the request URL already ends in one.
  if (control.empty() || control == "*") return requestUrl;
  return requestUrl + (!requestUrl.empty() && requestUrl.back() == '/' ? "" : "/") + control;
}

void RtspServerConnection::sendHeldMedia() {
  // The order matters. Playing is set first, so media that arrives during these steps is paced and
  // not held again. The reply is built while keyframeBuffer still exists, since collectRtpInfo
  // reads it, and it goes out ahead of any media. Sender reports are rebased before the list is
  // taken. The list is a copy, so the containers outlive the reset of the buffer.
  attachState = Playing;
  sendReply(buildResponse(RtspMessage::PLAY, pendingPlay.cseq, 0));
  keyframeBuffer->rebaseSenderReports(sessionInfo ? sessionInfo->getVideoChannel() : 0,
                                      sessionInfo ? sessionInfo->getAudioChannel() : 2,
                                      clockRate(0), clockRate(1));
  const auto held = keyframeBuffer->getMessages();
  keyframeBuffer.reset();
  for (const auto& container : held) pace(*container);
}

void RtspServerConnection::pace(const InterleavedMessageContainer& container) {
  if (!sessionInfo || ended) return;
  // The end overtakes video still held by the pacer: it is sent at once and the queue is thrown
  // away.
  if (container.attributes.endOfStream) {
    sendMessageToSinks(container);
    ended = true;
    dropPaceQueue();
    return;
  }
  const InterleavedMessage* message = container.message.get();
  if (!message || !(message->isRtp() || message->isRtcp())) return;
  const uint32_t type = message->getMediaType();
  if (type != InterleavedMessage::MediaVideo && type != InterleavedMessage::MediaAudio) return;
  const TrackState& track = tracks[message->getChannelIndex()];
  if (track.clientChannel == -1) return;
  // With client channel 4, RTP goes out on 4 and RTCP on 5. setup() refuses channels above 254, so
  // the addition cannot wrap.
  const uint8_t channel =
      static_cast<uint8_t>((track.clientChannel & 0xFF) + (message->isRtcp() ? 1 : 0));

  // The stream's container is shared by every client: it is copied only when
  // its channel must change or when it is held back.
  auto sendNow = [&] {
    if (message->getChannel() == channel) {
      sendMessageToSinks(container);
      return;
    }
    InterleavedMessageContainer copy(container);
    copy.message->setChannel(channel);
    sendMessageToSinks(copy);
  };

  // Audio and RTCP bypass the pacer; only video RTP can be held back or dropped.
  if (!message->isVideoRtp()) {
    sendNow();
    return;
  }
  auto stream = connection.lock();
  if (!stream) return;
  switch (pacer.admit(*message, stream->getKind() == Connection::Live, clockRate(0), stream->getStreamName())) {
    case VideoPacer::Send:
    case VideoPacer::Stalled:  // no stall limit here: a slow client only loses video
      sendNow();
      return;
    case VideoPacer::Held: {
      auto copy = std::make_shared<InterleavedMessageContainer>(container);
      // The channel is set now because sendPaceQueue() later sends the container as it is.
      copy->message->setChannel(channel);
      pacer.hold(std::move(copy));
      return;
    }
    case VideoPacer::Dropped:
      return;
  }
}

void RtspServerConnection::dropPaceQueue() { pacer.drop(); }

void RtspServerConnection::sendPaceQueue() {
  for (const auto& container : pacer.release()) {
    // Tested for each container, because sending one can end the connection halfway through the
    // queue.
    if (ended) break;
    sendMessageToSinks(*container);
  }
}

void RtspServerConnection::streamChanged() {
  if (finishing) return;
  std::vector<PendingReply> replies;
  // The list is emptied before anything is sent, so each request is answered once, and one queued
  // during the sending waits for the next change.
  replies.swap(pendingReplies);
  for (const PendingReply& reply : replies) sendReply(buildResponse(reply.method, reply.cseq, 0));
}

int64_t RtspServerConnection::pushedMessageTime(const InterleavedMessageContainer& container) {
  // Created with the first pushed frame, not in the constructor, because the clock rates come from
  // the announced description. They are fixed from then on for this connection.
  if (!timestampsProcessor)
    timestampsProcessor = std::make_shared<TimestampsProcessor>(true, clockRate(0), clockRate(1));
  return timestampsProcessor->process(container.message);
}
