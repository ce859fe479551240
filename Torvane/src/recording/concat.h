#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aliases/recordingListItem.h"
#include "communication/communicatorBase.h"
#include "rtp/keyFrameBuffer.h"

class EventTimer;
class RecordingSource;
class Sdp;
class ThreadPool;
class UserData;

// Plays a recording list as one stream of containers, batch by batch on
// request: one recording source per entry, played in order (read-ahead of
// them started before they are needed). Each media message is stamped with
// the wall-clock time it was recorded (entry trim start + segment start +
// media time elapsed in the entry - the part skipped before the trim start),
// numbered with its block (a continuous run of segment files), and cut to its
// entry's trim window, the video starting at the key frame before the trim
// start (pre-roll). Its one consumer, the recording publisher, is its listener
// and sink.
//
// Events: 0 no entry can be played; 1 a container without metadata; 2 the
// first playable entry is ready (getSdp from then on). Loop thread only.
class Concat : public CommunicatorBase {
 public:
  static constexpr int32_t kKind = 19;
  static constexpr int64_t kRetryMicros = 5000;  // polling a source that is not ready

  // readAhead: sources started from the current one on (1 or 3). preRollMode
  // 0: the frames before the trim start go out with the time of the last of
  // them and no audio; 1: with their own times and the audio.
  Concat(RecordingList list, std::shared_ptr<ThreadPool> threadPool, uint32_t readAhead,
         uint32_t preRollMode);
  ~Concat() override;

  // Once, after the consumer became listener and sink. Must be shared-owned.
  void start();
  void requestNext();
  // Adds entries to a running list; the consumer asks for them.
  void appendRecordings(const RecordingList& list);
  std::shared_ptr<Sdp> getSdp() const { return sdp_; }

  void onMessage(const InterleavedMessageContainer& message,
                 const std::shared_ptr<UserData>& userData) override;

 private:
  void requestOnce();
  void createSources(size_t from);
  void startPendingSources();
  void openCurrentSource();
  void advanceSource();
  void sendMessage(const InterleavedMessageContainer& container);
  // Ahead of an entry's first video: the parameter sets of its description
  // when they differ from those last given.
  void giveParameterSets(const InterleavedMessageContainer& firstVideo);
  void flushPreroll();
  void reportError(uint32_t event, const std::string& text, int line);
  // Whether the current slot holds a source that can play (a ready one).
  RecordingSource* currentSource() const;
  static void onOpenRetryTimer(const std::shared_ptr<UserData>& userData);
  static void onRequestRetryTimer(const std::shared_ptr<UserData>& userData);

  RecordingList list_;
  std::shared_ptr<ThreadPool> threadPool_;
  uint32_t readAhead_ = 1;
  uint32_t preRollMode_ = 0;
  std::shared_ptr<Sdp> sdp_;
  std::vector<std::shared_ptr<RecordingSource>> sources_;
  uint32_t started_ = 0;
  uint32_t current_ = 0;
  int32_t firstSeen_ = 0;
  uint32_t lastTimestamp_[2] = {0, 0};  // RTP, per track (video, audio); 0 = none yet
  uint64_t elapsedTicks_[2] = {0, 0};
  bool trimReached_ = false;
  bool parameterSetsChecked_ = false;  // for the current entry
  std::string givenSps_, givenPps_;
  KeyframeBuffer preRoll_{true};
  std::unique_ptr<EventTimer> openRetryTimer_;
  std::unique_ptr<EventTimer> requestRetryTimer_;
  uint32_t blockCounter_ = 0;
  uint64_t lastSegmentStart_ = 0;
  int64_t lastTrimEnd_ = 0;
  bool paused_ = false;
  bool endSent_ = false;
  bool requesting_ = false;    // requestNext is on the stack
  bool requestAgain_ = false;  // asked again meanwhile: the loop goes round once more
};
