#include "rtsp/timestampsProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "rtp/interleavedMessage.h"
#include "utils/serverLogger.h"

namespace {
constexpr uint64_t kMaxReportDistanceTicks = 99999;
constexpr int64_t kMaxReportClockDistanceSeconds = 5;
// A source that keeps stepping back (on every picture, say) logs once in this time.
constexpr uint64_t kStepLogIntervalMicros = 10000000;
// Video pictures sent in decode order come at most this far (seconds) behind the
// latest one; a step back further than this is the source's clock stepping.
constexpr uint32_t kReorderWindowSeconds = 1;
}  // namespace

TimestampsProcessor::TimestampsProcessor(bool checkSenderReportClock, uint32_t videoClockRate,
                                         uint32_t audioClockRate)
    : checkSenderReportClock_(checkSenderReportClock),
      videoClockRate_(videoClockRate),
      audioClockRate_(audioClockRate) {}

uint64_t TimestampsProcessor::now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The step is the source's, not an error of the stream: the track's count goes
// on one frame after its last packet (the time the next frame was due) and
// the new timestamps count from there, so every time stays after the one
// before, as across a wrap. A sender report still pending may belong to
// either clock and is dropped; later ones follow the new clock.
void TimestampsProcessor::continueAfterStepBack(int index, Track& track, uint32_t timestamp) {
  const uint64_t at = now();
  if (track.lastStepLogTime == 0 || at - track.lastStepLogTime >= kStepLogIntervalMicros) {
    track.lastStepLogTime = at;
    TV_LOG_WARN(std::string("TimestampsProcessor: ") + (index == 0 ? "video" : "audio") +
                " time stepped back, timestamp: " + std::to_string(timestamp) +
                ", previous timestamp: " + std::to_string(track.lastRtpTimestamp) +
                ": the stream goes on from its last time");
  }
  track.mediaTime += track.frameTicks;
  track.lastRtpTimestamp = timestamp;
  track.pendingReportNtpTime = 0;
  track.pendingReportMediaTime = 0;
}

int64_t TimestampsProcessor::process(const std::shared_ptr<InterleavedMessage>& message) {
  const int index = message->getChannelIndex();
  Track& track = tracks_[index];
  const uint32_t t = message->getTimestamp();

  if (message->isRtcp()) {
    if (t == 0) return 0;  // no sender report in the packet
    if (track.lastRtpTimestamp != 0) {
      // Unwrapped against the track's last packet: a report then follows a
      // step of the source's clock as the media does.
      const int64_t delta = static_cast<int32_t>(t - track.lastRtpTimestamp);
      track.reportMediaTime = delta < 0 && static_cast<uint64_t>(-delta) >= track.mediaTime
                                  ? 0  // before the count's start: never adopted
                                  : track.mediaTime + static_cast<uint64_t>(delta);
    } else {
      track.reportMediaTime += static_cast<uint32_t>(t - track.lastReportRtpTimestamp);
    }
    track.lastReportRtpTimestamp = t;
    track.pendingReportNtpTime = message->getNtpTime();
    track.pendingReportMediaTime = track.reportMediaTime;
    return 0;
  }

  const uint32_t clockRate = index == 0 ? videoClockRate_ : audioClockRate_;
  // The count of the packet itself: behind the track's count for a picture
  // presented before the one sent last.
  uint64_t packetMediaTime = 0;
  bool reordered = false;
  if (track.lastRtpTimestamp != 0 && static_cast<int32_t>(t - track.lastRtpTimestamp) < 0) {
    const uint32_t back = track.lastRtpTimestamp - t;
    if (index == 0 && back <= clockRate * kReorderWindowSeconds && back < track.mediaTime) {
      // Video sent in decode order (B-frames): RTP timestamps are presentation
      // times, so such a picture is timed by its own timestamp and the count
      // stays at the latest one; re-basing here would run the clock fast.
      packetMediaTime = track.mediaTime - back;
      reordered = true;
    } else {
      continueAfterStepBack(index, track, t);
    }
  } else {
    const uint32_t step = t - track.lastRtpTimestamp;
    if (track.lastRtpTimestamp != 0 && step != 0 && step <= std::max<uint32_t>(clockRate, 1))
      track.frameTicks = step;
    track.mediaTime += step;
    track.lastRtpTimestamp = t;
  }

  if (track.pendingReportNtpTime != 0 && track.pendingReportMediaTime != 0 && track.mediaTime != 0) {
    const uint64_t distance = track.pendingReportMediaTime > track.mediaTime
                                  ? track.pendingReportMediaTime - track.mediaTime
                                  : track.mediaTime - track.pendingReportMediaTime;
    if (distance <= kMaxReportDistanceTicks) {
      bool adopt = true;
      if (checkSenderReportClock_) {
        const int64_t reportSeconds = static_cast<int64_t>(track.pendingReportNtpTime / 1000000ULL);
        const int64_t nowSeconds = static_cast<int64_t>(now() / 1000000ULL);
        adopt = std::llabs(reportSeconds - nowSeconds) <= kMaxReportClockDistanceSeconds;
      }
      if (adopt) {
        track.baseWallClockTime = track.pendingReportNtpTime;
        track.baseMediaTime = track.pendingReportMediaTime;
      }
    }
  }
  track.pendingReportNtpTime = 0;
  track.pendingReportMediaTime = 0;

  if (track.baseWallClockTime == 0 && track.baseMediaTime != t) {
    track.baseWallClockTime = now();
    track.baseMediaTime = t;
  }

  if (clockRate == 0) {
    // Without a clock rate the ticks mean nothing: time the packet by its
    // arrival instead of dividing by zero.
    if (!track.zeroClockLogged) {
      track.zeroClockLogged = true;
      std::string text = "TimestampsProcessor: no clock rate for the ";
      text.append(index == 0 ? "video" : "audio").append(" track, packets are timed on arrival");
      TV_LOG_WARN(text);
    }
    return static_cast<int64_t>(now());
  }
  if (!reordered) packetMediaTime = track.mediaTime;
  const double ticks = static_cast<double>(static_cast<int64_t>(packetMediaTime - track.baseMediaTime));
  const double offset = ticks / (clockRate * 0.000001);
  // A count far off the base (a broken or hostile stream) must not overflow the conversion.
  int64_t time = static_cast<int64_t>(track.baseWallClockTime);
  if (std::fabs(offset) < 4.0e18) time += static_cast<int64_t>(offset);
  if (reordered) return time;
  // A sender report taken as the new base may lie a little before the time
  // the packets were already given: those that follow keep the last time
  // until the new base overtakes it, so the times never run backwards.
  if (time < track.lastTime) time = track.lastTime;
  track.lastTime = time;
  return time;
}
