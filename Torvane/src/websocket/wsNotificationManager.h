#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communication/communicatorBase.h"
#include "communication/eventListener.h"
#include "utils/endpointUrl.h"

class WsClient;

// Reports the server's events to the one WebSocket endpoint named by
// "notification_url": each send() becomes one text message
//   {"type": "<type>","time": <us since 1970>,"data": <data JSON>}
// over a WsClient with the sub-protocol "notifications". Nothing is read back.
// With an empty URL nothing is ever sent. The client is dropped when it could
// not connect or its connection ended; the next notification makes a new one.
// Senders never see a failure. Kind 14; one per process, held by the
// ServerContext. Loop thread only.
class WsNotificationManager : public CommunicatorBase, public EventListener {
 public:
  static constexpr int32_t kKind = 14;

  explicit WsNotificationManager(const EndpointUrl& endpoint);
  ~WsNotificationManager() override;

  void send(const std::string& type, const std::string& data);
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isEnabled() const { return enabled_; }
  void ensureClient();

  // Events of the client.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

  const std::shared_ptr<WsClient>& getClient() const { return client_; }

  // The envelope of one notification.
  static std::string envelope(const std::string& type, int64_t timeMicroseconds,
                              const std::string& data);

 private:
  EndpointUrl endpoint_;
  bool enabled_ = true;
  std::shared_ptr<WsClient> client_;
};
