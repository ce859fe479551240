// The switcher's audio stage accepts every call of its interface and, without
// an audio codec in this build, passes the master audio through unchanged,
// drops the secondary and pushed audio and never reports an error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "communication/dataMessage.h"
#include "rtp/audioProcessing.h"

namespace {

TEST(AudioProcessing, PassesOnlyTheMasterAudioAndNeverFails) {
  auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
  info->codec = 1;
  info->sampleRate = 48000;
  int outputs = 0;
  int errors = 0;
  std::vector<std::string> sources;
  auto audio = std::make_shared<AudioProcessing>(
      info,
      [&](const InterleavedMessageContainer& c, const std::string& source) {
        ++outputs;
        sources.push_back(source);
        EXPECT_NE(c.message, nullptr);
      },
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
  audio->stopAudioPush(*info);
  // An end marker without a packet carries nothing to pass on.
  audio->setMasterAudioStream(InterleavedMessageContainer{}, "", 0);
  EXPECT_EQ(outputs, 3);
  EXPECT_EQ(sources, std::vector<std::string>(3, "master"));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(info->sampleRate, 48000);
}

}  // namespace
