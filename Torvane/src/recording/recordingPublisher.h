#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "aliases/recordingListItem.h"
#include "communication/communicatorBase.h"
#include "communication/eventListener.h"
#include "communication/eventMetadata.h"
#include "recording/outputStream.h"

class Concat;
class EventTimer;
class RtspSessionInfo;
class UserData;

// The times (microseconds, container time of a frame's last packet) of the
// video frames a playback sent; reported when it ends (event 11).
class MetadataRecordingSent : public EventMetadata {
 public:
  ~MetadataRecordingSent() override;
  std::vector<uint64_t> times;
};

// Plays a recording list as a live stream for one consumer: reads it through
// a Concat, publishes its SDP into the consumer's session record, keeps each
// track's RTP timestamps running on without jumps across recordings and gaps,
// applies speed and spf thinning, and hands every packet to an OutputStream
// that releases it at once or in real time. Reads only when the output can
// take more. Events: 0 and 1 (failures, the Concat's or its own), 2 (the SDP
// is published; media follows), 11 (ended, with the frames sent). Loop
// thread only; must be shared-owned.
class RecordingPublisher : public CommunicatorBase, public EventListener {
 public:
  static constexpr int32_t kKind = 16;
  // Realtime mode: how far ahead of the wall clock the queued packets reach
  // before reading pauses.
  static constexpr int64_t kRealtimeLeadMicros = 200000;
  // The most a recording's sound and picture start apart (seconds); tracks
  // whose recorded clocks put them further apart are unrelated.
  static constexpr double kMaxTrackSkewSeconds = 10;

  // speed: divisor of the media timestamps (other than 1.0 removes the
  // audio); spf: one key frame per spf seconds, no audio (0 = every frame).
  RecordingPublisher(RecordingList list, std::shared_ptr<RtspSessionInfo> sessionInfo,
                     OutputStream::Settings settings, uint32_t spf, bool sendNotification, double speed);
  ~RecordingPublisher() override;

  // readOnLoop: read on the loop thread, not on the recording thread pool, so
  // that the first recording's SDP is published before start returns.
  void start(bool readOnLoop = false);
  // Only the first sink is taken; reading starts on the next loop turn.
  void addSink(const std::shared_ptr<CommunicatorBase>& sink, std::shared_ptr<UserData> userData = {},
               bool dataEnabled = true, bool messagesEnabled = true) override;
  // The consumer's output drained (ignored in realtime mode and once finished).
  void requestNext();
  void appendRecordings(const RecordingList& list);
  bool initializeOutputStream();

  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  void onMessage(const InterleavedMessageContainer& message,
                 const std::shared_ptr<UserData>& userData) override;

  const OutputStream* outputStream() const { return output_.get(); }

 private:
  struct Track {
    uint32_t clockRate = 0;
    int32_t block = -1;
    uint64_t outputTimestamp = 0;
    uint32_t lastRtpTimestamp = 0;
    // The last packet handed out that carried a picture (or audio): its
    // output timestamp, its recorded RTP timestamp and whether it ended its
    // frame. The packets of one access unit must share one timestamp, so the
    // units before a picture (delimiter, parameter sets, SEI) are placed by it.
    bool pictureSent = false;
    uint64_t lastPictureTimestamp = 0;
    uint32_t lastPictureRtp = 0;
    bool lastPictureEnded = true;
    // Video goes out in decode order: with B-frames a picture may present
    // before the one sent ahead of it. The latest presentation time handed
    // out and the shortest recorded step between two pictures (a frame, 0
    // until known); for the current block, whether a picture of it went out,
    // the latest presentation time of the blocks before it (its floor),
    // whether it must start a frame after that, and the shift that keeps all
    // of its pictures after it.
    uint64_t latestPictureTimestamp = 0;
    uint32_t frameTicks = 0;
    bool pictureInBlock = false;
    bool blockStarts = false;
    bool blockAfterFrame = false;
    uint64_t blockFloor = 0;
    uint64_t blockShift = 0;
    // The first picture of the current block, and how far pictures of an
    // open group (shown before the key frame they follow) reach before the
    // first of their block.
    uint64_t blockFirstPicture = 0;
    uint64_t leadTicks = 0;
  };
  // Where the tracks of a new block start: its number, its place (seconds
  // after each track's first output timestamp), how far the first track of
  // the block moved from its recorded clock (seconds) and the block that
  // track came from; which tracks took their start from it.
  struct BlockStart {
    int32_t number = -1;
    double at = 0;
    double shift = 0;
    int32_t from = -1;
    bool taken[2] = {false, false};
  };

  void fetchNext();
  void armFetch();
  bool pushToOutput(const InterleavedMessageContainer& container, uint64_t timestamp);
  // The output timestamp of track k's first packet in a new block (with
  // sound), `step` after its last one by the recorded clock.
  uint64_t blockStart(int k, int64_t step, int32_t previousBlock);
  // Whether a new frame at ts (recorded at rtpTimestamp), at or before the
  // last picture, presents before the picture sent ahead of it (B-frames)
  // rather than repeating a time or going back.
  static bool presentsEarlier(const Track& track, uint64_t ts, uint32_t rtpTimestamp);
  void reportError(const std::string& text, int line);
  static void onFetchTimer(const std::shared_ptr<UserData>& userData);

  RecordingList list_;
  std::shared_ptr<RtspSessionInfo> sessionInfo_;
  std::shared_ptr<Concat> concat_;
  OutputStream::Settings settings_;
  uint64_t spf_ = 0;
  double speed_ = 1.0;
  bool sendNotification_ = false;
  std::unique_ptr<EventTimer> fetchTimer_;
  bool paused_ = false;
  bool finished_ = false;
  Track tracks_[2];
  BlockStart nextBlock_;
  std::unique_ptr<OutputStream> output_;
  std::shared_ptr<MetadataRecordingSent> sentFrames_;
};
