#include "muxers/h264Stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utils/serverLogger.h"

namespace {

const char kStartCode[4] = {0, 0, 0, 1};

// Assembly buffers larger than this are given back after each unit, so that
// one large picture does not keep its memory for the rest of the stream.
constexpr size_t kKeptAssemblyCapacity = 256 * 1024;

H264Stream::StreamMsg sampleOf(const std::string& bytes) {
  H264Stream::StreamMsg sample;
  sample.data = std::shared_ptr<uint8_t[]>(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  sample.size = static_cast<uint32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(sample.data.get(), bytes.data(), bytes.size());
  return sample;
}

template <typename T>
T clamped(int64_t value) {
  return static_cast<T>(std::clamp<int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

std::optional<DecodeTimeline::Times> DecodeTimeline::next(uint32_t rtpTimestamp) {
  const bool first = !started;
  if (first) {
    started = true;
    presentation = 0;
  } else {
    // Signed: a picture presented before the one that came ahead of it.
    presentation += static_cast<int32_t>(rtpTimestamp - lastRtpTimestamp);
  }
  lastRtpTimestamp = rtpTimestamp;
  if (!first && presentation < lastDecode - kMaxStepBack) {
    // The source's clock stepped back: go on after the latest time.
    int64_t latest = lastDecode;
    for (int64_t t : recent) latest = std::max(latest, t);
    presentation = latest + 1;
  }
  size_t presentedLater = 0;
  for (int64_t t : recent)
    if (t > presentation) ++presentedLater;
  depth = std::max(depth, std::min(presentedLater, kMaxReorderDepth));
  recent.push_back(presentation);
  if (recent.size() > kMaxReorderDepth) recent.pop_front();

  std::optional<Times> before;
  if (pending) before = assign(pendingTime, pendingKeyframe);
  pending = true;
  pendingTime = presentation;
  pendingKeyframe = false;
  return before;
}

void DecodeTimeline::keyframe() {
  if (!pending) return;
  pendingKeyframe = true;
  // Nothing after a key frame is presented before anything ahead of it.
  recent.assign(1, pendingTime);
  depth = 0;
}

std::optional<DecodeTimeline::Times> DecodeTimeline::flush() {
  if (!pending) return std::nullopt;
  pending = false;
  return assign(pendingTime, pendingKeyframe);
}

DecodeTimeline::Times DecodeTimeline::assign(int64_t pictureTime, bool pictureKeyframe) {
  // Every picture before a key frame is decoded before it: the presentation
  // times they left unused lie behind.
  if (pictureKeyframe) unused.clear();
  unused.insert(pictureTime);
  int64_t decode = assigned ? lastDecode + 1 : pictureTime;
  if (unused.size() > depth) {
    const int64_t smallest = *unused.begin();
    unused.erase(unused.begin());
    decode = std::max(decode, smallest);
  }
  assigned = true;
  lastDecode = decode;
  return {decode, pictureTime};
}

H264Stream::H264Stream(std::string sps, std::string pps) : sps(std::move(sps)), pps(std::move(pps)) {}

void H264Stream::dropPicture() {
  TV_LOG_WARN("H264Stream - picture larger than " + std::to_string(kMaxPictureBytes) +
              " bytes dropped: the stream goes on at the next key frame");
  frameSamples.clear();
  std::string().swap(current);
  assembling = false;
  pictureBytes = 0;
  skipToKeyframe = true;
  ++droppedPictures;
}

void H264Stream::takeParameterSets(const InterleavedMessage& packet) {
  const uint32_t offset = InterleavedMessage::kHeaderSize + packet.getRtpHeaderSize();
  if (packet.getSize() <= offset) return;
  const uint8_t* payload = packet.getData() + offset;
  const uint32_t length = packet.getSize() - offset;
  const auto take = [&](const uint8_t* unit, uint32_t size) {
    const int type = unit[0] & 0x1F;
    if (size == 0 || (type != 7 && type != 8)) return;
    std::string bytes(kStartCode, 4);
    bytes.append(reinterpret_cast<const char*>(unit), size);
    frameSamples.push_back(sampleOf(bytes));
  };
  if ((payload[0] & 0x1F) != 24) {
    take(payload, length);
    return;
  }
  // STAP-A: 16-bit sizes, each before its unit.
  for (uint32_t at = 1; at + 2 < length;) {
    const uint32_t size = (uint32_t(payload[at]) << 8) | payload[at + 1];
    if (size == 0 || at + 2 + size > length) break;
    take(payload + at + 2, size);
    at += 2 + size;
  }
}

void H264Stream::release(const DecodeTimeline::Times& completed, std::list<StreamMsg>& out) {
  if (holding) {
    const uint32_t duration = clamped<uint32_t>(completed.decode - heldTimes.decode);
    const int32_t compositionOffset = clamped<int32_t>(heldTimes.presentation - heldTimes.decode);
    for (StreamMsg& sample : heldSamples) {
      sample.duration = duration;
      sample.compositionOffset = compositionOffset;
      out.push_back(std::move(sample));
    }
    lastDuration = duration;
  }
  heldSamples.swap(frameSamples);
  frameSamples.clear();
  heldTimes = completed;
  holding = true;
}

std::list<H264Stream::StreamMsg> H264Stream::flush() {
  std::list<StreamMsg> result;
  // The last packet completes the last picture when it ends its frame; a
  // picture cut off in the middle is dropped.
  bool lastComplete = false;
  if (previous && previous->getData()) {
    assemble(*previous);
    lastComplete = previous->isFrameEnd() && !skipToKeyframe && !frameSamples.empty();
  }
  previous.reset();
  const std::optional<DecodeTimeline::Times> last = timeline.flush();
  if (lastComplete && last) {
    release(*last, result);
  } else {
    frameSamples.clear();
  }
  if (!holding) return result;
  // The held picture lasts until the one after it, or as long as the one
  // before it.
  DecodeTimeline::Times end = heldTimes;
  if (last && !lastComplete) {
    end = *last;
  } else {
    end.decode += lastDuration;
  }
  release(end, result);
  heldSamples.clear();
  holding = false;
  return result;
}

void H264Stream::assemble(InterleavedMessage& packet) {
  if (!skipToKeyframe) takeParameterSets(packet);
  uint8_t* frame = const_cast<uint8_t*>(packet.getData());  // our own copy
  const uint32_t payloadOffset = InterleavedMessage::kHeaderSize + packet.getRtpHeaderSize();
  for (const auto& [offset, length] : packet.getNalUnits()) {
    if (skipToKeyframe) break;
    if (length == 0 || static_cast<uint64_t>(offset) + length > packet.getSize()) continue;
    // A fragmentation unit's position is its FU header. The start fragment
    // carries the unit's type there; the unit's own header is the
    // indicator's F and NRI bits with that type.
    const bool fragment = offset == payloadOffset + 1 && (frame[payloadOffset] & 0x1F) == 28;
    if (fragment && (frame[offset] & 0x80))
      frame[offset] = static_cast<uint8_t>((frame[payloadOffset] & 0xE0) | (frame[offset] & 0x1F));
    const char* unit = reinterpret_cast<const char*>(frame + offset);
    if (!assembling) current.clear();
    const size_t before = current.size();
    if (assembling) {
      // A continuation fragment: its bytes after the FU header join the
      // unit, appended in place.
      if (length > 1) current.append(unit + 1, length - 1);
    } else {
      if (!parameterSetsWritten) {
        parameterSetsWritten = 1;
        current.append(kStartCode, 4).append(sps).append(kStartCode, 4).append(pps);
      }
      current.append(kStartCode, 4).append(unit, length);
      assembling = true;
    }
    pictureBytes += current.size() - before;
    if (pictureBytes > kMaxPictureBytes) {
      dropPicture();
      break;
    }
    if (packet.isNalEnd()) {
      frameSamples.push_back(sampleOf(current));
      assembling = false;
      if (current.capacity() > kKeptAssemblyCapacity) std::string().swap(current);
    }
  }
}

std::list<H264Stream::StreamMsg> H264Stream::process(const InterleavedMessageContainer& container) {
  std::list<StreamMsg> result;
  const InterleavedMessage* message = container.message.get();
  if (previous && previous->getData()) {
    assemble(*previous);
    if (previous->isFrameEnd() && message) {
      const std::optional<DecodeTimeline::Times> completed = timeline.next(message->getTimestamp());
      if (completed) release(*completed, result);
      pictureBytes = assembling ? current.size() : 0;
      if (skipToKeyframe && message->isKeyframe()) skipToKeyframe = false;
    }
  } else if (message) {
    timeline.next(message->getTimestamp());
  }
  if (message && message->isKeyframe()) timeline.keyframe();
  previous = message ? std::make_shared<InterleavedMessage>(*message) : nullptr;
  return result;
}
