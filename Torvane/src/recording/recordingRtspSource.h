#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communication/eventListener.h"
#include "recording/recordingSource.h"

class RtspClient;
class RtspSessionInfo;

// A recording that another server plays out over RTSP (plain, tunnelled over
// HTTP, or over a WebSocket): the pull is set up when reading starts and
// played on the first request; from then on the server streams by itself and
// every media packet is forwarded as it arrives. A failure before the set-up
// leaves the source ready and not valid; a failure while playing ends the item.
class RecordingRtspSource : public RecordingSource, public EventListener {
 public:
  RecordingRtspSource(std::string url, std::string protocol, std::string proxyAddress, int32_t proxyPort,
                      std::string channel, uint64_t trimStart, uint64_t trimEnd, uint64_t startTime);
  ~RecordingRtspSource() override;

  uint64_t trimStartOffset() override;
  uint64_t trimEndOffset() override;
  bool isValid() override { return available_; }
  // The source must be shared-owned (the chain reports to it weakly).
  void StartReading() override;
  void requestNext() override;

  void onMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>& userData) override;
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

 private:
  std::string url_;
  std::string protocol_;
  std::string proxyAddress_;
  int32_t proxyPort_ = 80;
  std::string channel_;
  uint64_t baseTime_ = 0;  // microseconds; 0 until the first forwarded packet sets it
  std::shared_ptr<RtspSessionInfo> sessionInfo_;
  std::shared_ptr<CommunicatorBase> transport_;
  std::shared_ptr<RtspClient> client_;
  bool available_ = true;
  bool playRequested_ = false;
  bool endSent_ = false;  // the transport and the client may both report the end
};
