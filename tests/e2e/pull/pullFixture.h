/*
 * Builds a live pull of an RTSP source and records what passes through it, so that tests can check
 * requests, packets and events afterwards. Incoming data goes from the TCP client to the RTSP
 * client and on to the key-frame buffer and a recording sink, while requests leave the RTSP client
 * through a tap. Events reach both the live connection and a log. The stream and the notification
 * client are published through the shared server context. Recorders only append, so a test that
 * wants new traffic takes a count first and compares against it later.
 */
#pragma once

// The pull chain as the stream factory builds it, plus nodes that watch it:
// a tap between the RTSP client and its TCP transport that keeps every
// request, a sink that keeps what the media looked like, and an event log.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "communication/communicatorBase.h"
#include "communication/connectionLive.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "rtp/interleavedMessage.h"
#include "rtp/keyFrameBuffer.h"
#include "rtsp/rtspClient.h"
#include "serverContext.h"
#include "tcp/tcpClient.h"
#include "utils/endpointUrl.h"
#include "utils/runtimeError.h"
#include "websocket/wsNotificationManager.h"
#include "pullPeers.h"

namespace pulltest {

struct Packet {
  // rtpTimestamp comes from the message and is 32 bits wide, so it can wrap; time comes from the
  // container's attributes and is 64 bits wide.
  uint32_t mediaType = 0;
  bool keyframe = false;
  bool rtp = false;
  uint32_t rtpTimestamp = 0;
  uint64_t time = 0;
};

class MediaSink : public CommunicatorBase {
 public:
  MediaSink() : CommunicatorBase(21) {}
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    // A container may carry no message; it is skipped because the fields below are read through
    // that pointer.
    if (!c.message) return;
    packets.push_back({c.message->getMediaType(), c.message->isKeyframe(), c.message->isRtp(),
                       c.message->getTimestamp(), c.attributes.time});
  }
  // Counts RTP packets by default; pass false for rtpOnly to include the medium's other messages
  // as well.
  size_t count(uint32_t mediaType, bool rtpOnly = true) const {
    return std::count_if(packets.begin(), packets.end(), [&](const Packet& p) {
      return p.mediaType == mediaType && (!rtpOnly || p.rtp);
    });
  }
  size_t keyframes() const {
    return std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.keyframe; });
  }
  std::vector<Packet> packets;
};

// RTSP client -> tap -> TCP client: requests are kept on their way up.
class RequestTap : public CommunicatorBase {
 public:
  RequestTap() : CommunicatorBase(21) {}
  void onSinkData(const DataMessage& m, const std::shared_ptr<UserData>&) override {
    // Empty messages are left out of the record but still forwarded below; without that forwarding
    // no request would reach the TCP client.
    if (!m.empty()) requests.push_back(m.payload);
    sendToSource(m);
  }
  size_t count(const std::string& method) const {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& r) { return r.rfind(method + " ", 0) == 0; });
  }
  std::vector<std::string> requests;
};

struct LoggedEvent {
  CommunicatorId source;
  uint32_t event;
  std::string text;
  // Stays -1 for an event that carried no MetadataError.
  int32_t status = -1;
};

class EventLog : public EventListener {
 public:
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    // The cast gives null both for missing metadata and for metadata of another kind, so either
    // case is logged with status -1.
    auto error = std::dynamic_pointer_cast<MetadataError>(data);
    events.push_back({source, event, text, error ? error->status : -1});
  }
  size_t count(uint32_t event) const {
    return std::count_if(events.begin(), events.end(),
                         [&](const LoggedEvent& e) { return e.event == event; });
  }
  std::vector<LoggedEvent> events;
};

// These pointers share ownership: a test that checks whether the connection is released must reset
// live here first, or this copy keeps it alive.
struct PulledStream {
  std::shared_ptr<ConnectionLive> live;
  std::shared_ptr<TcpClient> tcp;
  std::shared_ptr<RequestTap> tap;
  std::shared_ptr<RtspClient> client;
  std::shared_ptr<RtpBuffer> buffer;
  std::shared_ptr<MediaSink> sink;
  std::shared_ptr<EventLog> log;
};

// What the stream factory does for "rtsp" sources, with a tap and watchers.
inline PulledStream addPulledStream(const std::string& name, const std::string& url, bool keepAlive,
                                    const std::string& channel = "av") {
  PulledStream s;
  EndpointUrl parsed(url);
  s.live = std::make_shared<ConnectionLive>(name, keepAlive, true, url, "rtsp", "", 80, "");
  s.tcp = std::make_shared<TcpClient>(parsed.host, parsed.getPort().first);
  s.live->setTransport(s.tcp);
  s.client = std::make_shared<RtspClient>(url, 0, 0, parsed.auth.user, parsed.auth.password, channel,
                                          1, s.live->getSessionInfo());
  s.live->setSourceNode(s.client);
  s.buffer = std::make_shared<RtpBuffer>();
  s.live->setRtpBuffer(s.buffer);
  s.tap = std::make_shared<RequestTap>();
  s.sink = std::make_shared<MediaSink>();
  s.log = std::make_shared<EventLog>();
  s.tcp->addListener(s.live);
  s.client->addListener(s.live);
  s.client->addListener(s.log);
  s.tcp->addListener(s.log);
  s.buffer->addListener(s.live);
  // The tap sits only on the way up: received data goes straight to the RTSP client, whose source
  // is the tap, whose source is the TCP client.
  s.tcp->addSink(s.client);
  s.tap->setSource(s.tcp);
  s.client->setSource(s.tap);
  s.client->addSink(s.buffer);
  s.client->addSink(s.sink);
  // Assigning by name replaces an earlier stream with the same name. play() comes last, when
  // listeners, sinks and the registry entry are in place to see the first events.
  getServerContext().liveConnections[name] = s.live;
  s.client->play();
  return s;
}

inline std::string sourceUrl(const std::string& port, const std::string& credentials = "") {
  return "rtsp://" + credentials + "127.0.0.1:" + port + "/test";
}

// A notification endpoint peer and the server context's notification client
// pointed at it.
class Notifications {
 public:
  explicit Notifications(const std::string& mode = "plain")
      : peer_({"/usr/bin/python3", scriptPath("notifyEndpoint.py"), mode}) {
    // The endpoint reports its port on stdout, so the client's URL can only be built after this
    // line has arrived.
    port_ = peer_.waitLine("PORT ", std::chrono::seconds(20));
    getServerContext().notificationManager =
        std::make_shared<WsNotificationManager>(EndpointUrl("ws://127.0.0.1:" + port_ + "/events"));
  }
  // Runs before peer_ is destroyed, so the context drops its client while the endpoint still
  // exists. It clears whichever manager is set, so two of these objects should not overlap.
  ~Notifications() { getServerContext().notificationManager.reset(); }
  // Received notification messages whose type is `type`.
  std::vector<std::string> messages(const std::string& type = "") {
    std::vector<std::string> out;
    for (const auto& line : peer_.lines()) {
      if (line.rfind("MESSAGE ", 0) != 0) continue;
      // Matches the text exactly, including the space after the colon and type as the first key;
      // an empty type lets every message through.
      if (!type.empty() && line.find("{\"type\": \"" + type + "\"") == std::string::npos) continue;
      // Drops the 8 characters of "MESSAGE " and keeps the JSON text.
      out.push_back(line.substr(8));
    }
    return out;
  }
  Peer& peer() { return peer_; }
  const std::string& port() const { return port_; }

 private:
  Peer peer_;
  std::string port_;
};

}  // namespace pulltest
