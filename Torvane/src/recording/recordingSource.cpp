#include "recording/recordingSource.h"

#include <limits>

#include "recording/recordingFile.h"
#include "recording/recordingPath.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "utils/serverLogger.h"

namespace {

MessageAttributes attributes(uint8_t endOfStream, uint8_t batchEnd, uint64_t previousSegmentStart,
                             uint64_t segmentStart) {
  MessageAttributes out;
  out.endOfStream = endOfStream != 0;
  out.binary = true;
  out.time = 0;
  out.shared = std::make_shared<bool>(false);
  out.metadata = std::make_shared<Metadata::RecordingDownload>();
  out.metadata->blockNumber = -1;
  out.metadata->preRoll = 0;
  out.metadata->batchEnd = batchEnd;
  out.metadata->previousSegmentStart = previousSegmentStart;
  out.metadata->segmentStart = segmentStart;
  return out;
}

}  // namespace

RecordingSource::RecordingSource(uint64_t trimStart, uint64_t trimEnd)
    : CommunicatorBase(kKind), trimStart_(trimStart), trimEnd_(trimEnd) {}

RecordingSource::~RecordingSource() = default;

void RecordingSource::sendEnd(uint8_t batchEnd, uint64_t previousSegmentStart, uint64_t segmentStart) {
  InterleavedMessageContainer end(nullptr, attributes(1, batchEnd, previousSegmentStart, segmentStart));
  sendMessageToSinks(end);
}

RecordingFileSource::RecordingFileSource(std::string path, uint64_t trimStart, uint64_t trimEnd,
                                         std::shared_ptr<ThreadPool> threadPool, int32_t queueId)
    : RecordingSource(trimStart, trimEnd),
      path_(std::move(path)),
      threadPool_(std::move(threadPool)),
      queueId_(queueId) {}

RecordingFileSource::~RecordingFileSource() = default;

void RecordingFileSource::StartReading() {
  if (!threadPool_) {
    open(RecordingFile::ReadChunked, nullptr);
    return;
  }
  // Throws std::bad_weak_ptr when the source is not shared-owned.
  std::weak_ptr<RecordingFileSource> weak = std::static_pointer_cast<RecordingFileSource>(shared_from_this());
  threadPool_->submit(queueId_, [weak](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
    auto self = weak.lock();
    if (!self) return;  // released before its turn: nothing to read for
    self->open(RecordingFile::ReadWhole, limiter);
  });
}

void RecordingFileSource::open(int mode, const std::shared_ptr<ThreadPool::Limiter>& limiter) {
  auto file = std::make_shared<RecordingFile>();
  // Read only inside the recordings prefix, also where a link points.
  std::string realPath;
  CheckedRecordingPath checked;
  const std::string pathError = resolveRecordingReadPath(path_, realPath, &checked);
  if (!pathError.empty()) {
    // A missing file is an ordinary unplayable entry; a path leading out is worth a warning.
    if (pathError.rfind(kRecordingFileMissing, 0) == 0)
      TV_LOG_DEBUG("RecordingFileSource - " + pathError);
    else
      TV_LOG_WARN("RecordingFileSource - " + pathError);
  }
  if (pathError.empty() && file->open(checked.path, RecordingFile::Read, mode, checked.root)) {
    const std::string sdp = file->getSdp();
    if (!sdp.empty()) {
      sdp_ = std::make_shared<Sdp>(sdp);
      if (file->prepare(trimStart_, trimEnd_)) {
        file_ = file;
        if (limiter) {
          limiter_ = limiter;
          limiter_->add(static_cast<uint32_t>(std::min<uint64_t>(file->byteCount(), UINT32_MAX)));
        }
      }
    }
  }
  // Everything above is written before the flag; the loop reads it only after.
  setReady();
}

bool RecordingFileSource::isValid() { return file_ != nullptr; }

uint64_t RecordingFileSource::trimStartOffset() {
  if (!file_) return 0;
  const uint64_t start = file_->startPositionTime();
  return start < trimStart_ ? trimStart_ - start : 0;
}

uint64_t RecordingFileSource::trimEndOffset() {
  if (trimEnd_ == 0 || !file_) return 0;
  const uint64_t start = file_->startPositionTime();
  // An end at or before where reading starts ends the item at once (0 would mean no end).
  return trimEnd_ > start ? trimEnd_ - start : 1;
}

void RecordingFileSource::requestNext() {
  if (!file_) return;
  // Held for the call: the consumer releases this source when its end arrives.
  auto self = weak_from_this().lock();
  auto file = file_;
  auto header = file->getHeader();
  const uint64_t previous = header ? header->previousSegmentStart : 0;
  const uint64_t start = header ? header->segmentStart : 0;
  // Reads from disk on this (loop) thread come in small batches.
  const int limit = file->readsInChunks() ? kPacketsPerLoopBatch : std::numeric_limits<int32_t>::max();
  int count = 0;
  while (!stopped_) {
    std::shared_ptr<InterleavedMessage> message = file->readMessage();
    if (!message) {
      sendEnd(0, previous, start);
      return;
    }
    InterleavedMessageContainer container(message, attributes(0, 0, previous, start));
    sendMessageToSinks(container);
    if (++count >= limit) {
      if (!stopped_) sendEnd(1, previous, start);
      return;
    }
  }
}
