// The switcher's audio stage accepts every call of its interface and, without
// an audio codec in this build, never produces audio or reports an error.

#include <gtest/gtest.h>

#include "communication/dataMessage.h"
#include "rtp/audioProcessing.h"

namespace {

TEST(AudioProcessing, AcceptsEveryCallAndNeverCallsBack) {
  auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
  info->codec = 1;
  info->sampleRate = 48000;
  int outputs = 0;
  int errors = 0;
  auto audio = std::make_shared<AudioProcessing>(
      info, [&](const InterleavedMessageContainer&, const std::string&) { ++outputs; },
      [&] { ++errors; });
  EXPECT_EQ(audio->getAudioPushInfo(), info);

  InterleavedMessageContainer packet;
  packet.message = std::make_shared<InterleavedMessage>();
  for (int i = 0; i < 3; ++i) {
    audio->setMasterAudioStream(packet, "master", 1700000000000000ull);
    audio->setSecondaryAudioStream(packet, "second", 0.5f, 1.5f);
    audio->setAudioLevels(DataMessage(std::string("\x01\x02", 2)), 1.0f, 0.0f);
  }
  audio->clearSecondaryAudioStream();
  audio->stopAudioPush();
  audio->setMasterAudioStream(InterleavedMessageContainer{}, "", 0);
  EXPECT_EQ(outputs, 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(info->sampleRate, 48000);
}

}  // namespace
