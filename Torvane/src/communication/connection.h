#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "communication/communicatorBase.h"
#include "communication/eventListener.h"

class RtspSessionInfo;

// Base of the per-stream objects: the live stream connection (also used by
// switchers), the recording playback connection and the temporary API
// connection. Owned by its registry in the ServerContext. It listens to the
// nodes that feed it and adopts the output connections that attach to it
// (EventCode::NewClient); from then on it owns them in `clients`.
//
// Callers that deliver an event straight into onEvent (the HTTP API's stop
// order) hold their own strong reference to the connection for the call, so
// that a connection which erases itself from its registry survives it.
class Connection : public EventListener {
 public:
  enum Kind : int32_t { Live = 0, Recordings = 1, Api = 2 };

  // userId: the user_id given when a live stream was created, else empty.
  Connection(int32_t kind, std::string streamName, std::string userId);
  ~Connection() override;  // releases the adopted clients

  // The base handling every subclass runs first: Error and Warning are logged
  // (logEvent levels 1 and 2); NewClient adopts an RTSP or stream-output server
  // connection under the source's id, replacing an entry with that id; every
  // other code does nothing here.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  // Whether the stream's session is known.
  virtual bool isReady();
  // The shared record itself (no copy): later changes of the description are seen.
  virtual std::shared_ptr<RtspSessionInfo> getSessionInfo();
  // Extra words for log lines (the live connection: source URL, protocol, proxy).
  virtual std::string describe();

  std::string getStreamName() const { return streamName; }
  int32_t getKind() const { return kind; }
  const std::string& getUserId() const { return userId; }

  // Nothing for an empty text; else text + ", streamName: " + name [+ ", " +
  // describe()], at error (1), warning (2) or debug (other) level. Errors and
  // warnings with a MetadataError append ": " + the error's message and are
  // logged with the error's own location (file name after the last "/", line).
  void logEvent(int32_t level, const std::string& text, const std::shared_ptr<EventMetadata>& data);

  using ClientMap = std::map<uint64_t, std::shared_ptr<CommunicatorBase>>;
  const ClientMap& getClients() const { return clients; }

 protected:
  int32_t kind;
  std::string streamName;
  std::string userId;
  std::shared_ptr<RtspSessionInfo> sessionInfo;  // made empty here, never replaced
  ClientMap clients;  // adopted outputs by the CommunicatorId::id of their event
};
