/*
 * Each overridden handler appends one entry per call to a public vector, so a test can read back
 * afterwards what arrived and in which order. The node keeps data, back data and media in one
 * list, which preserves their relative order. An optional hook runs after the entry is stored and
 * so already finds it there.
 */
#pragma once

// Small media-graph nodes that record what reaches them, for the graph tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "communication/communicatorBase.h"
#include "communication/dataMessage.h"
#include "communication/eventListener.h"
#include "rtp/interleavedMessage.h"

struct Received {
  std::string what;  // "data", "back", "media"
  std::string payload;
  std::shared_ptr<UserData> userData;
  // Taken from media only; data and back entries carry 0, as does a container without a message.
  uint32_t timestamp = 0;
};

class RecordingNode : public CommunicatorBase {
 public:
  explicit RecordingNode(int32_t kind = 99) : CommunicatorBase(kind) {}

  void onSourceData(const DataMessage& m, const std::shared_ptr<UserData>& u) override {
    received.push_back({"data", m.payload, u, 0});
    if (hook) hook();
  }
  void onSinkData(const DataMessage& m, const std::shared_ptr<UserData>& u) override {
    received.push_back({"back", m.payload, u, 0});
    if (hook) hook();
  }
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>& u) override {
    received.push_back({"media", "", u, c.message ? c.message->getTimestamp() : 0});
    // The reference is only good for the call, so a copy is kept. Only media lands here, so its
    // indexes differ from those of received.
    containers.push_back(std::make_shared<InterleavedMessageContainer>(c));
    if (hook) hook();
  }

  std::vector<Received> received;
  std::vector<std::shared_ptr<InterleavedMessageContainer>> containers;
  std::function<void()> hook;  // runs inside every handler
};

struct SeenEvent {
  CommunicatorId source;
  uint32_t event;
  std::string text;
  std::shared_ptr<EventMetadata> data;
};

class RecordingListener : public EventListener {
 public:
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    events.push_back({source, event, text, data});
    if (hook) hook(source);
  }
  std::vector<SeenEvent> events;
  std::function<void(const CommunicatorId&)> hook;
};
