#include "recording/recordingAnalyser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "aliases/mipLevel.h"
#include "recording/recorder.h"
#include "recording/recordingBlock.h"
#include "recording/recordingFile.h"
#include "recording/recordingPath.h"
#include "recording/recordingSource.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

namespace {

// Both paths name one file: the same text once normalised, or (through links)
// the same inode.
bool sameFile(const std::string& a, const std::string& b) {
  if (normalizeAbsolutePath(a) == normalizeAbsolutePath(b)) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

RecordingAnalyser::RecordingAnalyser() : CommunicatorBase(kKind) {}

RecordingAnalyser::~RecordingAnalyser() {
  // A pending read-next must never fire into a half-destroyed analyser.
  readTimer_.reset();
  recorder_.reset();
  source_.reset();
  sessionInfo_.reset();
}

template <typename Step>
void RecordingAnalyser::guarded(Step&& step) {
  try {
    step();
  } catch (const RuntimeError& error) {
    ServerLogger::log(prefix() + ": " + error.what(), ServerLogger::Warning,
                      ServerLogger::sourceName(error.file()), static_cast<unsigned>(error.line()));
    complete(nullptr);
  }
}

void RecordingAnalyser::analyse(const RecordingListItem& item, const std::string& destination,
                                Completion completion) {
  item_ = item;
  destination_ = destination;
  completion_ = std::move(completion);
  // Held for the call: a completion that runs now may release the last owner.
  auto self = sharedSelf<RecordingAnalyser>();
  guarded([&] {
    if (item_.kind != RecordingListItem::File) throw TV_RUNTIME_ERROR("unsupported recording type");
    start();
  });
}

void RecordingAnalyser::start() {
  const RecordingPath sourcePath = expandRecordingPath(item_.location, 0, 0);
  const RecordingPath destinationPath = expandRecordingPath(destination_, 0, 0);

  source_ = std::make_shared<RecordingFileSource>(sourcePath.fullPath, static_cast<uint64_t>(item_.trimStart),
                                                  static_cast<uint64_t>(item_.trimEnd), nullptr, 0);
  source_->addSink(sharedSelf(), nullptr, true, true);
  source_->StartReading();  // without a pool: opened and prepared here
  if (!source_->isReady() || !source_->isValid() || !source_->getSdp()) throw TV_RUNTIME_ERROR("read file error");

  sessionInfo_ = std::make_shared<RtspSessionInfo>();
  sessionInfo_->setSdp(std::make_unique<Sdp>(source_->getSdp()->getText()));
  if (auto header = source_->getFile()->getHeader()) {
    sessionInfo_->setVideoChannel(header->videoChannel);
    sessionInfo_->setAudioChannel(header->audioChannel);
  }

  // The recorder never writes over a file: over the file being read, it
  // writes beside it and the finished file replaces it.
  std::string relativePath = destinationPath.relativePath;
  if (sameFile(sourcePath.fullPath, destinationPath.fullPath)) {
    finalPath_ = destinationPath.fullPath;
    finalRelativePath_ = destinationPath.relativePath;
    relativePath += ".restoring";
    temporaryPath_ = expandRecordingPath(relativePath, 0, 0).fullPath;
  }

  MipLevel level;
  level.pathTemplate = relativePath;
  level.firstSegmentDuration = -1;  // 4294967295 s to the recorder: the output is never split
  level.segmentDuration = -1;
  level.spf = 0;
  level.firstFrameTime = 0;
  recorder_ = std::make_shared<Recorder>("recover_recording", MipLevels{level}, 0, -1, 0, 0, sessionInfo_);
  recorder_->addListener(sharedSelf<RecordingAnalyser>());
  addSink(recorder_, nullptr, true, true);
  source_->requestNext();
}

void RecordingAnalyser::readNext() {
  if (!completion_ || !source_) return;
  guarded([&] { source_->requestNext(); });
}

void RecordingAnalyser::onMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) {
  if (!completion_) return;
  const auto& metadata = container.attributes.metadata;
  if (!metadata) {
    TV_LOG_ERROR(prefix() + " - message metadata not found. Invalid recording source implementation?");
    complete(nullptr);
    return;
  }
  if (container.attributes.endOfStream) {
    if (metadata->batchEnd) {
      // The next batch on the next loop pass, so other requests are served between.
      auto payload = std::make_shared<UserDataCommunicatorWeak>(weakSelf());
      readTimer_ = std::make_unique<EventTimer>(
          [](const std::shared_ptr<UserData>& data) {
            auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
            auto self = weak ? std::static_pointer_cast<RecordingAnalyser>(weak->communicator.lock()) : nullptr;
            if (self) self->readNext();
          },
          payload, std::chrono::microseconds(0), false);
    } else if (recorder_) {
      recorder_->closeSegments(1);  // answered by event 9
    }
    return;
  }
  if (!container.message) return;
  const InterleavedMessage& packet = *container.message;
  const int track = packet.getChannelIndex();  // throws for a packet of neither track
  const uint32_t timestamp = packet.getTimestamp();
  // Unsigned difference: a timestamp that steps back is a wrap-around.
  if (lastTimestamp_[track] != 0) ticks_[track] += static_cast<uint32_t>(timestamp - lastTimestamp_[track]);
  lastTimestamp_[track] = timestamp;

  const uint64_t clockRate = sessionInfo_ && sessionInfo_->getSdp()
                                 ? sessionInfo_->getSdp()->getSampleInfo(track + 1).first
                                 : 0;
  InterleavedMessageContainer copy(std::make_shared<InterleavedMessage>(packet),
                                   container.attributes.deepCopy());
  copy.attributes.time = metadata->segmentStart + (clockRate ? ticks_[track] * 1000000ull / clockRate : 0);
  sendMessageToSinks(copy);
}

void RecordingAnalyser::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                const std::shared_ptr<EventMetadata>& data) {
  if (event == EventCode::Warning || event == EventCode::Error) {
    if (completion_) TV_LOG_WARN(prefix() + " - " + text);
    complete(nullptr);
    return;
  }
  if (event == EventCode::RecordingBlockStart) {
    // Where the recorder really writes: beside the asked-for path when a file lay there.
    auto report = std::dynamic_pointer_cast<MetadataRecordingBlock>(data);
    if (!temporaryPath_.empty() && report && !report->blocks.empty())
      temporaryPath_ = expandRecordingPath(report->blocks.front()->relativePath, 0, 0).fullPath;
    return;
  }
  if (event != EventCode::RecordingBlockCreated) return;
  auto report = std::dynamic_pointer_cast<MetadataRecordingBlock>(data);
  complete(report && !report->blocks.empty() ? report->blocks.front() : nullptr);
}

void RecordingAnalyser::complete(const std::shared_ptr<RecordingBlockData>& result) {
  if (!completion_) return;
  // The completion releases the owner's reference; this call finishes first.
  auto self = sharedSelf<RecordingAnalyser>();
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  std::shared_ptr<RecordingBlockData> block = result;
  if (!temporaryPath_.empty()) {
    // The recorder has closed the file when it reports its block.
    if (block && std::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
      TV_LOG_WARN(prefix() + " - cannot replace " + finalPath_ + " with the restored file");
      block = nullptr;
    }
    if (block) {
      block->relativePath = finalRelativePath_;
    } else {
      // The original is untouched; what was written beside it goes.
      recorder_.reset();
      ::unlink(temporaryPath_.c_str());
    }
  }
  completion(block);
}
