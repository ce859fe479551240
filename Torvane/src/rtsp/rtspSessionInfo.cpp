/*
 * Deep-copies a session record, with the copy constructor delegating to the assignment so that
 * both follow one field list.
 */
#include "rtsp/rtspSessionInfo.h"

RtspSessionInfo::RtspSessionInfo(const RtspSessionInfo& other) { *this = other; }

RtspSessionInfo& RtspSessionInfo::operator=(const RtspSessionInfo& other) {
  // Self-assignment would otherwise reset the description before it is read.
  if (this == &other) return *this;
  sdp_.reset();
  if (other.sdp_) sdp_ = std::make_unique<Sdp>(other.sdp_->getText());
  sessionId_ = other.sessionId_;
  videoSsrc_ = other.videoSsrc_;
  audioSsrc_ = other.audioSsrc_;
  videoChannel_ = other.videoChannel_;
  audioChannel_ = other.audioChannel_;
  for (int i = 0; i < 2; ++i) {
    playRtpTimeKnown_[i] = other.playRtpTimeKnown_[i];
    playRtpTime_[i] = other.playRtpTime_[i];
  }
  return *this;
}
