#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class InterleavedMessage;

// Turns a stream's 32-bit RTP timestamps into wall-clock times (microseconds
// since 1970), one per packet: each track is unwrapped into a 64-bit tick
// count, anchored to the local clock at its first packet and re-anchored on a
// plausible RTCP sender report. A track whose timestamps step back (a camera's
// clock reset, a restarted encoder, a source seeking its shared media for
// another viewer) goes on: its count continues one frame after the last
// packet, as across a wrap, so the count never runs backwards. Video within a
// second behind the latest picture is a picture sent in decode order
// (B-frames) and keeps its own, earlier time. Belongs to one connection, loop
// thread only.
class TimestampsProcessor {
 public:
  // Clock rates in RTP ticks per second. checkSenderReportClock: take a sender
  // report's time only when it lies within 5 s of the local clock.
  TimestampsProcessor(bool checkSenderReportClock, uint32_t videoClockRate, uint32_t audioClockRate);

  // Wall-clock time of the packet; 0 for RTCP. Throws RuntimeError on a
  // message that is neither video nor audio.
  int64_t process(const std::shared_ptr<InterleavedMessage>& message);

  // The local clock in microseconds since 1970 (tests replace it).
  void setClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  struct Track {
    uint64_t pendingReportNtpTime = 0;    // us since 1970; 0 = no report pending
    uint64_t pendingReportMediaTime = 0;  // the report's RTP timestamp, unwrapped
    uint64_t baseWallClockTime = 0;       // us since 1970; 0 = no base yet
    uint64_t baseMediaTime = 0;           // ticks
    uint64_t mediaTime = 0;               // unwrapped RTP timestamp of the last media packet
    uint32_t lastRtpTimestamp = 0;        // 0 before the first
    uint64_t reportMediaTime = 0;         // unwrapped RTP timestamp of the last sender report
    uint32_t lastReportRtpTimestamp = 0;
    uint32_t frameTicks = 0;              // last forward step of up to a second: one frame
    uint64_t lastStepLogTime = 0;         // us since 1970 of the last logged step back
    int64_t lastTime = 0;                 // us since 1970 given to the last packet in order
    bool zeroClockLogged = false;
  };

  uint64_t now() const;
  void continueAfterStepBack(int index, Track& track, uint32_t timestamp);

  bool checkSenderReportClock_;
  uint32_t videoClockRate_;
  uint32_t audioClockRate_;
  Track tracks_[2];
  std::function<uint64_t()> clock_;
};
