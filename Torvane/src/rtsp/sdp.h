#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A stream's session description: the SDP text plus lazily read, cached values
// of its first video ("m=video", channel 1) and first audio ("m=audio",
// channel 2) track. The text is never parsed as a whole; each query searches
// it with a few fixed literals. Used on the event-loop thread only.

enum TrackType : int { TrackNone = 0, TrackVideo = 1, TrackAudio = 2, TrackAll = 3 };

int trackTypeFromName(const std::string& name);  // "av" 3, "video" 1, "audio" 2, else 0
std::string trackTypeName(int type);             // 1 "video", 2 "audio", -1 "av", else "unknown"
std::string trackTypeListName(int bits);         // "video", "audio", "video, audio" or ""

// Text helpers over an SDP text; channel 1 (video) or 2 (audio).
std::string getMediaSection(const std::string& text, int channel);
std::string getChannelSection(const std::string& text, int channel);  // throws for other channels
std::string getSectionControl(const std::string& text, int channel);
std::string setSectionControl(const std::string& text, int channel, const std::string& value);
std::pair<uint32_t, uint32_t> getSampleInfo(const std::string& text, int channel);  // (clock rate, channels)
// Gives one media section (from its "m=" line) another payload type: the token
// of the "m=" line and the keys of its rtpmap and fmtp lines, nothing else.
// False, the section unchanged, when the "m=" line names no payload type.
bool renumberSectionPayloadType(std::string& section, const std::string& payloadType);
std::string getSpropParameterSets(const std::string& text);

struct SdpTrackInfo {
  std::string type;  // "video" or "audio"
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sampleRate = 0;  // the track's RTP clock rate
  uint32_t channelCount = 0;
  uint32_t h264ProfileIdc = 0;
  uint32_t h264Constraints = 0;
  uint32_t h264LevelIdc = 0;
};

struct H264Profile {
  uint32_t profileIdc = 0;   // 0 = not read
  uint32_t constraints = 0;  // constraint_set0..5 flags and the two reserved bits
  uint32_t levelIdc = 0;
};

class Sdp {
 public:
  explicit Sdp(const std::string& text);
  // A copy starts from the text alone, with empty caches.
  Sdp(const Sdp& other) : Sdp(other.text_) {}
  Sdp& operator=(const Sdp& other);

  const std::string& getText() const { return text_; }

  const std::string& getVideoControl();
  const std::string& getAudioControl();
  const std::string& getControl(int channel);  // throws RuntimeError for channels other than 1, 2
  bool hasChannel(int channel);
  void setControl(int channel, const std::string& value);

  const std::string& getVideoPayloadType();
  const std::string& getAudioPayloadType();
  const std::string& getPayloadType(int channel);

  std::pair<uint32_t, uint32_t> getVideoSampleInfo();  // (clock rate Hz, channel count)
  std::pair<uint32_t, uint32_t> getAudioSampleInfo();
  std::pair<uint32_t, uint32_t> getSampleInfo(int channel);

  const std::string& getSpropParameterSets();
  int32_t getPacketizationMode();
  int32_t getAudioProfileLevelId();  // -1 when absent
  void setAudioProfileLevelId(uint32_t value);
  int32_t getAudioBitrate();         // -1 when absent
  void replaceRange(const std::string& range);  // e.g. "npt=0-"
  void removeRange(const std::string& range) { replaceRange(range); }
  void filterTracks(int bits);
  void resetCache();

  // H.264 and AAC values derived from the description.
  const std::string& getSps();  // decoded bytes; empty when absent
  const std::string& getPps();
  std::pair<uint32_t, uint32_t> getVideoResolution();  // (width, height) from the SPS
  H264Profile getH264Profile();                        // from the fmtp profile-level-id
  int32_t getAudioObjectType();                        // MPEG-4 audio object type; 0 when absent

  std::vector<SdpTrackInfo> getTrackInfoList();

 private:
  struct TrackCache {
    bool controlRead = false;
    std::string control;
    bool payloadTypeRead = false;
    std::string payloadType;
    bool sampleInfoRead = false;
    uint32_t clockRate = 0;
    uint32_t channelCount = 0;
  };
  TrackCache& cacheFor(int channel, const char* what);

  std::string text_;
  TrackCache video_;
  TrackCache audio_;
  int32_t packetizationMode_ = -1;
  H264Profile h264Profile_;
  std::string spropParameterSets_;
  std::string sps_;
  std::string pps_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t audioProfileLevelId_ = -1;
  int32_t audioObjectType_ = -1;
  int32_t audioBitrate_ = -1;
};

// Reads a sequence parameter set (one Base64 element of sprop-parameter-sets)
// bit by bit. Reads past the last byte give zero bits and mark the reader as
// overrun; Exp-Golomb codes longer than 32 bits read as overrun too.
class SpsBitReader {
 public:
  explicit SpsBitReader(const std::string& base64Element);
  static SpsBitReader fromBytes(std::string bytes);

  uint32_t readBit();
  uint32_t readBits(int n);  // n <= 32
  uint32_t readUnsignedExpGolomb();
  int32_t readSignedExpGolomb();
  // (width, height); (0, 0) when the SPS is missing, truncated or out of range.
  std::pair<uint32_t, uint32_t> parseResolution();
  bool overrun() const { return overrun_; }

 private:
  SpsBitReader() = default;
  std::string bytes_;
  int64_t position_ = 0;
  bool overrun_ = false;
};

// Reads the start of an MPEG-4 AudioSpecificConfig given in hexadecimal.
class AudioSpecificConfigReader {
 public:
  explicit AudioSpecificConfigReader(const std::string& hex);
  uint32_t readBits(int n);  // zero bits past the last byte
  uint32_t readAudioObjectType();

 private:
  std::string bytes_;
  int64_t position_ = 0;
};

uint8_t samplingFrequencyIndex(uint32_t rate);  // 255 for rates outside the table
// Two or more bytes: object type, frequency index (or escaped rate), channels.
std::string buildAudioSpecificConfig(Sdp& sdp);

bool CheckVideoCompatibility(Sdp& a, Sdp& b);
bool CheckAudioCompatibility(Sdp& a, Sdp& b);
bool checkStreamCompatibility(Sdp& a, Sdp& b);

// "baseline", "main", "high" or "unknown"; "3.1" for level 31, "9" for 9.
std::string h264ProfileName(uint32_t profileIdc);
std::string h264LevelName(uint32_t levelIdc);

// The JSON object describing one track, without blanks.
std::string streamDescriptionJson(const SdpTrackInfo& info);
// "[" + streamDescriptionJson of each track + "]".
std::string streamListJson(Sdp& sdp);
