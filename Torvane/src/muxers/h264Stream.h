#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "rtp/interleavedMessage.h"

// Decode times for pictures that arrive in decode order but carry their
// presentation times (RTP timestamps of H.264 are presentation times). With
// B-frames a picture that others refer to comes before them with a later
// timestamp, so the timestamps alone do not rise. A picture's decode time is
// the smallest presentation time still unused once as many pictures wait as
// the stream reorders (the reorder depth, learnt from the pictures seen: the
// most earlier pictures that a later one is presented before). A picture's
// times are given once the next picture is known, so that the depth it
// reveals counts already: a decode time then never lies after its
// presentation. Reordering never crosses a key frame (an IDR picture): there
// the depth is learnt anew and the presentation times still unused are
// dropped, so that switching between sources of other depths adds no lag.
// Wherever the rule would not rise, a decode time is one tick after the one
// before. Without reordering decode and presentation times are the same, so
// a stream without B-frames keeps its timestamps as they are.
class DecodeTimeline {
 public:
  struct Times {
    int64_t decode = 0;        // 90 kHz ticks from the first picture's presentation
    int64_t presentation = 0;  // the same clock
  };
  // A source never reorders over more pictures than a decoder keeps.
  static constexpr size_t kMaxReorderDepth = 16;
  // A presentation time this far before the last decode time is not
  // reordering but a step of the source's clock: the timeline goes on from
  // the latest time instead (1 second).
  static constexpr int64_t kMaxStepBack = kVideoClockRate;

  // The next picture in decode order; the times of the one before it (none
  // for the first picture).
  std::optional<Times> next(uint32_t rtpTimestamp);
  // The picture given last is a key frame.
  void keyframe();
  // The presentation a picture of this timestamp would have now.
  int64_t presentationOf(uint32_t rtpTimestamp) const {
    return started ? presentation + static_cast<int32_t>(rtpTimestamp - lastRtpTimestamp) : 0;
  }
  // Moves the presentation of the pictures still to come (a source whose
  // clock was re-mapped: a switcher's new time line).
  void shift(int64_t ticks) { presentation += ticks; }
  // The times of the picture given last (the end of the stream).
  std::optional<Times> flush();
  size_t reorderDepth() const { return depth; }

 private:
  Times assign(int64_t pictureTime, bool pictureKeyframe);

  bool started = false;
  uint32_t lastRtpTimestamp = 0;
  int64_t presentation = 0;  // of the latest picture, unwrapped
  int64_t lastDecode = 0;
  bool assigned = false;     // a decode time was given
  size_t depth = 0;
  std::multiset<int64_t> unused;  // presentation times not yet taken as decode times
  std::deque<int64_t> recent;     // presentation times of the latest pictures
  bool pending = false;           // the latest picture waits for its times
  int64_t pendingTime = 0;        // its presentation
  bool pendingKeyframe = false;
};

// Rebuilds whole H.264 NAL units (Annex B, each behind 00 00 00 01) from the
// RTP packets of one stream and gives each the decode duration and the
// composition offset of its picture. Works one packet late: a picture's
// duration is known only when the next starts.
class H264Stream {
 public:
  struct StreamMsg {
    std::shared_ptr<uint8_t[]> data;
    uint32_t size = 0;              // bytes
    uint32_t duration = 0;          // 90 kHz ticks of decode time to the next picture
    int32_t compositionOffset = 0;  // presentation minus decode time, 90 kHz ticks
  };

  // The writer's bound of one picture: a larger one is dropped (with a
  // warning) and the stream goes on at the next key frame.
  static constexpr size_t kMaxPictureBytes = 8 * 1024 * 1024;

  // sps, pps: the stream's parameter sets (decoded sprop-parameter-sets),
  // written once, in front of the first unit.
  H264Stream(std::string sps, std::string pps);

  // The units of the picture before the one that the previous packet
  // completed (empty while the pictures go on): a picture's decode time waits
  // for the next picture. In-band parameter sets (packets without a picture)
  // go out as units of the picture they come before. Takes a private copy of
  // the packet.
  std::list<StreamMsg> process(const InterleavedMessageContainer& container);
  // The end of the stream: the units of the pictures still held, the last
  // one lasting as long as the one before it (a picture whose last packet
  // never came is dropped).
  std::list<StreamMsg> flush();

  uint64_t getDroppedPictures() const { return droppedPictures; }
  DecodeTimeline& getTimeline() { return timeline; }

 private:
  void dropPicture();
  // Adds the units of a packet (our own copy, rewritten in place) to the picture in progress.
  void assemble(InterleavedMessage& packet);
  // The parameter sets (SPS, PPS) a packet without a picture carries, alone or aggregated.
  void takeParameterSets(const InterleavedMessage& packet);
  // Hands out the held picture, which lasts until `next`, and holds the picture just completed.
  void release(const DecodeTimeline::Times& completed, std::list<StreamMsg>& out);

  std::string sps;
  std::string pps;
  std::shared_ptr<InterleavedMessage> previous;
  // The unit being assembled from fragments, start code first; grows in place.
  std::string current;
  bool assembling = false;
  std::list<StreamMsg> frameSamples;  // completed units of the picture in progress
  std::list<StreamMsg> heldSamples;   // the picture before, waiting for its successor's decode time
  DecodeTimeline::Times heldTimes;
  bool holding = false;
  uint32_t lastDuration = 0;
  size_t pictureBytes = 0;            // of frameSamples and the unit being assembled
  uint8_t parameterSetsWritten = 0;
  DecodeTimeline timeline;
  bool skipToKeyframe = false;         // a picture was dropped: nothing until a key frame
  uint64_t droppedPictures = 0;
};
