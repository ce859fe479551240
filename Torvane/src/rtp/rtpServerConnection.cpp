/*
 * Serves one client that asks for a stream by JSON text and gets it back as binary frames: byte
 * 0x02, a type byte, then the payload. The connection moves from Unbound to Bound when an
 * ALIAS_NAME message finds a stream, and to Streaming at the first key frame or end-of-stream
 * marker. Raw RTP output then runs through the pacer, which sends, holds or drops each video
 * packet, while both MP4 formats run through a muxer whose callback sends the bytes. Drain events
 * from the socket release held video and start the wait for the client's PONG. Each failure path
 * ends in close(), which acts once.
 */
#include "rtp/rtpServerConnection.h"

#include <chrono>

#include "aliases/alias.h"
#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/metadataError.h"
#include "communication/userData.h"
#include "muxers/mp4Muxer.h"
#include "rtsp/rtspServerConnection.h"  // rtspStreamServices
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "utils/boundedJson.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

// Client text in log lines: bounded and printable.
constexpr uint64_t kLogPreviewBytes = 256;

// The client's PONG is not answered when it arrives; the next tick of onKeepAliveTimer() sends
// this text.
const char kPongText[] = "{\"type\": \"PONG\"}";

// Wall-clock time, far from 0 in practice, so noPongSince can use 0 for "not waiting".
int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A text of the source's SDP as the inside of a JSON string. Base64 (what a
// well-formed parameter set is) stays as it stands, '/' included; a quote, a
// backslash or any byte outside printable ASCII is escaped, so that no source
// can break or extend the document a client parses.
std::string jsonStringText(const std::string& text) {
  return StringUtils::EscapeJson(text, {.slash = false, .bytesAsCodePoints = true});
}

// Appends the lowest `bytes` bytes of the value, most significant first, and drops higher bits:
// 0x1234 with 4 bytes gives 00 00 12 34.
void putBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// One set of limits shared by all connections, handed out by mutable reference. A changed stall
// limit counts from the next video packet and a changed PONG timeout from the next tick, but
// keepAlive is read only when addSink() makes a timer.
RtpServerConnection::Times& RtpServerConnection::times() {
  static Times t;
  return t;
}

RtpServerConnection::RtpServerConnection(std::string peer)
    : ServerConnectionBase(CommunicatorKind::RtpServerConnection, std::move(peer)) {}

// The timer goes first, so a tick never reaches a half-destroyed output; the
// muxer's closing bytes then reach nobody.
RtpServerConnection::~RtpServerConnection() {
  keepAliveTimer.reset();
  pacer.drop();
  muxer.reset();
}

// The strong reference ties the object's lifetime to this connection. Passing an object that
// itself owns the connection would make a cycle that keeps both alive.
void RtpServerConnection::holdReference(const std::shared_ptr<CommunicatorBase>& reference) {
  heldReferences.push_back(reference);
}

// The pointer comparison keeps an entry of another connection under the same id untouched. Erasing
// may drop the last strong reference to this object, so callers hold `self` across the call.
void RtpServerConnection::eraseFromServerConnections() {
  auto it = serverConnections.find(getId().id);
  if (it != serverConnections.end() && it->second.get() == this) serverConnections.erase(it);
}

void RtpServerConnection::addSink(const std::shared_ptr<CommunicatorBase>& sink,
                                  std::shared_ptr<UserData> userData, bool dataEnabled,
                                  bool messagesEnabled) {
  CommunicatorBase::addSink(sink, std::move(userData), dataEnabled, messagesEnabled);
  // A second sink replaces the timer instead of adding one, so the interval starts anew and a
  // connection has one timer at most.
  keepAliveTimer.reset();
  // The timer gets the connection only as a weak pointer, so it doesn't keep it alive; a tick
  // after its end finds nothing to lock. The locked pointer then holds the connection through the
  // tick, which may close it.
  auto callback = [](const std::shared_ptr<UserData>& data) {
    auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
    if (!weak) return;
    auto self = std::dynamic_pointer_cast<RtpServerConnection>(weak->communicator.lock());
    if (self) self->onKeepAliveTimer();
  };
  keepAliveTimer = std::make_unique<EventTimer>(
      callback, std::make_shared<UserDataCommunicatorWeak>(weakSelf()), times().keepAlive, true);
}

// ---------------------------------------------------------------------------
// Client messages

uint32_t parseOutputFormat(const rapidjson::Value& object) {
  // A missing, non-string or unknown format falls back to raw RTP. The comparison is
  // case-sensitive, so "mp4" also gives raw RTP.
  auto it = object.FindMember("output_format");
  if (it == object.MemberEnd() || !it->value.IsString()) return RtpServerConnection::RawRtp;
  const std::string format(it->value.GetString(), it->value.GetStringLength());
  if (format == "MP4") return RtpServerConnection::Mp4;
  if (format == "MP4_FRAGMENTED") return RtpServerConnection::Mp4Fragmented;
  return RtpServerConnection::RawRtp;
}

// Returns the alias name, or an empty string for every kind of bad request. An empty name can
// serve as the failure value because it is itself rejected; the callers close the connection on
// it.
std::string parseAliasNameMessage(RtpServerConnection& connection, const std::string& type,
                                  const rapidjson::Value& object) {
  if (type == "ALIAS_NAME") {
    auto it = object.FindMember("data");
    if (it != object.MemberEnd() && it->value.IsString() && it->value.GetStringLength() != 0)
      return std::string(it->value.GetString(), it->value.GetStringLength());
  }
  TV_LOG_WARN(connection.prefix() + " - bad request: missing, invalid type or empty ALIAS_NAME");
  return {};
}

void RtpServerConnection::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  if (closed) return;
  // Holds the connection until the method returns, since close() may release the last other
  // reference to it.
  auto self = sharedSelf<RtpServerConnection>();
  rapidjson::Document document;
  // The object check must come before the member lookup, which rapidjson allows on objects only.
  // Bad JSON ends the connection, whereas an unknown message type further down is only logged.
  if (!BoundedJson::parse(document, message.payload) || !document.IsObject()) {
    TV_LOG_WARN(prefix() + " - bad request: invalid JSON: " +
                printablePreview(message.payload, kLogPreviewBytes));
    close(prefix() + " - close connection");
    return;
  }
  // Stays empty when "type" is missing or not a string, which then counts as an unknown type.
  std::string type;
  // Read-only iterators: C++20 finds the comparison of rapidjson's mutable
  // member iterators ambiguous.
  const rapidjson::Value& fields = document;
  auto it = fields.FindMember("type");
  if (it != fields.MemberEnd() && it->value.IsString())
    type.assign(it->value.GetString(), it->value.GetStringLength());
  if (type == "PONG") {
    // Only notes the sign of life; onKeepAliveTimer() clears it, so several PONGs between two
    // ticks count as one.
    pongReceived = 1;
    return;
  }
  if (type != "ALIAS_NAME") {
    TV_LOG_WARN(prefix() + " - bad request: unknown message type: " +
                printablePreview(type, kLogPreviewBytes));
    return;
  }
  handleAliasName(document, type);
}

void RtpServerConnection::handleAliasName(const rapidjson::Value& object, const std::string& type) {
  if (state == Unbound) {
    // Must be set before bindAlias(), which for a ready stream calls sendStreamMetadata(), and
    // that depends on the format. The format is fixed here: later ALIAS_NAME messages don't change
    // it.
    outputFormat = parseOutputFormat(object);
    const std::string name = parseAliasNameMessage(*this, type, object);
    if (name.empty() || !bindAlias(name)) close(prefix() + " - close connection");
    return;
  }
  // A later ALIAS_NAME: only a recordings playback takes more recordings.
  const std::string name = parseAliasNameMessage(*this, type, object);
  if (name.empty()) {
    close(prefix() + " - close connection");
    return;
  }
  auto& factory = getServerContext().aliasFactory;
  // With no factory every name counts as not found.
  std::shared_ptr<Alias> taken = factory ? factory->takeAlias(name) : nullptr;
  if (!taken) {
    TV_LOG_WARN(prefix() + " - bad request: alias not found");
    close(prefix() + " - close connection");
    return;
  }
  auto bound = stream.lock();
  if (!bound) return;
  RtspStreamServices& services = rtspStreamServices();
  // The callback is tested last but one and called last, so it sees only a recording alias meant
  // for a recordings playback. If it is unset or refuses, the connection closes like for any other
  // second alias.
  if (bound->getKind() == Connection::Recordings && taken->type == Alias::Recording &&
      services.appendRecordings && services.appendRecordings(bound, *taken))
    return;
  TV_LOG_WARN(prefix() + " - repetitive alias is allowed only for recordings");
  close(prefix() + " - close connection");
}

// Returns false when nothing was bound, and the caller then closes. Once the stream is stored the
// result is true, even if sending the metadata closed the connection on the way.
bool RtpServerConnection::bindAlias(const std::string& name) {
  auto self = sharedSelf<RtpServerConnection>();
  auto& factory = getServerContext().aliasFactory;
  std::shared_ptr<Alias> taken = factory ? factory->takeAlias(name) : nullptr;
  setAlias(taken);
  if (!taken) {
    TV_LOG_WARN(prefix() + " - bad request: alias not found, alias: " +
                printablePreview(name, kLogPreviewBytes));
    return false;
  }
  if (taken->type != Alias::Live && taken->type != Alias::LiveRtsp && taken->type != Alias::Recording &&
      taken->type != Alias::Switcher) {
    TV_LOG_WARN(prefix() + " - unsupported connection type");
    return false;
  }
  stream.reset();
  const RtspStreamServices::Opened opened = rtspStreamServices().openStream(*taken);
  if (opened.createFailed) {
    TV_LOG_WARN(prefix() + " - cannot create stream: " + opened.message);
    return false;
  }
  std::shared_ptr<Connection> found = opened.stream;
  if (!found) {
    TV_LOG_WARN(prefix() + " - bad request: stream not found");
    return false;
  }
  // The stream and the Bound state are set before anything below can call close(). In the Unbound
  // state close() would only drop the registry entry, and the stream would not be told that its
  // client is gone.
  stream = found;
  state = Bound;
  addListener(found);
  notifyListeners(EventCode::NewClient, "", std::make_shared<EventMetadataCommunicator>(self));
  // The registry gives up its reference only after the stream has been told of the new client;
  // `self` keeps the object alive in between.
  eraseFromServerConnections();
  // A stream that isn't ready yet leaves sessionInfo empty; streamChanged() fills it and sends the
  // metadata later. The info is copied, so this connection keeps its own.
  if (found->isReady()) {
    if (auto info = found->getSessionInfo()) sessionInfo = std::make_unique<RtspSessionInfo>(*info);
    sendStreamMetadata();
  }
  // sendStreamMetadata() closes the connection when the SDP has no usable parameter sets, and then
  // no play event may follow.
  if (closed) return true;
  notifyListeners(EventCode::ClientPlay, "");
  return true;
}

// ---------------------------------------------------------------------------
// Sending

void RtpServerConnection::sendFrame(uint8_t type, const DataMessage& message) {
  // The attributes are copied before `binary` is forced on, so an endOfStream set by the caller
  // survives. An empty message still gives a two-byte frame.
  DataMessage out;
  out.payload.reserve(2 + message.size());
  out.payload += '\x02';
  out.payload += static_cast<char>(type);
  out.payload += message.payload;
  out.attributes = message.attributes;
  out.attributes.binary = true;
  sendDataToSinks(out);
}

void RtpServerConnection::sendStreamMetadata() {
  // Only raw RTP clients need the description, as an MP4 client gets its tracks from the muxer.
  if (outputFormat != RawRtp || closed) return;
  Sdp* sdp = sessionInfo ? sessionInfo->getSdp() : nullptr;
  std::vector<std::string> sets;
  if (sdp) splitByChar(sdp->getSpropParameterSets(), ',', sets, 2);
  // This also catches a missing SDP, because `sets` then stays empty; the code below relies on it
  // when it uses `sdp` unchecked.
  if (sets.size() < 2) {
    TV_LOG_WARN(prefix() + " - could not parse SPS, PPS data from SDP");
    close(prefix() + " - close connection");
    return;
  }
  std::string video, audio;
  if (sdp->hasChannel(TrackVideo)) {
    const auto [width, height] = sdp->getVideoResolution();
    video = "\"video\": {\"sps\": \"" + jsonStringText(sets[0]) + "\",\"pps\": \"" +
            jsonStringText(sets[1]) + "\",\"width\": " + std::to_string(width) +
            ",\"height\": " + std::to_string(height) + "}";
  }
  if (sdp->hasChannel(TrackAudio)) {
    const auto [rate, channels] = sdp->getSampleInfo(TrackAudio);
    audio = "\"audio\": {\"sample_rate\": " + std::to_string(rate) +
            ",\"channel_count\": " + std::to_string(channels) +
            ",\"profile_level_id\": " + std::to_string(sdp->getAudioProfileLevelId()) +
            ",\"audio_object_type\": " + std::to_string(sdp->getAudioObjectType()) + "}";
  }
  // The comma appears only between two present tracks, so that one track alone still gives valid
  // JSON.
  const std::string comma = !video.empty() && !audio.empty() ? "," : "";
  sendFrame(TypeStreamDescription,
            DataMessage("{\"stream_metadata\": {" + video + comma + audio + "}}"));
  sendFrame(TypeSdp, DataMessage(sdp->getText()));
}

// Returns 0 when no SDP is known; sendRtpPacket() checks for that before it divides.
uint32_t RtpServerConnection::clockRate(int track) const {
  Sdp* sdp = sessionInfo ? sessionInfo->getSdp() : nullptr;
  return sdp ? sdp->getSampleInfo(track == 1 ? TrackAudio : TrackVideo).first : 0;
}

void RtpServerConnection::sendRtpPacket(const InterleavedMessageContainer& container) {
  const InterleavedMessage* message = container.message.get();
  // The size check keeps the unsigned subtraction for packetSize from wrapping. The media type
  // check after it keeps getChannelIndex() from throwing on an unclassified message.
  if (!message || !message->isRtp() || message->getSize() < InterleavedMessage::kHeaderSize) return;
  const uint32_t mediaType = message->getMediaType();
  if (mediaType != InterleavedMessage::MediaVideo && mediaType != InterleavedMessage::MediaAudio) return;
  const int track = message->getChannelIndex();
  const uint32_t rate = clockRate(track);
  // Video may come in decode order: up to a second behind the latest picture.
  const auto ticks = static_cast<int64_t>(mediaTicks[track].count(message->getTimestamp(), track == 0 ? rate : 0));
  sentTicks[track] = ticks;
  // Media time from the track's tick count: 180000 ticks at 90000 Hz give 2000 ms. An unknown rate
  // gives 0.
  const int64_t milliseconds = rate == 0 ? 0 : ticks * 1000 / static_cast<int64_t>(rate);

  // The four-byte interleaved head is left out, so the client gets the bare RTP packet.
  const size_t packetSize = message->getSize() - InterleavedMessage::kHeaderSize;
  DataMessage out;
  out.payload.reserve(kMediaHeadSize + packetSize);
  out.payload += '\x02';
  out.payload += static_cast<char>(track == 0 ? TypeVideo : TypeAudio);
  // Bytes 2-5 hold the media time and bytes 6-13 the wall time in microseconds, both big-endian,
  // followed by the RTP packet. 2000 ms is written as 00 00 07 D0; the 32-bit field wraps after
  // about 49.7 days.
  putBigEndian(out.payload, static_cast<uint32_t>(milliseconds), 4);
  putBigEndian(out.payload, container.attributes.time, 8);
  out.payload.append(reinterpret_cast<const char*>(message->getData()) + InterleavedMessage::kHeaderSize,
                     packetSize);
  // The container's flag reaches the socket, which sets it when it takes the bytes.
  out.attributes = container.attributes;
  // Has to follow the copy of the attributes, which would overwrite it.
  out.attributes.binary = true;
  sendDataToSinks(out);
}

void RtpServerConnection::paceVideo(const InterleavedMessageContainer& container) {
  const InterleavedMessage* message = container.message.get();
  if (message && message->isVideoRtp()) {
    auto bound = stream.lock();
    if (!bound) return;
    // Refreshed for each video packet, so a changed limit takes effect on a running connection.
    pacer.stallSeconds = times().maxUndrainedSeconds;
    switch (pacer.admit(*message, bound->getKind() == Connection::Live, clockRate(0), bound->getStreamName())) {
      case VideoPacer::Send:
        sendRtpPacket(container);
        return;
      case VideoPacer::Held:
        // Copying the container copies the message's bytes too. That is needed because the
        // original may point into a receive buffer that is only valid during this call.
        pacer.hold(std::make_shared<InterleavedMessageContainer>(container));
        return;
      case VideoPacer::Dropped:
        return;
      case VideoPacer::Stalled:
        // Nothing of what was sent has been taken for that much media time:
        // the client has stopped reading.
        TV_LOG_WARN(prefix() + " - connection too slow: nothing read for " +
                    std::to_string(static_cast<int>(pacer.lag())) + " seconds of media");
        close(prefix() + " - close connection");
        return;
    }
    return;
  }
  if (message && message->isAudioRtp()) {
    // Audio is never held, so it can overtake video that waits in the pacer.
    sendRtpPacket(container);
    return;
  }
  // Whatever is neither video nor audio RTP ends up here. RTCP is not relayed to raw clients; only
  // an end-of-stream mark produces a frame.
  if (container.attributes.endOfStream) sendFrame(TypeEndOfStream, DataMessage());
}

void RtpServerConnection::sendMp4Message(const InterleavedMessageContainer& container) {
  try {
    // The muxer is made at the first container that reaches this method, since it needs the SDP,
    // which may not be known when the client binds.
    if (!muxer) {
      Sdp* running = sessionInfo ? sessionInfo->getSdp() : nullptr;
      if (!running) {
        // The stream ended before it was ever described: no MP4 can be made,
        // the client learns of the end and the socket closes.
        DataMessage end;
        end.attributes.endOfStream = true;
        sendFrame(TypeEndOfStream, end);
        return;
      }
      // The muxer gets its own SDP, parsed anew from the text, so a later streamChanged() can
      // replace sessionInfo without touching it.
      auto sdp = std::make_shared<Sdp>(running->getText());
      // The connection owns the muxer and the muxer owns the callback; a strong pointer here would
      // close a cycle and neither would be freed.
      std::weak_ptr<RtpServerConnection> weak = weakSelf<RtpServerConnection>();
      auto made = std::make_shared<Mp4Muxer>();
      // The first argument is true for the fragmented format, as raw RTP never comes here. The
      // last piece carries its bytes in an end-of-stream frame, and every piece marks output as
      // written since the last drain.
      made->init(outputFormat != Mp4, sdp, [weak](const std::string& bytes, bool end) {
        auto self = weak.lock();
        if (!self) return;
        DataMessage piece(bytes);
        piece.attributes.endOfStream = end;
        self->sendFrame(end ? TypeEndOfStream : TypeMp4Data, piece);
        self->writtenSinceDrain = 1;
      });
      // Stored only after init() has succeeded, so an exception there leaves no half-prepared
      // muxer behind.
      muxer = std::move(made);
      // The reports go in ahead of the first media, video before audio, and each is released once
      // written.
      for (auto& report : heldReports) {
        if (report) muxer->writeMessage(*report);
        report.reset();
      }
    }
    // The muxer may answer with several pieces or none. The container's shared flag is therefore
    // set from writtenSinceDrain, which the callback raises, and not from this one write.
    muxer->writeMessage(container);
    *container.attributes.shared = writtenSinceDrain != 0;
  } catch (const RuntimeError& error) {
    // Logged with the place of the throw.
    ServerLogger::log(prefix() + " - mp4 muxing error: " + error.what(), ServerLogger::Warning,
                      ServerLogger::sourceName(error.file()), static_cast<unsigned>(error.line()));
    // Output that failed midway can't be continued, so a muxing error ends the connection.
    close(prefix() + " - close connection");
  }
}

// ---------------------------------------------------------------------------
// Media

void RtpServerConnection::onMessage(const InterleavedMessageContainer& container,
                                    const std::shared_ptr<UserData>&) {
  if (closed) return;
  auto self = sharedSelf<RtpServerConnection>();
  if (state != Streaming) {
    const InterleavedMessage* message = container.message.get();
    // The MP4 formats line their tracks up by the sender reports that come
    // ahead of the media (the stream's latest ones, handed to every output).
    if (message && outputFormat != RawRtp && message->isRtcp() && message->getTimestamp() != 0 &&
        (message->isVideoRtcp() || message->isAudioRtcp()))
      heldReports[message->isVideoRtcp() ? 0 : 1] = std::make_shared<InterleavedMessageContainer>(container);
    // Output starts at a key frame because a decoder can't begin elsewhere, and only with session
    // info, which both output paths read. Parameter set packets just ahead of it are dropped,
    // since they never count as key frames. An end-of-stream marker passes regardless, so a client
    // still waiting learns of the end.
    const bool keyframe = message && message->getData() && message->isKeyframe() && sessionInfo;
    if (!keyframe && !container.attributes.endOfStream) return;
  }
  state = Streaming;
  if (outputFormat == RawRtp) {
    paceVideo(container);
  } else {
    sendMp4Message(container);
  }
}

void RtpServerConnection::streamChanged() {
  auto bound = stream.lock();
  if (!bound || closed) return;
  auto info = bound->getSessionInfo();
  // If the stream has no info any more, the old copy is dropped as well, and sendStreamMetadata()
  // then closes a raw RTP client. An MP4 muxer already running keeps the SDP it was made with.
  sessionInfo = info ? std::make_unique<RtspSessionInfo>(*info) : nullptr;
  sendStreamMetadata();
}

// ---------------------------------------------------------------------------
// Events and the end

void RtpServerConnection::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                  const std::shared_ptr<EventMetadata>& data) {
  auto self = sharedSelf<RtpServerConnection>();
  switch (event) {
    case EventCode::ConnectionClosed:
      // Not forwarded as it came: close() tells the listeners itself, and only once.
      close(text);
      return;
    case EventCode::OutputDrained: {
      writtenSinceDrain = 0;
      // The wait for a PONG starts at a drain, when queued output has left the server. The zero
      // check keeps the first such time, so further drains don't extend the wait.
      if (!pongReceived && noPongSince == 0) noPongSince = nowMilliseconds();
      if (state != Streaming) return;
      // Held video is paced anew from the drain.
      for (const auto& held : pacer.release()) {
        // paceVideo() may find the client stalled and close the connection midway through the held
        // packets.
        if (closed) return;
        paceVideo(*held);
      }
      // Passed on after the held video, so that what is older goes out before listeners react to
      // the drain.
      notifyListeners(event, text, data);
      return;
    }
    case EventCode::Warning: {
      // The socket's output is full: the client has stopped reading for far
      // longer than any pacing covers. Whatever the socket dropped broke the
      // stream, and holding more would only grow the server's memory.
      auto error = std::dynamic_pointer_cast<MetadataError>(data);
      // Only status 503 means a full output; other warnings go on to the listeners and leave the
      // connection open.
      if (error && error->status == 503) {
        TV_LOG_WARN(prefix() + " - connection too slow: output buffer full");
        close(prefix() + " - close connection");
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

void RtpServerConnection::onKeepAliveTimer() {
  auto self = sharedSelf<RtpServerConnection>();
  if (closed) return;
  if (pongReceived) {
    // Both are cleared so that the next drain without a PONG starts a new wait.
    pongReceived = 0;
    noPongSince = 0;
    sendFrame(TypePong, DataMessage(kPongText));
    return;
  }
  // The check runs only on ticks, so the close can come up to one interval late. With a timeout of
  // 30000 and a wait begun at 100000, the first tick after 130000 closes the connection.
  if (noPongSince != 0 && nowMilliseconds() - noPongSince > times().pongTimeoutMs) {
    TV_LOG_WARN(prefix() + " - connection timeout");
    close(prefix() + " - close connection");
  }
}

void RtpServerConnection::close(const std::string& text) {
  if (closed) return;
  // Set before anything is called that could come back here, so a nested close() returns at once.
  closed = true;
  auto self = sharedSelf<RtpServerConnection>();
  keepAliveTimer.reset();
  pacer.drop();
  if (state != Unbound) {
    // The stream connection drops this output, which releases the chain.
    if (!notifyClosedOrLog(text)) eraseFromServerConnections();
    return;
  }
  // Without a stream there is no listener to tell, and dropping the registry entry is enough;
  // `self` delays the destructor until this method returns.
  TV_LOG_DEBUG(text);
  eraseFromServerConnections();
}
