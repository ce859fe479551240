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

DecodeTimeline::Times DecodeTimeline::next(uint32_t rtpTimestamp) {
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
  unused.insert(presentation);

  int64_t decode = first ? presentation : lastDecode + 1;
  if (unused.size() > depth) {
    const int64_t smallest = *unused.begin();
    unused.erase(unused.begin());
    decode = std::max(decode, smallest);
  }
  lastDecode = decode;
  return {decode, presentation};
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

std::list<H264Stream::StreamMsg> H264Stream::process(const InterleavedMessageContainer& container) {
  std::list<StreamMsg> result;
  const InterleavedMessage* message = container.message.get();
  if (previous && previous->getData()) {
    uint8_t* frame = const_cast<uint8_t*>(previous->getData());  // our own copy
    const uint32_t payloadOffset = InterleavedMessage::kHeaderSize + previous->getRtpHeaderSize();
    for (const auto& [offset, length] : previous->getNalUnits()) {
      if (skipToKeyframe) break;
      if (length == 0 || static_cast<uint64_t>(offset) + length > previous->getSize()) continue;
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
      if (previous->isNalEnd()) {
        frameSamples.push_back(sampleOf(current));
        assembling = false;
        if (current.capacity() > kKeptAssemblyCapacity) std::string().swap(current);
      }
    }
    if (previous->isFrameEnd() && message) {
      const DecodeTimeline::Times next = timeline.next(message->getTimestamp());
      const uint32_t duration = clamped<uint32_t>(next.decode - pictureTimes.decode);
      const int32_t compositionOffset = clamped<int32_t>(pictureTimes.presentation - pictureTimes.decode);
      for (StreamMsg& sample : frameSamples) {
        sample.duration = duration;
        sample.compositionOffset = compositionOffset;
        result.push_back(std::move(sample));
      }
      frameSamples.clear();
      pictureBytes = assembling ? current.size() : 0;
      pictureTimes = next;
      if (skipToKeyframe && message->isKeyframe()) skipToKeyframe = false;
    }
  } else if (message) {
    pictureTimes = timeline.next(message->getTimestamp());
  }
  previous = message ? std::make_shared<InterleavedMessage>(*message) : nullptr;
  return result;
}
