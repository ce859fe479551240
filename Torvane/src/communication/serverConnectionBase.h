#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communication/communicatorBase.h"
#include "communication/eventListener.h"

class Alias;

// Base of every protocol handler on an accepted socket (TcpServerConnection,
// HttpServerConnection, RtspServerConnection, RtpServerConnection,
// WsServerConnection, AudioPushServerConnection). Abstract: onEvent stays pure.
//
// Close contract shared by all handlers: a handler closes on
// EventCode::ConnectionClosed from its source and passes every other event on
// to its own listeners unchanged. Closing with a text: with at least one
// listener, send EventCode::ConnectionClosed with that text (an RTSP push sends
// StreamEnded); without listeners, log the text at debug level and leave the
// server connections' registry (see closeOrLog).
class ServerConnectionBase : public CommunicatorBase, public EventListener {
 public:
  // address: the peer's IPv4 address in dotted-decimal form.
  ServerConnectionBase(int32_t kind, std::string address);
  ~ServerConnectionBase() override;

  // Called on an output connection when the stream behind it has started or
  // changed (new session description). Media outputs override it.
  virtual void streamChanged();

  const std::string& getAddress() const { return address; }
  bool isOutputAttached() const { return outputAttached; }
  void setOutputAttached(bool attached) { outputAttached = attached; }
  const std::shared_ptr<Alias>& getAlias() const { return alias; }
  void setAlias(std::shared_ptr<Alias> taken) { alias = std::move(taken); }

 protected:
  // The first half of the close contract: sends `event` (ConnectionClosed, or
  // StreamEnded for a push) with the text when anyone listens and returns true;
  // otherwise logs the text at debug level and returns false, and the caller
  // then erases itself from the server connections' registry.
  bool notifyClosedOrLog(const std::string& text, uint32_t event = EventCode::ConnectionClosed);

  std::string address;          // peer's IPv4 address, the prefix of every log text
  bool outputAttached = false;  // set by the stream connection that links this output
  std::shared_ptr<Alias> alias; // the alias this output was opened for; empty until bound
};
