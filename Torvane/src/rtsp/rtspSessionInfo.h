#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtsp/sdp.h"

// The session record of one stream, shared (by shared pointer) by every node of
// that stream on the event-loop thread: its description, RTSP session id, the
// SSRC of each track as text and the interleaved channels of its RTP.
class RtspSessionInfo {
 public:
  RtspSessionInfo() = default;
  // Copies get their own Sdp parsed anew from the source's text.
  RtspSessionInfo(const RtspSessionInfo& other);
  RtspSessionInfo& operator=(const RtspSessionInfo& other);
  ~RtspSessionInfo() = default;

  Sdp* getSdp() const { return sdp_.get(); }
  void setSdp(std::unique_ptr<Sdp> sdp) { sdp_ = std::move(sdp); }

  const std::string& getSessionId() const { return sessionId_; }
  void setSessionId(const std::string& id) { sessionId_ = id; }
  const std::string& getVideoSsrc() const { return videoSsrc_; }
  void setVideoSsrc(const std::string& ssrc) { videoSsrc_ = ssrc; }
  const std::string& getAudioSsrc() const { return audioSsrc_; }
  void setAudioSsrc(const std::string& ssrc) { audioSsrc_ = ssrc; }

  uint8_t getVideoChannel() const { return videoChannel_; }
  void setVideoChannel(uint8_t channel) { videoChannel_ = channel; }
  uint8_t getAudioChannel() const { return audioChannel_; }
  void setAudioChannel(uint8_t channel) { audioChannel_ = channel; }

  // The RTP timestamps that the source's PLAY reply named for its tracks
  // (index 0 video, 1 audio): one instant of both clocks.
  bool hasPlayRtpTime(int index) const { return playRtpTimeKnown_[index & 1]; }
  uint32_t getPlayRtpTime(int index) const { return playRtpTime_[index & 1]; }
  void setPlayRtpTime(int index, uint32_t time) {
    playRtpTimeKnown_[index & 1] = true;
    playRtpTime_[index & 1] = time;
  }

 private:
  std::unique_ptr<Sdp> sdp_;
  std::string sessionId_;  // RTSP session id (the part of "Session:" before ';')
  std::string videoSsrc_;  // as the peer wrote it: lower-case hex from a SETUP reply, decimal for recordings
  std::string audioSsrc_;
  uint8_t videoChannel_ = 0;  // video RTP channel; its RTCP on channel + 1
  uint8_t audioChannel_ = 2;  // audio RTP channel; its RTCP on channel + 1
  bool playRtpTimeKnown_[2] = {false, false};
  uint32_t playRtpTime_[2] = {0, 0};
};
