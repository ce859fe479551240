#pragma once

// A protocol handler stand-in: takes over connections through the dispatch
// table, records what reaches it and follows the close contract of the real
// handlers (on ConnectionClosed it leaves the registry, which releases the
// transport and closes the socket).

#include <memory>
#include <string>
#include <vector>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/serverConnectionBase.h"
#include "tcp/protocolDetection.h"
#include "tcp/serverConnections.h"

namespace tcptest {

struct HandlerEvent {
  uint32_t code;
  std::string text;
  std::shared_ptr<EventMetadata> data;
};

class TestHandler : public ServerConnectionBase {
 public:
  explicit TestHandler(std::string peer) : ServerConnectionBase(99, std::move(peer)) {}

  void holdReference(const std::shared_ptr<ServerConnectionBase>& transport) {
    held.push_back(transport);
  }
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) override {
    messages.push_back(message.payload);
  }
  void onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    events.push_back({event, text, data});
    if (event == EventCode::ConnectionClosed && !notifyClosedOrLog(text))
      serverConnections.erase(getId().id);
  }
  void send(const std::string& bytes, bool endOfStream = false) {
    DataMessage m(bytes);
    m.attributes.endOfStream = endOfStream;
    lastShared = m.attributes.shared;
    sendDataToSinks(m);
  }
  size_t count(uint32_t code) const {
    size_t n = 0;
    for (const auto& e : events) n += e.code == code;
    return n;
  }
  const HandlerEvent* first(uint32_t code) const {
    for (const auto& e : events)
      if (e.code == code) return &e;
    return nullptr;
  }

  std::vector<std::shared_ptr<ServerConnectionBase>> held;
  std::vector<std::string> messages;
  std::vector<HandlerEvent> events;
  std::shared_ptr<bool> lastShared;

  // Every handler the factory made, in order.
  static std::vector<std::weak_ptr<TestHandler>>& made() {
    static std::vector<std::weak_ptr<TestHandler>> list;
    return list;
  }
  static std::shared_ptr<ServerConnectionBase> factory(
      const std::string& peer, const std::shared_ptr<ServerConnectionBase>& transport) {
    auto handler = makeProtocolHandler<TestHandler>(peer, transport);
    made().push_back(std::static_pointer_cast<TestHandler>(handler));
    return handler;
  }
};

}  // namespace tcptest
