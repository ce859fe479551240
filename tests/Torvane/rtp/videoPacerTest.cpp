// The pacing of live video: what all pacers together hold stays within their
// budget, however many clients fall behind at once.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../support/scopedValue.h"
#include "../communication/rtpPackets.h"
#include "rtp/videoPacer.h"

namespace {

using rtptest::kIdr;

// Pacers of clients that never drain: each holds what is more than a second
// ahead, until one would pass the budget of all of them; that one drops its
// queue and waits for a key frame, as at its own bound. Their release leaves
// nothing counted.
TEST(VideoPacer, AllPacersTogetherStayWithinTheirBudget) {
  const size_t base = VideoPacer::totalQueuedBytes();
  const tvtest::ScopedValue<size_t> budget(VideoPacer::totalQueueBudget(),
                                           base + 64 * 1024);  // under what the four would hold
  std::vector<uint8_t> slice(1400, 0x11);
  slice[0] = 0x41;
  rtptest::Source source;
  {
    std::vector<std::unique_ptr<VideoPacer>> pacers;
    for (int i = 0; i < 4; ++i) pacers.push_back(std::make_unique<VideoPacer>());
    size_t held = 0, dropped = 0;
    // 25 pictures a second, a key frame at the start only, two seconds.
    for (uint32_t picture = 0; picture < 50; ++picture) {
      const auto packet = source.video(90000 + picture * 3600, picture == 0 ? kIdr : slice);
      for (auto& pacer : pacers) {
        switch (pacer->admit(*packet->message, true, 90000, "cam")) {
          case VideoPacer::Held:
            pacer->hold(std::make_shared<InterleavedMessageContainer>(*packet));
            ++held;
            break;
          case VideoPacer::Dropped:
            ++dropped;
            break;
          default:
            break;
        }
        ASSERT_LE(VideoPacer::totalQueuedBytes(), VideoPacer::totalQueueBudget());
      }
    }
    EXPECT_GT(held, 40u);
    EXPECT_GT(dropped, 0u);
    size_t skipping = 0;
    for (const auto& pacer : pacers) skipping += pacer->isSkipping();
    EXPECT_GE(skipping, 1u);
    pacers[0]->release();
    pacers[1]->drop();
  }
  EXPECT_EQ(VideoPacer::totalQueuedBytes(), base);
}

}  // namespace
