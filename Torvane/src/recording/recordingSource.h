#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "communication/communicatorBase.h"
#include "utils/threadPool.h"

class RecordingFile;
class Sdp;

// Delivers one recorded item into the media graph, on request, as
// InterleavedMessageContainers whose metadata is a fresh
// Metadata::RecordingDownload; the end of the item (and for a file the end of
// each read batch) is an end-of-stream container without a packet.
//
// Calling order: StartReading once; poll isReady; when ready, isValid (false:
// skip the item) and getSdp; then requestNext whenever more is wanted. The
// consumer turns recorded times into output times.
class RecordingSource : public CommunicatorBase {
 public:
  static constexpr int32_t kKind = 20;

  RecordingSource(uint64_t trimStart, uint64_t trimEnd);
  ~RecordingSource() override;

  // Media time (microseconds) between the first delivered packet and the
  // requested start; the consumer does not show that stretch.
  virtual uint64_t trimStartOffset() { return trimStart_; }
  // Media time, from the first delivered packet, at which the item ends; 0 = to the end.
  virtual uint64_t trimEndOffset() { return trimEnd_; }
  virtual bool isValid() = 0;
  virtual void StartReading() = 0;
  virtual void requestNext() = 0;
  virtual void stop() {}

  bool isReady() const { return ready_.load(std::memory_order_acquire); }
  std::shared_ptr<Sdp> getSdp() const { return sdp_; }

 protected:
  void setReady() { ready_.store(true, std::memory_order_release); }
  // An end-of-stream container without a packet, with the metadata given.
  void sendEnd(uint8_t batchEnd, uint64_t previousSegmentStart, uint64_t segmentStart);

  uint64_t trimStart_ = 0;
  uint64_t trimEnd_ = 0;
  std::shared_ptr<Sdp> sdp_;

 private:
  std::atomic<bool> ready_{false};
};

// A recording file: opened and prepared over the trim window on the recording
// thread pool (the whole range read at once, charged to the pool's memory
// budget while the source lives) or, without a pool, on the calling thread
// (chunks of 1 MiB, 20 packets per request so the loop is never held long).
class RecordingFileSource : public RecordingSource {
 public:
  static constexpr int kPacketsPerLoopBatch = 20;

  RecordingFileSource(std::string path, uint64_t trimStart, uint64_t trimEnd,
                      std::shared_ptr<ThreadPool> threadPool, int32_t queueId);
  ~RecordingFileSource() override;

  uint64_t trimStartOffset() override;
  uint64_t trimEndOffset() override;
  bool isValid() override;
  // With a thread pool the source must be shared-owned (the task holds it weakly).
  void StartReading() override;
  void requestNext() override;
  // A running requestNext ends before its next packet.
  void stop() override { stopped_ = true; }

  std::shared_ptr<RecordingFile> getFile() const { return file_; }

 private:
  // Opens and prepares the file; sets the ready flag whatever happened.
  void open(int mode, const std::shared_ptr<ThreadPool::Limiter>& limiter);

  std::string path_;
  std::shared_ptr<ThreadPool> threadPool_;
  int32_t queueId_ = 0;
  bool stopped_ = false;
  std::shared_ptr<RecordingFile> file_;
  std::shared_ptr<ThreadPool::Limiter> limiter_;
};
