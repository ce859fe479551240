#include "rtp/audioProcessing.h"

#include "communication/dataMessage.h"

AudioProcessing::AudioProcessing(std::shared_ptr<AudioPushInfo> audioPushInfo,
                                 OutputCallback outputCallback, ErrorCallback errorCallback)
    : audioPushInfo_(std::move(audioPushInfo)),
      outputCallback_(std::move(outputCallback)),
      errorCallback_(std::move(errorCallback)) {}

// Without an audio codec there is nothing to decode, mix or encode: the
// master audio is the switcher's audio output as it came.
void AudioProcessing::setMasterAudioStream(const InterleavedMessageContainer& container,
                                           const std::string& sourceName, uint64_t) {
  if (outputCallback_ && container.message) outputCallback_(container, sourceName);
}

void AudioProcessing::setSecondaryAudioStream(const InterleavedMessageContainer&, const std::string&,
                                              float, float) {}

void AudioProcessing::clearSecondaryAudioStream() {}

void AudioProcessing::setAudioLevels(const DataMessage&, float, float) {}

void AudioProcessing::stopAudioPush() {}

void AudioProcessing::stopAudioPush(const AudioPushInfo&) {}
