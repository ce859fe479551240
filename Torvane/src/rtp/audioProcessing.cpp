#include "rtp/audioProcessing.h"

#include "communication/dataMessage.h"

AudioProcessing::AudioProcessing(std::shared_ptr<AudioPushInfo> audioPushInfo,
                                 OutputCallback outputCallback, ErrorCallback errorCallback)
    : audioPushInfo_(std::move(audioPushInfo)),
      outputCallback_(std::move(outputCallback)),
      errorCallback_(std::move(errorCallback)) {}

// Without an audio codec there is nothing to decode, mix or encode: the
// switcher's audio output stays empty.
void AudioProcessing::setMasterAudioStream(const InterleavedMessageContainer&, const std::string&,
                                           uint64_t) {}

void AudioProcessing::setSecondaryAudioStream(const InterleavedMessageContainer&, const std::string&,
                                              float, float) {}

void AudioProcessing::clearSecondaryAudioStream() {}

void AudioProcessing::setAudioLevels(const DataMessage&, float, float) {}

void AudioProcessing::stopAudioPush() {}
