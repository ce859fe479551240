#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "communication/connection.h"

class CommunicatorBase;
class EventTimer;
class Recorder;
class RtpBuffer;
class UserData;

// One live stream of the media server: a pulled stream (transport -> RTSP
// client -> key-frame buffer, recorders beside the buffer) or a pushed one (the
// pushing RTSP server connection is its source node). Listens to every node of
// its chain, to its recorders and to its outputs; attaches outputs to the
// media; restarts a failed source after 5 s when keep alive is set (by
// replacing itself with a fresh copy in the stream registry), else removes
// itself; and reports all of it as notifications.
//
// Owned by the stream registry; must be made with std::make_shared. Loop
// thread only.
class ConnectionLive : public Connection, public std::enable_shared_from_this<ConnectionLive> {
 public:
  static constexpr int kRestartDelaySeconds = 5;
  // From a failure to the restart, kRestartDelaySeconds unless a test
  // shortens it.
  static std::chrono::microseconds& restartDelay();

  ConnectionLive(std::string streamName, bool keepAlive, bool apiStream, std::string sourceUrl,
                 std::string protocol, std::string proxyAddress, uint32_t proxyPort,
                 std::string userId);
  // The replacement made by a restart: same settings, a fresh chain of the same
  // kinds (copies of transport and RTSP client, a new key-frame buffer) and
  // copies of the recorders, all bound to this copy's own session record; not
  // ready, no outputs.
  ConnectionLive(const ConnectionLive& other);
  ~ConnectionLive() override;

  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  bool isReady() override { return ready_; }
  // "rtspUrl: <url without password>, protocol: <protocol>[, proxyAddress: ..., proxyPort: ...]"
  std::string describe() override;

  bool keepAlive() const { return keepAlive_; }
  bool isApiStream() const { return apiStream_; }
  // The source URL as it may be shown: a password is masked.
  std::string rtspUrl() const;
  const std::string& protocol() const { return protocol_; }
  const std::string& proxyAddress() const { return proxyAddress_; }
  uint32_t proxyPort() const { return proxyPort_; }
  bool restartPending() const { return restartTimer_ != nullptr; }

  // The chain, set by its builder (the stream factory, or the pushing RTSP
  // server connection for the source node).
  const std::shared_ptr<CommunicatorBase>& getTransport() const { return transport_; }
  const std::shared_ptr<CommunicatorBase>& getSourceNode() const { return sourceNode_; }
  const std::shared_ptr<RtpBuffer>& getRtpBuffer() const { return rtpBuffer_; }
  void setTransport(std::shared_ptr<CommunicatorBase> transport) { transport_ = std::move(transport); }
  void setSourceNode(std::shared_ptr<CommunicatorBase> node) { sourceNode_ = std::move(node); }
  void setRtpBuffer(std::shared_ptr<RtpBuffer> buffer) { rtpBuffer_ = std::move(buffer); }

  // Recorders by recording name; the recording routes add and erase entries.
  using RecorderMap = std::map<std::string, std::shared_ptr<Recorder>>;
  RecorderMap& getRecorders() { return recorders_; }

  // Stops every output opened through the named alias.
  void stopAliasOutputs(const std::string& aliasName);
  void removeOutput(uint64_t outputId);
  // OutStreamStop for attached outputs, InStreamStop when ready, recorders
  // dropped, and the stream leaves the registry.
  void closeStream();
  void scheduleRestart();
  static void onRestartTimer(const std::shared_ptr<UserData>& userData);

 private:
  void onStreamReady();
  void onOutputStart(uint64_t outputId);
  // The recorder leaves the stream and reports its end.
  void stopRecorder(uint64_t recorderId);
  void onRecordingBlock(uint32_t event, const std::shared_ptr<EventMetadata>& data);
  void restart();
  std::string outputJson(const std::shared_ptr<CommunicatorBase>& output) const;
  static void notify(const std::string& type, const std::string& data);

  std::shared_ptr<CommunicatorBase> transport_;   // TcpClient, HttpClient or WsClient; none when pushed
  std::shared_ptr<CommunicatorBase> sourceNode_;  // RtspClient, or the pushing RtspServerConnection
  std::shared_ptr<RtpBuffer> rtpBuffer_;          // none when pushed
  RecorderMap recorders_;
  bool keepAlive_ = false;
  bool apiStream_ = false;
  std::string sourceUrl_;  // may hold credentials: never logged or shown as is
  std::string protocol_;   // "rtsp", "http", "ws" or "push"
  std::string proxyAddress_;
  uint32_t proxyPort_ = 80;
  bool ready_ = false;
  bool closed_ = false;  // closeStream ran: its reports are not repeated
  std::unique_ptr<EventTimer> restartTimer_;
};
