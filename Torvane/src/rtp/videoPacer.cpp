#include "rtp/videoPacer.h"

#include <algorithm>

#include "utils/serverLogger.h"

namespace {
size_t g_queuedBytes = 0;  // loop thread only: the queues of all pacers
}  // namespace

size_t& VideoPacer::totalQueueBudget() {
  static size_t budget = 32 * 1024 * 1024;
  return budget;
}

size_t VideoPacer::totalQueuedBytes() { return g_queuedBytes; }

VideoPacer::~VideoPacer() { g_queuedBytes -= queueBytes; }

VideoPacer::Verdict VideoPacer::admit(const InterleavedMessage& packet, bool paced, uint32_t clockRate,
                                      const std::string& streamName) {
  if (skipping) {
    if (!packet.isKeyframe()) {
      ++dropped;
      return Dropped;
    }
    skipping = false;
  }
  const uint32_t timestamp = packet.getTimestamp();
  if (!hasBase) {
    hasBase = true;
    baseTimestamp = timestamp;
  }
  if (paced && clockRate != 0) {
    const double seconds = static_cast<double>(static_cast<int32_t>(timestamp - baseTimestamp)) / clockRate;
    lagSeconds = std::max(lagSeconds, seconds);
  }
  // Once anything waits the lag is above one second until the next drain, so
  // nothing overtakes held video.
  if (lagSeconds <= 1.0) return Send;
  if (stallSeconds > 0 && lagSeconds > stallSeconds) return Stalled;
  if (packet.isKeyframe() && lagSeconds > 2.0 && !queue.empty()) {
    TV_LOG_DEBUG(streamName + " - connection too slow, packets dropped");
    dropped += queue.size();
    drop();
  }
  if (queue.size() >= kMaxQueuePackets || queueBytes + packet.getSize() > kMaxQueueBytes ||
      g_queuedBytes + packet.getSize() > totalQueueBudget()) {
    // Key frames far apart: the held video stops at its bound and the client
    // resumes at the next key frame.
    TV_LOG_DEBUG(streamName + " - connection too slow, pace queue full: video dropped until the next key frame");
    dropped += queue.size() + 1;
    drop();
    skipping = true;
    return Dropped;
  }
  return Held;
}

void VideoPacer::hold(std::shared_ptr<InterleavedMessageContainer> copy) {
  if (!copy || !copy->message) return;
  queueBytes += copy->message->getSize();
  g_queuedBytes += copy->message->getSize();
  queue.push_back(std::move(copy));
}

std::deque<std::shared_ptr<InterleavedMessageContainer>> VideoPacer::release() {
  hasBase = false;
  baseTimestamp = 0;
  lagSeconds = 0;
  std::deque<std::shared_ptr<InterleavedMessageContainer>> held;
  held.swap(queue);
  g_queuedBytes -= queueBytes;
  queueBytes = 0;
  return held;
}

void VideoPacer::drop() {
  queue.clear();
  g_queuedBytes -= queueBytes;
  queueBytes = 0;
}

void VideoPacer::skipToKeyframe() {
  drop();
  skipping = true;
}
