#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtp/interleavedMessage.h"

class DataMessage;

// The audio stage of a stream switcher: where the master and secondary audio
// streams and pushed audio would be mixed into the switcher's audio output.
// This build has no audio codec (audio push is refused for the same reason),
// so nothing is mixed: the master audio goes through to the output callback
// unchanged (an output that announces audio must carry it), the secondary and
// pushed audio are dropped, and the error callback is never called. The
// switcher makes it once, shared, and calls it as if it mixed.
class AudioProcessing {
 public:
  // Format of pushed audio, as the audio-push connection reads it.
  struct AudioPushInfo {
    uint32_t container = 0;       // 1 "WEBM", 0 anything else
    uint32_t codec = 0;           // 1 "OPUS", 0 anything else
    int32_t channelCount = 0;
    int32_t sampleRate = 0;       // Hz
    int32_t bitsPerChannel = 32;
  };
  // Mixed audio for the switcher's output, with the name of its source.
  using OutputCallback = std::function<void(const InterleavedMessageContainer&, const std::string&)>;
  // Closes the switcher when mixing fails.
  using ErrorCallback = std::function<void()>;

  AudioProcessing(std::shared_ptr<AudioPushInfo> audioPushInfo, OutputCallback outputCallback,
                  ErrorCallback errorCallback);

  // startTime: the switcher's start, microseconds since 1970.
  void setMasterAudioStream(const InterleavedMessageContainer& container, const std::string& sourceName,
                            uint64_t startTime);
  void setSecondaryAudioStream(const InterleavedMessageContainer& container,
                               const std::string& sourceName, float masterLevel, float secondaryLevel);
  void clearSecondaryAudioStream();
  void setAudioLevels(const DataMessage& pushedAudio, float masterLevel, float pushLevel);
  void stopAudioPush();
  // A new push format replaces the previous push.
  void stopAudioPush(const AudioPushInfo& format);

  const std::shared_ptr<AudioPushInfo>& getAudioPushInfo() const { return audioPushInfo_; }

 private:
  std::shared_ptr<AudioPushInfo> audioPushInfo_;
  OutputCallback outputCallback_;
  ErrorCallback errorCallback_;
};
