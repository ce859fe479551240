#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "communication/connection.h"

class CommunicatorBase;
class Sdp;

// A short-lived connection that opens an RTSP source only to learn its session
// description (/api/rtsp_stream/info). It listens to its transport and RTSP
// client; the first failure, end or ready event calls one of its two callbacks
// once and then removes the connection from the API-connection registry, which
// releases it with its chain (and so closes the source connection).
//
// Owned by the API-connection registry; must be made with std::make_shared.
// Loop thread only.
class ConnectionAPI : public Connection, public std::enable_shared_from_this<ConnectionAPI> {
 public:
  using ReadyCallback = std::function<void(Sdp* sdp)>;
  using ErrorCallback = std::function<void(uint32_t code, const std::string& text)>;

  // name: "rtsp_stream_info_" + 10 random characters, the registry key.
  ConnectionAPI(std::string name, std::string sourceUrl, std::string protocol,
                std::string proxyAddress, uint32_t proxyPort, std::string secondName);
  ~ConnectionAPI() override;

  void setReadyCallback(ReadyCallback callback) { readyCallback_ = std::move(callback); }
  void setErrorCallback(ErrorCallback callback) { errorCallback_ = std::move(callback); }
  void setTransport(std::shared_ptr<CommunicatorBase> transport) { transport_ = std::move(transport); }
  void setRtspClient(std::shared_ptr<CommunicatorBase> client) { rtspClient_ = std::move(client); }
  const std::shared_ptr<CommunicatorBase>& getTransport() const { return transport_; }
  const std::shared_ptr<CommunicatorBase>& getRtspClient() const { return rtspClient_; }

  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  // "rtspUrl: <url, password masked>, protocol: <protocol>[, proxyAddress: ..., proxyPort: ...]"
  std::string describe() override;
  // Leaves the API-connection registry.
  void close();

 private:
  std::shared_ptr<CommunicatorBase> transport_;   // TcpClient, HttpClient or WsClient
  std::shared_ptr<CommunicatorBase> rtspClient_;  // RtspClient
  ReadyCallback readyCallback_;
  ErrorCallback errorCallback_;
  std::string sourceUrl_;
  std::string protocol_;
  std::string proxyAddress_;
  uint32_t proxyPort_ = 0;
  bool finished_ = false;  // a callback ran: later events change nothing
};
