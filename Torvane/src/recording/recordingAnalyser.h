#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "aliases/recordingListItem.h"
#include "communication/communicatorBase.h"
#include "communication/eventListener.h"

class EventTimer;
class Recorder;
class RecordingBlockData;
class RecordingFileSource;
class RtspSessionInfo;

// Rebuilds a recording file whose writer stopped early (no key-frame index,
// no footer): reads every packet back, re-times it from the file header and
// the packets' RTP timestamps, and has a new Recorder write it, with a fresh
// header, index and footer, to a destination path. The file is read on the
// loop thread in small batches, one batch per loop pass.
//
// Must be shared-owned. Every outcome ends in exactly one call of the
// completion: the written file's description, or empty on failure. Loop
// thread only.
class RecordingAnalyser : public CommunicatorBase, public EventListener {
 public:
  static constexpr int32_t kKind = 22;
  using Completion = std::function<void(const std::shared_ptr<RecordingBlockData>&)>;

  RecordingAnalyser();
  ~RecordingAnalyser() override;

  // Expands both paths under the recordings prefix and starts reading. The
  // completion may run before this returns (a file that cannot be read).
  void analyse(const RecordingListItem& item, const std::string& destination, Completion completion);

  void onMessage(const InterleavedMessageContainer& message,
                 const std::shared_ptr<UserData>& userData) override;
  // The recorder's events.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

 private:
  void start();
  void complete(const std::shared_ptr<RecordingBlockData>& result);
  void readNext();
  // Runs a step that may throw RuntimeError; a throw ends the work empty.
  template <typename Step>
  void guarded(Step&& step);
  std::string prefix() const { return "RecordingAnalyser (" + item_.location + ")"; }

  RecordingListItem item_;
  std::string destination_;
  Completion completion_;
  std::shared_ptr<RtspSessionInfo> sessionInfo_;
  std::shared_ptr<RecordingFileSource> source_;
  std::shared_ptr<Recorder> recorder_;
  uint32_t lastTimestamp_[2] = {0, 0};  // RTP, per track (video, audio); 0 = none yet
  uint64_t ticks_[2] = {0, 0};          // RTP ticks since the track's first packet, unwrapped
  std::unique_ptr<EventTimer> readTimer_;
  // Writing over the file being read: the recorder writes beside it and the
  // result replaces it only once it is complete. Empty otherwise.
  std::string temporaryPath_;  // full path of the file being written
  std::string finalPath_;      // full path it is renamed to
  std::string finalRelativePath_;
};
