#include "muxers/mp4Muxer.h"

#include "mp4writer/mp4Writer.h"
#include "muxers/aacStream.h"
#include "muxers/h264Stream.h"
#include "rtsp/sdp.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

Mp4Muxer::Mp4Muxer() : h264Writer(std::make_unique<mp4_h26x_writer_t>()) {}

Mp4Muxer::~Mp4Muxer() {
  close();
  pendingAudio.clear();
  aacInput.reset();
  h264Input.reset();
  output = nullptr;
}

int Mp4Muxer::onKitOutput(int64_t, const void* bytes, size_t size, void* token) {
  auto* muxer = static_cast<Mp4Muxer*>(token);
  // Both modes write strictly in order: the offset is not needed.
  if (muxer->output) muxer->output(std::string(static_cast<const char*>(bytes), size), false);
  return 0;
}

void Mp4Muxer::init(bool fragmentedFlag, const std::shared_ptr<Sdp>& sdp, Output out) {
  fragmented = fragmentedFlag ? 1 : 0;
  output = std::move(out);
  kitMuxer = mp4WriterOpen(!fragmented, fragmented, this, &Mp4Muxer::onKitOutput);
  h264Input = std::make_unique<H264Stream>(sdp->getSps(), sdp->getPps());
  aacInput = std::make_unique<AACStream>();
  const auto [width, height] = sdp->getVideoResolution();
  if (mp4_h26x_write_init(h264Writer.get(), kitMuxer, static_cast<int>(width), static_cast<int>(height), 0) != 0)
    throw TV_RUNTIME_ERROR("Mp4Muxer - mp4_h26x_write_init failed");
  audioTrack = -1;
  if (sdp->hasChannel(TrackAudio)) {
    const auto [rate, channels] = sdp->getSampleInfo(TrackAudio);
    audioClockRate = rate;
    Mp4TrackSpec spec;
    spec.objectType = 0x40;
    spec.language = "und";
    spec.kind = Mp4TrackAudio;
    spec.timeScale = rate;
    spec.defaultDuration = 0;
    spec.channelCount = channels;
    audioTrack = mp4WriterAddTrack(kitMuxer, spec);
    const std::string config = buildAudioSpecificConfig(*sdp);
    if (MP4E_set_dsi(kitMuxer, audioTrack, config.data(), static_cast<int>(config.size())) != 0)
      throw TV_RUNTIME_ERROR("Mp4Muxer - MP4E_set_dsi failed");
  }
}

void Mp4Muxer::writeMessage(const InterleavedMessageContainer& container) {
  if (container.attributes.endOfStream) {
    // The end of the stream is written whole: the pictures and the sound
    // each input still holds.
    if (kitMuxer && h264Input) writeVideo(h264Input->flush());
    if (kitMuxer && aacInput) {
      if (fragmented && kitMuxer->fragments_count != 0) writePendingAudio();
      putAudio(aacInput->flush());
    }
    close();
    if (output) output(std::string(), true);
    return;
  }
  const InterleavedMessage* message = container.message.get();
  if (!message) return;
  if (message->isRtcp()) {
    if (reports.note(*message) == 0) followVideoReport();
    return;
  }
  if (message->isVideoRtp()) {
    if (!videoStarted) {
      videoStarted = true;
      videoStartTime = container.attributes.time;
      videoStartTimestamp = message->getTimestamp();
    }
    writeVideo(h264Input->process(container));
    return;
  }
  if (message->isAudioRtp()) {
    if (fragmented && kitMuxer && kitMuxer->fragments_count == 0) {
      // The movie box must come first, and it waits for the first picture.
      // Video may stop before that picture is written: only the latest audio
      // is kept then.
      while (!pendingAudio.empty() && (pendingAudio.size() >= kMaxPendingAudio ||
                                       pendingAudioBytes + message->getSize() > kMaxPendingAudioBytes)) {
        if (droppedPendingAudio++ == 0)
          TV_LOG_WARN("Mp4Muxer - no video fragment written yet: early audio dropped");
        pendingAudioBytes -= pendingAudio.front()->message->getSize();
        pendingAudio.pop_front();
      }
      pendingAudio.push_back(std::make_shared<InterleavedMessageContainer>(container));
      pendingAudioBytes += message->getSize();
      return;
    }
    if (fragmented) writePendingAudio();
    writeAudio(container);
  }
}

void Mp4Muxer::writeVideo(const std::list<H264Stream::StreamMsg>& samples) {
  for (const H264Stream::StreamMsg& sample : samples) {
    if (!kitMuxer || mp4_h26x_write_nal(h264Writer.get(), sample.data.get(), static_cast<int>(sample.size),
                                        sample.duration, sample.compositionOffset) != 0)
      throw TV_RUNTIME_ERROR("Mp4Muxer - mp4_h26x_write_nal failed");
  }
}

void Mp4Muxer::followVideoReport() {
  if (!fragmented || !audioStarted || !videoStarted) return;
  // The sound's ticks at the instant the report names, against the
  // picture's presentation of the report's timestamp.
  const SenderReports::Report& video = reports.media[0];
  const std::optional<uint32_t> audioTimestamp =
      reports.timestampAt(1, static_cast<int64_t>(video.ntpTime), audioClockRate);
  if (!audioTimestamp) return;
  const int64_t soundTicks = audioTicks + static_cast<int32_t>(*audioTimestamp - lastAudioTimestamp);
  const int64_t wanted = soundTicks * kVideoClockRate / audioClockRate;
  DecodeTimeline& timeline = h264Input->getTimeline();
  const int64_t drift = wanted - timeline.presentationOf(video.rtpTimestamp);
  // A report further off the sound than two sources' starts may lie apart
  // is the source's clock gone wrong, not a new time line: not followed.
  const int64_t bound = kMaxTrackStartDistance * kVideoClockRate / 1000000;
  if (drift > bound || drift < -bound) {
    TV_LOG_DEBUG("Mp4Muxer - a video sender report " + std::to_string(drift / kVideoClockRate) +
                 " s off the sound is not followed");
    return;
  }
  if (drift > kMaxPictureDrift || drift < -kMaxPictureDrift) timeline.shift(drift);
}

void Mp4Muxer::writeAudio(const InterleavedMessageContainer& container) {
  if (fragmented && !audioStarted && !startAudio(container)) return;
  if (!audioStarted) {
    audioStarted = true;
    audioTicks = startTicks;
  } else {
    audioTicks += static_cast<int32_t>(container.message->getTimestamp() - lastAudioTimestamp);
  }
  lastAudioTimestamp = container.message->getTimestamp();
  putAudio(aacInput->process(container));
}

void Mp4Muxer::writePendingAudio() {
  std::list<std::shared_ptr<InterleavedMessageContainer>> held;
  held.swap(pendingAudio);
  pendingAudioBytes = 0;
  for (const auto& audio : held) writeAudio(*audio);
}

void Mp4Muxer::putAudio(const std::list<AACStream::StreamMsg>& samples) {
  for (const AACStream::StreamMsg& sample : samples) {
    if (!kitMuxer || MP4E_put_sample(kitMuxer, audioTrack, sample.data.get(), static_cast<int>(sample.size),
                                     static_cast<int>(sample.duration), MP4E_SAMPLE_RANDOM_ACCESS) != 0)
      throw TV_RUNTIME_ERROR("Mp4Muxer - MP4E_put_sample failed");
  }
}

bool Mp4Muxer::startAudio(const InterleavedMessageContainer& container) {
  // Both tracks begin at the same instant of the source: the pictures start
  // at the first one (a key frame, possibly replayed from before the sound
  // that follows), the sound where its first sample lies from it. Sound from
  // before the first picture has nothing to be played with.
  int64_t distance = 0;
  const InterleavedMessage& audio = *container.message;
  const std::optional<int64_t> soundAt = reports.timeOf(1, audio.getTimestamp(), audioClockRate);
  const std::optional<int64_t> pictureAt = reports.timeOf(0, videoStartTimestamp, kVideoClockRate);
  if (soundAt && pictureAt) {
    distance = *soundAt - *pictureAt;
  } else {
    const uint64_t time = container.attributes.time;
    if (videoStartTime == 0 || time == 0) return true;
    distance = static_cast<int64_t>(time - videoStartTime);
  }
  TV_LOG_DEBUG("Mp4Muxer - the sound starts " + std::to_string(distance) + " us after the first picture (" +
               (soundAt && pictureAt ? "sender reports" : "wall times") + ")");
  if (distance > kMaxTrackStartDistance || distance < -kMaxTrackStartDistance) return true;
  if (distance < 0) return false;
  const uint64_t ticks = static_cast<uint64_t>(distance) * audioClockRate / 1000000;
  startTicks = static_cast<int64_t>(ticks);
  if (kitMuxer && ticks != 0 && mp4WriterSetStartTime(kitMuxer, audioTrack, ticks) != 0)
    throw TV_RUNTIME_ERROR("Mp4Muxer - mp4WriterSetStartTime failed");
  return true;
}

void Mp4Muxer::close() {
  if (!kitMuxer) return;
  Mp4Writer* kit = kitMuxer;
  kitMuxer = nullptr;
  mp4WriterClose(kit);
  mp4_h26x_write_close(h264Writer.get());
}
