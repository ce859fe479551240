/*
 * Reads and edits session descriptions as plain text: free functions find media sections and
 * attributes by substring search, and Sdp wraps one text with values that are parsed on first use
 * and then cached. Getters therefore change the object, and an edit has to patch or reset the
 * cached values it affects. The video parameter sets go through a bit reader to give the picture
 * size, and the audio config goes through a second reader to give the object type, from which the
 * binary config can be rebuilt. The compatibility checks and JSON reports work through the same
 * caching getters.
 */
#include "rtsp/sdp.h"

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <limits>

#include "rtsp/rtspMessage.h"
#include "utils/httpAuth.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

std::string lowerCopy(const std::string& text) { return StringUtils::ToLowerCopy(text); }

std::string trimCopy(std::string text) { return StringUtils::Trim(text); }

std::vector<std::string> splitChar(const std::string& text, char delimiter, unsigned maxParts = 0) {
  std::vector<std::string> parts;
  return splitByChar(text, delimiter, parts, maxParts);
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> parts;
  return splitByString(text, delimiter, parts);
}

// A failed parse still overwrites out, so a caller that wants a fallback has to set it after a
// false result.
bool readUnsigned(const std::string& text, uint32_t& out) {
  bool ok = false;
  out = parseUnsigned(text, &ok);
  return ok;
}

// Takes exactly one track type; other values give null, which callers answer with their own
// not-found result.
const char* mediaLine(int channel) {
  if (channel == TrackVideo) return "m=video";
  if (channel == TrackAudio) return "m=audio";
  return nullptr;
}

// Start and end of a channel's control value in the text; false when absent.
bool findControl(const std::string& text, int channel, size_t& begin, size_t& end) {
  const char* line = mediaLine(channel);
  if (line == nullptr) return false;
  size_t m = text.find(line);
  if (m == std::string::npos) return false;
  size_t control = text.find("a=control:", m);
  if (control == std::string::npos) return false;
  // "a=control:" is 10 characters long, so begin is the first character of the value.
  begin = control + 10;
  end = text.find("\r\n", begin);
  // A last line without a line break runs to the end of the text.
  if (end == std::string::npos) end = text.size();
  return true;
}

}  // namespace

// ---- track types -----------------------------------------------------------

int trackTypeFromName(const std::string& name) {
  // The match is exact and in lower case only.
  if (name == "av") return TrackAll;
  if (name == "video") return TrackVideo;
  if (name == "audio") return TrackAudio;
  return TrackNone;
}

// Error messages pass invalid channels here, so an unlisted value has to give a word rather than
// throw.
std::string trackTypeName(int type) {
  switch (type) {
    case TrackVideo: return "video";
    case TrackAudio: return "audio";
    case -1: return "av";
    default: return "unknown";
  }
}

// Both bits give "video, audio", neither gives an empty string.
std::string trackTypeListName(int bits) {
  std::string out;
  if (bits & TrackVideo) out = trackTypeName(TrackVideo);
  if (bits & TrackAudio) {
    if (!out.empty()) out += ", ";
    out += trackTypeName(TrackAudio);
  }
  return out;
}

// ---- text helpers ------------------------------------------------------------

std::string getMediaSection(const std::string& text, int channel) {
  const char* line = mediaLine(channel);
  if (line == nullptr) return {};
  size_t m = text.find(line);
  if (m == std::string::npos) return {};
  // The 7 characters skipped are "m=video" or "m=audio" itself. Adding 2 to the match keeps the
  // CRLF before the next "m=", so the section ends with its own line break.
  size_t next = text.find("\r\nm=", m + 7);
  if (next != std::string::npos) return text.substr(m, next + 2 - m);
  std::string section = text.substr(m);
  // The last section may lack its line break; it is added so that sections end alike wherever they
  // stand in the text.
  if (section.size() < 2 || section.compare(section.size() - 2, 2, "\r\n") != 0) section += "\r\n";
  return section;
}

// Stricter than getMediaSection: an invalid channel throws, while a valid one that the text lacks
// still gives an empty string.
std::string getChannelSection(const std::string& text, int channel) {
  if (channel != TrackVideo && channel != TrackAudio) {
    throw TV_RUNTIME_ERROR("SDP: Get channel control part for invalid channel: " + trackTypeName(channel));
  }
  return getMediaSection(text, channel);
}

// For "a=control:trackID=1" the result is "trackID=1". An absent control and a blank one both give
// an empty string.
std::string getSectionControl(const std::string& text, int channel) {
  size_t begin, end;
  if (!findControl(text, channel, begin, end)) return {};
  return text.substr(begin, end - begin);
}

// Edits a copy and replaces the value only; without a control line the text comes back unchanged.
std::string setSectionControl(const std::string& text, int channel, const std::string& value) {
  size_t begin, end;
  if (!findControl(text, channel, begin, end)) return text;
  std::string out = text;
  out.replace(begin, end - begin, value);
  return out;
}

// The payload type of an SDP media section: the fourth token of its "m=" line.
static std::string sectionPayloadType(const std::string& section) {
  const size_t lineEnd = section.find_first_of("\r\n");
  const std::string line = section.substr(0, lineEnd);
  size_t position = 0;
  // Steps past three spaces: in "m=video 0 RTP/AVP 96" that leaves position at "96". A line with
  // fewer tokens has no payload type.
  for (int token = 0; token < 3; ++token) {
    position = line.find(' ', position);
    if (position == std::string::npos) return {};
    ++position;
  }
  const size_t end = line.find(' ', position);
  // When the line lists several payload types, only the first one is returned.
  return line.substr(position, end == std::string::npos ? std::string::npos : end - position);
}

// Renumbers one media section's payload type: the token of the "m=" line and
// the keys of its rtpmap and fmtp lines. Nothing else in the section changes
// (parameter values such as sprop-parameter-sets or config may well hold the
// same digits). A section whose "m=" line names no payload type stays as it is.
bool renumberSectionPayloadType(std::string& section, const std::string& to) {
  // Taken before any edit, because the attribute lines below are matched against the old number.
  const std::string from = sectionPayloadType(section);
  if (from.empty()) return false;
  const size_t lineEnd = section.find_first_of("\r\n");
  const std::string line = section.substr(0, lineEnd);
  size_t position = 0;
  // No check for a missing space is needed: a non-empty payload type proves that the line has all
  // three.
  for (int token = 0; token < 3; ++token) position = line.find(' ', position) + 1;
  section.replace(position, from.size(), to);
  for (const char* key : {"a=rtpmap:", "a=fmtp:"}) {
    const std::string old = std::string(key) + from;
    // The search resumes one character after each hit, so it moves on even when the new number
    // equals the old one.
    for (size_t at = section.find(old); at != std::string::npos; at = section.find(old, at + 1)) {
      const size_t after = at + old.size();
      // Only the whole number: "a=rtpmap:96 " must not match "a=rtpmap:960 ".
      if (after < section.size() && section[after] != ' ' && section[after] != '\r' && section[after] != '\n')
        continue;
      // Text inside another attribute's value can look like a key, so the key must open its line.
      const bool lineStart = at == 0 || section[at - 1] == '\n';
      if (!lineStart) continue;
      // Replaces the digits behind the key only: 96 to 97 turns "a=rtpmap:96 H264/90000" into
      // "a=rtpmap:97 H264/90000".
      section.replace(at + std::string(key).size(), from.size(), to);
    }
  }
  return true;
}

// Returns the clock rate and channel count of the first rtpmap after the media line. A missing
// piece is 0, so a rate of 0 means that no usable rtpmap was found.
std::pair<uint32_t, uint32_t> getSampleInfo(const std::string& text, int channel) {
  const char* line = mediaLine(channel);
  if (line == nullptr) return {0, 0};
  size_t m = text.find(line);
  if (m == std::string::npos) return {0, 0};
  size_t rtpmap = text.find("a=rtpmap:", m);
  if (rtpmap == std::string::npos) return {0, 0};
  size_t begin = rtpmap + 9;
  size_t end = text.find("\r\n", begin);
  if (end == std::string::npos) end = text.size();
  // "97 MPEG4-GENERIC/48000/2" splits into the payload type with the codec name, then 48000, then
  // 2. Video such as "96 H264/90000" has no third part and keeps a channel count of 0.
  auto parts = splitChar(text.substr(begin, end - begin), '/');
  uint32_t rate = 0, channels = 0;
  if (parts.size() > 1 && !readUnsigned(parts[1], rate)) rate = 0;
  if (parts.size() > 2 && !readUnsigned(parts[2], channels)) channels = 0;
  return {rate, channels};
}

// Returns the parameter sets still in base64 and joined by a comma, as the fmtp line of the video
// track holds them.
std::string getSpropParameterSets(const std::string& text) {
  size_t video = text.find("m=video");
  if (video == std::string::npos) return {};
  size_t fmtp = text.find("a=fmtp:", video);
  if (fmtp == std::string::npos) return {};
  size_t begin = fmtp + 7;
  size_t end = text.find("\r\n", begin);
  if (end == std::string::npos) end = text.size();
  const std::string line = text.substr(begin, end - begin);
  static const std::string key = "sprop-parameter-sets=";
  // Only the key is searched in lower case. The value is cut from the original line at the same
  // offset, because base64 is case-sensitive.
  size_t k = lowerCopy(line).find(key);
  if (k == std::string::npos) return {};
  size_t valueStart = k + key.size();
  size_t valueEnd = line.find_first_of("; \r", valueStart);
  if (valueEnd == std::string::npos) valueEnd = line.size();
  return trimCopy(line.substr(valueStart, valueEnd - valueStart));
}

// ---- Sdp -------------------------------------------------------------------

Sdp::Sdp(const std::string& text) : text_(text) {}

// The cached values belong to the old text, so they are dropped and parsed again on demand.
Sdp& Sdp::operator=(const Sdp& other) {
  if (this != &other) {
    text_ = other.text_;
    resetCache();
  }
  return *this;
}

// Gateway of the per-track getters: only a single video or audio channel has a cache, and anything
// else throws with the name of the wanted value.
Sdp::TrackCache& Sdp::cacheFor(int channel, const char* what) {
  if (channel == TrackVideo) return video_;
  if (channel == TrackAudio) return audio_;
  throw TV_RUNTIME_ERROR(std::string("SDP: Get ") + what + " for invalid channel: " + trackTypeName(channel));
}

const std::string& Sdp::getVideoControl() { return getControl(TrackVideo); }
const std::string& Sdp::getAudioControl() { return getControl(TrackAudio); }

// A separate flag records the read, so an absent control is cached as an empty string and the text
// is not searched again.
const std::string& Sdp::getControl(int channel) {
  TrackCache& cache = cacheFor(channel, "control");
  if (!cache.controlRead) {
    cache.controlRead = true;
    cache.control = getSectionControl(text_, channel);
  }
  return cache.control;
}

// A track counts as present only through a non-empty control value. An invalid channel throws, as
// in getControl.
bool Sdp::hasChannel(int channel) { return !getControl(channel).empty(); }

// The text and the cached control change together. The other cached values do not depend on the
// control and stay valid.
void Sdp::setControl(int channel, const std::string& value) {
  TrackCache& cache = cacheFor(channel, "control");
  text_ = setSectionControl(text_, channel, value);
  cache.control = value;
}

const std::string& Sdp::getVideoPayloadType() { return getPayloadType(TrackVideo); }
const std::string& Sdp::getAudioPayloadType() { return getPayloadType(TrackAudio); }

const std::string& Sdp::getPayloadType(int channel) {
  TrackCache& cache = cacheFor(channel, "payload type");
  if (!cache.payloadTypeRead) {
    cache.payloadTypeRead = true;
    cache.payloadType.clear();
    // The fields of "m=video 0 RTP/AVP 96" are counted from 0, so the payload type is number 3.
    auto fields = splitChar(getMediaSection(text_, channel), ' ', 4);
    if (fields.size() >= 4) {
      const std::string& field = fields[3];
      // The fourth field can run on into the following lines of the section, so it is cut at the
      // first line break.
      cache.payloadType = field.substr(0, field.find_first_of("\r\n"));
    }
  }
  return cache.payloadType;
}

std::pair<uint32_t, uint32_t> Sdp::getVideoSampleInfo() { return getSampleInfo(TrackVideo); }
std::pair<uint32_t, uint32_t> Sdp::getAudioSampleInfo() { return getSampleInfo(TrackAudio); }

std::pair<uint32_t, uint32_t> Sdp::getSampleInfo(int channel) {
  TrackCache& cache = cacheFor(channel, "sample info");
  if (!cache.sampleInfoRead) {
    cache.sampleInfoRead = true;
    // The leading :: selects the free function; without it the member of the same name would hide
    // it.
    auto info = ::getSampleInfo(text_, channel);
    cache.clockRate = info.first;
    cache.channelCount = info.second;
  }
  return {cache.clockRate, cache.channelCount};
}

// Empty doubles as the unread mark, so a text without parameter sets is searched again on each
// call.
const std::string& Sdp::getSpropParameterSets() {
  if (spropParameterSets_.empty()) spropParameterSets_ = ::getSpropParameterSets(text_);
  return spropParameterSets_;
}

int32_t Sdp::getPacketizationMode() {
  if (packetizationMode_ == -1) {
    // Set before parsing so that a missing or unreadable value is remembered as 0, and -1 keeps
    // meaning unread.
    packetizationMode_ = 0;
    std::string value = getHeaderValue(text_, "packetization-mode=", ";, \r", true);
    int32_t mode = 0;
    if (!value.empty() && parseInt32(value, mode)) packetizationMode_ = mode;
  }
  return packetizationMode_;
}

// Reads the value as a decimal number from the audio section only, since the video section uses
// the same key for a hex value. While nothing can be parsed the result stays -1 and later calls
// try again.
int32_t Sdp::getAudioProfileLevelId() {
  if (audioProfileLevelId_ == -1) {
    std::string value = getHeaderValue(getMediaSection(text_, TrackAudio), "profile-level-id=", ";, \r", true);
    int32_t number = 0;
    if (parseInt32(value, number)) audioProfileLevelId_ = number;
  }
  return audioProfileLevelId_;
}

void Sdp::setAudioProfileLevelId(uint32_t value) {
  size_t audio = text_.find("m=audio");
  if (audio == std::string::npos) return;
  static const std::string key = "profile-level-id=";
  // Starting at the audio line leaves a video profile-level-id ahead of it untouched.
  size_t k = text_.find(key, audio);
  if (k == std::string::npos) return;
  size_t begin = k + key.size();
  size_t end = text_.find_first_of(";\r", begin);
  if (end == std::string::npos) end = text_.size();
  // Written in decimal, the form getAudioProfileLevelId parses, and the cached number is updated
  // in the same step so that both agree.
  text_.replace(begin, end - begin, std::to_string(static_cast<int32_t>(value)));
  audioProfileLevelId_ = static_cast<int32_t>(value);
}

// A result of -1 means that the audio section gave no readable bitrate; it is not cached as an
// answer.
int32_t Sdp::getAudioBitrate() {
  if (audioBitrate_ == -1) {
    std::string value = getHeaderValue(getMediaSection(text_, TrackAudio), "bitrate=", ";, \r", true);
    int32_t number = 0;
    if (parseInt32(value, number)) audioBitrate_ = number;
  }
  return audioBitrate_;
}

// Replaces an existing range line and never adds one. The line must end in CRLF, otherwise the
// text stays as it is. No cached value comes from this line, so nothing is reset.
void Sdp::replaceRange(const std::string& range) {
  size_t begin = text_.find("a=range:");
  if (begin == std::string::npos) return;
  size_t end = text_.find("\r\n", begin);
  if (end == std::string::npos) return;
  text_.replace(begin, end + 2 - begin, "a=range:" + range + "\r\n");
}

void Sdp::filterTracks(int bits) {
  // A track survives only if it is asked for and has a control, a clock rate and a payload type.
  // Both decisions are made before text_ changes, while the getters still describe the full
  // description.
  const bool keepVideo = (bits & TrackVideo) && !getVideoControl().empty() &&
                         getVideoSampleInfo().first != 0 && !getVideoPayloadType().empty();
  const bool keepAudio = (bits & TrackAudio) && !getAudioControl().empty() &&
                         getAudioSampleInfo().first != 0 && !getAudioPayloadType().empty();
  // The first piece is the session part and is kept in any case. Each later piece starts right
  // after "m=", which is why the delimiter is put back when a piece is kept.
  auto pieces = splitString(text_, "\r\nm=");
  std::string out = pieces.front();
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    const bool video = piece.compare(0, 5, "video") == 0;
    const bool audio = piece.compare(0, 5, "audio") == 0;
    // Media other than video and audio matches neither test and is dropped whatever the bits say.
    if ((video && keepVideo) || (audio && keepAudio)) out += "\r\nm=" + piece;
  }
  text_ = out;
  // Values of a removed track would otherwise still be answered from the cache, and hasChannel
  // would go on reporting it.
  resetCache();
}

// Returns each cached value to its unread mark: a false flag, an empty string, 0 or -1. A newly
// cached value needs its reset here, or it outlives a change of the text.
void Sdp::resetCache() {
  video_ = TrackCache{};
  audio_ = TrackCache{};
  packetizationMode_ = -1;
  h264Profile_ = H264Profile{};
  spropParameterSets_.clear();
  sps_.clear();
  pps_.clear();
  width_ = 0;
  height_ = 0;
  audioProfileLevelId_ = -1;
  audioObjectType_ = -1;
  audioBitrate_ = -1;
}

// Needs both elements of "SPS,PPS"; with one element alone the SPS and the PPS both stay empty.
const std::string& Sdp::getSps() {
  if (sps_.empty()) {
    auto fields = splitChar(getSpropParameterSets(), ',', 2);
    if (fields.size() == 2) sps_ = base64Decode(fields[0]);
  }
  return sps_;
}

const std::string& Sdp::getPps() {
  if (pps_.empty()) {
    auto fields = splitChar(getSpropParameterSets(), ',', 2);
    if (fields.size() == 2) pps_ = base64Decode(fields[1]);
  }
  return pps_;
}

// A size of 0x0 means unread as well as unreadable, so a failed parse is repeated on the next
// call.
std::pair<uint32_t, uint32_t> Sdp::getVideoResolution() {
  if (width_ == 0 && height_ == 0) {
    // The SPS is the first element, and it is enough here even when no PPS follows it.
    auto pieces = splitString(::getSpropParameterSets(text_), ",");
    auto resolution = SpsBitReader(pieces.front()).parseResolution();
    width_ = resolution.first;
    height_ = resolution.second;
  }
  return {width_, height_};
}

H264Profile Sdp::getH264Profile() {
  if (h264Profile_.profileIdc == 0) {
    // Lowering the section makes the key match in any case; the hex digits read the same either
    // way.
    const std::string section = lowerCopy(getMediaSection(text_, TrackVideo));
    static const std::string key = "profile-level-id=";
    size_t k = section.find(key);
    if (k != std::string::npos) {
      size_t begin = k + key.size();
      size_t end = section.find_first_of(";, \r", begin);
      if (end == std::string::npos) end = section.size();
      std::string value = trimCopy(section.substr(begin, end - begin));
      // Six hex digits are needed, two for each number: "42e01f" gives profile 66, constraints 224
      // and level 31.
      if (value.size() > 5) {
        auto hex = [&](size_t at) {
          return static_cast<uint32_t>(std::strtoul(value.substr(at, 2).c_str(), nullptr, 16));
        };
        h264Profile_.profileIdc = hex(0);
        h264Profile_.constraints = hex(2);
        h264Profile_.levelIdc = hex(4);
      }
    }
  }
  return h264Profile_;
}

int32_t Sdp::getAudioObjectType() {
  if (audioObjectType_ == -1) {
    std::string config = getHeaderValue(getMediaSection(text_, TrackAudio), "config=", ";, \r", false);
    // The reader returns 0 for an empty config, which is then cached like any other type.
    audioObjectType_ = static_cast<int32_t>(AudioSpecificConfigReader(config).readAudioObjectType());
  }
  return audioObjectType_;
}

// Lists video before audio, whatever their order in the text, and leaves out a track without a
// control value. Fields that do not apply to audio keep their defaults.
std::vector<SdpTrackInfo> Sdp::getTrackInfoList() {
  std::vector<SdpTrackInfo> list;
  if (!getVideoControl().empty()) {
    SdpTrackInfo info;
    info.type = "video";
    auto resolution = getVideoResolution();
    info.width = resolution.first;
    info.height = resolution.second;
    auto sample = getVideoSampleInfo();
    info.sampleRate = sample.first;
    info.channelCount = sample.second;
    H264Profile profile = getH264Profile();
    info.h264ProfileIdc = profile.profileIdc;
    info.h264Constraints = profile.constraints;
    info.h264LevelIdc = profile.levelIdc;
    list.push_back(info);
  }
  if (!getAudioControl().empty()) {
    SdpTrackInfo info;
    info.type = "audio";
    auto sample = getAudioSampleInfo();
    info.sampleRate = sample.first;
    info.channelCount = sample.second;
    list.push_back(info);
  }
  return list;
}

// ---- SPS -------------------------------------------------------------------

SpsBitReader::SpsBitReader(const std::string& base64Element) : bytes_(base64Decode(base64Element)) {}

// For an SPS that is already binary. It must still begin with the NAL unit header, which
// parseResolution skips.
SpsBitReader SpsBitReader::fromBytes(std::string bytes) {
  SpsBitReader reader;
  reader.bytes_ = std::move(bytes);
  return reader;
}

// Past the end it returns 0 and sets overrun_, so a parser can run on without checking each read
// and test the flag once at the end.
uint32_t SpsBitReader::readBit() {
  if (position_ >= static_cast<int64_t>(bytes_.size()) * 8) {
    overrun_ = true;
    ++position_;
    return 0;
  }
  const uint8_t byte = static_cast<uint8_t>(bytes_[static_cast<size_t>(position_ / 8)]);
  // Bits are taken from the top of each byte: position 10 is byte 1, shifted right by 5.
  const uint32_t bit = (byte >> (7 - position_ % 8)) & 1u;
  ++position_;
  return bit;
}

uint32_t SpsBitReader::readBits(int n) {
  uint32_t value = 0;
  for (int i = 0; i < n && i < 32; ++i) value = (value << 1) | readBit();
  return value;
}

// Counts the zeros before the first 1, then reads as many bits after it. For 00101 there are two
// zeros, so the value is 3 + 1 = 4.
uint32_t SpsBitReader::readUnsignedExpGolomb() {
  int zeros = 0;
  while (readBit() == 0) {
    // A code longer than 32 bits (or a run into the end of the bytes) is not
    // a valid SPS field; stop instead of counting on.
    if (overrun_ || ++zeros > 31) {
      overrun_ = true;
      return 0;
    }
  }
  // With at most 31 zeros the sum stays below 2^32, so the cast loses nothing.
  const uint64_t value = (1ULL << zeros) - 1 + readBits(zeros);
  return static_cast<uint32_t>(value);
}

// Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even ones
// negative.
int32_t SpsBitReader::readSignedExpGolomb() {
  const uint32_t k = readUnsignedExpGolomb();
  if (k == 0) return 0;
  if (k & 1u) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

// Walks the SPS field by field up to the cropping values. The fields have variable length, so even
// the unused ones must be read, in this order, to reach the size. Damaged or truncated input gives
// 0x0.
std::pair<uint32_t, uint32_t> SpsBitReader::parseResolution() {
  // Starting over from the first bit lets the same reader be parsed more than once.
  position_ = 0;
  overrun_ = false;
  readBits(8);  // NAL unit header
  const uint32_t profileIdc = readBits(8);
  readBits(8);  // constraint_set0..5 flags, reserved_zero_2bits
  readBits(8);  // level_idc
  readUnsignedExpGolomb();  // seq_parameter_set_id

  // Profiles that do not carry the field use 4:2:0 chroma, which is format 1.
  uint32_t chromaFormatIdc = 1;
  uint32_t separateColourPlane = 0;
  switch (profileIdc) {
    // Only these profiles carry the chroma, bit depth and scaling fields. Reading them for another
    // profile, or skipping them here, would shift everything that follows.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
    case 128: case 138: case 139: case 134: case 135: {
      chromaFormatIdc = readUnsignedExpGolomb();
      if (chromaFormatIdc == 3) separateColourPlane = readBit();
      readUnsignedExpGolomb();  // bit_depth_luma_minus8
      readUnsignedExpGolomb();  // bit_depth_chroma_minus8
      readBit();                // qpprime_y_zero_transform_bypass_flag
      if (readBit()) {          // seq_scaling_matrix_present_flag
        const int lists = chromaFormatIdc != 3 ? 8 : 12;
        for (int i = 0; i < lists && !overrun_; ++i) {
          if (!readBit()) continue;
          // The first six lists are 4x4 with 16 entries, the later ones 8x8 with 64.
          const int size = i < 6 ? 16 : 64;
          int64_t lastScale = 8, nextScale = 8;
          for (int j = 0; j < size && !overrun_; ++j) {
            // Once nextScale is 0 the list has no more deltas in the stream, and the remaining
            // rounds must not read any bits.
            if (nextScale != 0) {
              // delta_scale is -128..127 in a valid stream; a corrupt one may hold any 32-bit value.
              const int64_t delta = readSignedExpGolomb();
              // The double modulo brings a negative sum into 0..255: 8 - 10 = -2 becomes 254.
              nextScale = ((lastScale + delta) % 256 + 256) % 256;
            }
            lastScale = nextScale == 0 ? lastScale : nextScale;
          }
        }
      }
      break;
    }
    default:
      break;
  }

  readUnsignedExpGolomb();  // log2_max_frame_num_minus4
  const uint32_t picOrderCntType = readUnsignedExpGolomb();
  if (picOrderCntType == 0) {
    readUnsignedExpGolomb();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (picOrderCntType == 1) {
    readBit();
    readSignedExpGolomb();
    readSignedExpGolomb();
    const uint32_t cycle = readUnsignedExpGolomb();
    // The standard allows at most 255 entries; a larger count is a corrupt SPS.
    if (cycle > 255) return {0, 0};
    for (uint32_t i = 0; i < cycle && !overrun_; ++i) readSignedExpGolomb();
  }
  readUnsignedExpGolomb();  // max_num_ref_frames
  readBit();                // gaps_in_frame_num_value_allowed_flag
  // The stream stores the count minus one. In 64 bits neither the addition nor the later
  // multiplication by 16 can wrap.
  const uint64_t widthMbs = static_cast<uint64_t>(readUnsignedExpGolomb()) + 1;
  const uint64_t heightMapUnits = static_cast<uint64_t>(readUnsignedExpGolomb()) + 1;
  const uint32_t frameMbsOnly = readBit();
  if (!frameMbsOnly) readBit();  // mb_adaptive_frame_field_flag
  readBit();                     // direct_8x8_inference_flag
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (readBit()) {
    cropLeft = readUnsignedExpGolomb();
    cropRight = readUnsignedExpGolomb();
    cropTop = readUnsignedExpGolomb();
    cropBottom = readUnsignedExpGolomb();
  }
  // One check covers all reads above; values read past the end are zeros and must not pass as a
  // size.
  if (overrun_) return {0, 0};

  uint64_t cropUnitX = 0, cropUnitY = 0;
  // 1 for frame-only video and 2 when fields are allowed, where a map unit covers two macroblock
  // rows of the frame.
  const uint64_t fieldFactor = 2 - frameMbsOnly;
  // Crop offsets count chroma-dependent units, not pixels. In 4:2:0 a unit is 2 pixels wide and 2
  // high, or 4 high when fields are allowed.
  if (separateColourPlane == 0) {
    switch (chromaFormatIdc) {
      case 0: cropUnitX = 1; cropUnitY = fieldFactor; break;
      case 1: cropUnitX = 2; cropUnitY = 2 * fieldFactor; break;
      case 2: cropUnitX = 2; cropUnitY = fieldFactor; break;
      case 3: cropUnitX = 1; cropUnitY = fieldFactor; break;
      default: break;
    }
  }
  // Full HD shows the sum: 120 macroblocks give 1920, 68 give 1088, and a bottom crop of 4 units
  // of 2 pixels leaves 1080.
  const uint64_t fullWidth = widthMbs * 16;
  const uint64_t fullHeight = fieldFactor * heightMapUnits * 16;
  const uint64_t cropX = cropUnitX * (cropLeft + cropRight);
  const uint64_t cropY = cropUnitY * (cropTop + cropBottom);
  // Sizes that wrap or crop away more than the picture are not a real stream.
  if (cropX >= fullWidth || cropY >= fullHeight || fullWidth > 0xFFFFFFFFULL || fullHeight > 0xFFFFFFFFULL) {
    return {0, 0};
  }
  return {static_cast<uint32_t>(fullWidth - cropX), static_cast<uint32_t>(fullHeight - cropY)};
}

// ---- AudioSpecificConfig -----------------------------------------------------

AudioSpecificConfigReader::AudioSpecificConfigReader(const std::string& hex) {
  // Two hex digits make one byte: "1210" becomes 0x12 and 0x10.
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    bytes_.push_back(static_cast<char>(std::strtol(pair.c_str(), nullptr, 16)));
  }
}

// Bits past the end read as 0 without any mark, so a short config gives zeros rather than an
// error.
uint32_t AudioSpecificConfigReader::readBits(int n) {
  uint32_t value = 0;
  for (int i = 0; i < n && i < 32; ++i) {
    uint32_t bit = 0;
    if (position_ < static_cast<int64_t>(bytes_.size()) * 8) {
      const uint8_t byte = static_cast<uint8_t>(bytes_[static_cast<size_t>(position_ / 8)]);
      bit = (byte >> (7 - position_ % 8)) & 1u;
    }
    ++position_;
    value = (value << 1) | bit;
  }
  return value;
}

// Five bits hold the type, and 31 announces six more that count from 32. In "1210" the first five
// bits are 00010, which is type 2, AAC LC.
uint32_t AudioSpecificConfigReader::readAudioObjectType() {
  uint32_t type = readBits(5);
  if (type == 31) type = 32 + readBits(6);
  return type;
}

// The position in the table is the index written to the config, so the order must not change:
// 48000 gives 3 and 44100 gives 4.
uint8_t samplingFrequencyIndex(uint32_t rate) {
  static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                   24000, 22050, 16000, 12000, 11025, 8000};
  for (uint8_t i = 0; i < sizeof(rates) / sizeof(rates[0]); ++i) {
    if (rates[i] == rate) return i;
  }
  // 255 lies outside the 4-bit index and tells buildAudioSpecificConfig to write the rate itself.
  return 255;
}

std::string buildAudioSpecificConfig(Sdp& sdp) {
  // Written with the escape forms of ISO/IEC 14496-3 where the short fields
  // cannot hold the value: object types from 31 on as 31 + 6 bits, and a rate
  // without a table index as index 15 + the 24-bit rate. Common streams (AAC
  // LC at a table rate) still give the two bytes.
  const int32_t objectType = sdp.getAudioObjectType();
  const auto sample = sdp.getAudioSampleInfo();
  const uint8_t index = samplingFrequencyIndex(sample.first);
  uint64_t bits = 0;
  int count = 0;
  // Appends the low n bits of value. The longest result, with both escapes, is 46 bits before
  // padding and fits the 64-bit store.
  auto put = [&](uint64_t value, int n) {
    bits = (bits << n) | (value & ((1ULL << n) - 1));
    count += n;
  };
  const uint32_t type = objectType < 0 ? 0u : static_cast<uint32_t>(objectType);
  if (type >= 31) {
    put(31, 5);
    put(type - 32 > 63 ? 63 : type - 32, 6);
  } else {
    put(type, 5);
  }
  if (index == 255) {
    put(15, 4);
    put(sample.first, 24);
  } else {
    put(index, 4);
  }
  put(sample.second, 4);
  put(0, 3);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  // Zero bits fill the last byte; a count that is already a multiple of 8 gets none. An escaped
  // type with a table rate has 22 bits and gets 2.
  const int padding = (8 - count % 8) % 8;
  put(0, padding);
  std::string out;
  // Emits the highest byte first. Type 2 at 48000 with 2 channels is 00010 0011 0010 000, which
  // gives 0x11 0x90.
  for (int shift = count - 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
  return out;
}

// ---- compatibility -----------------------------------------------------------

std::string h264ProfileName(uint32_t profileIdc) {
  switch (profileIdc) {
    case 66: return "baseline";
    case 77: return "main";
    case 100: return "high";
    default: return "unknown";
  }
}

// The level is ten times its usual name, so 31 becomes "3.1"; a single digit stays without a
// point.
std::string h264LevelName(uint32_t levelIdc) {
  std::string text = std::to_string(levelIdc);
  if (text.size() >= 2) text.insert(1, ".");
  return text;
}

namespace {
void logVideo(Sdp& sdp) {
  auto resolution = sdp.getVideoResolution();
  auto sample = sdp.getVideoSampleInfo();
  H264Profile profile = sdp.getH264Profile();
  TV_LOG_WARN("Resolution: " + std::to_string(resolution.first) + "x" + std::to_string(resolution.second));
  TV_LOG_WARN("Sample rate: " + std::to_string(sample.first));
  TV_LOG_WARN("H264 profile: " + h264ProfileName(profile.profileIdc));
  TV_LOG_WARN("h264_profile_constraints: " + std::to_string(profile.constraints));
  TV_LOG_WARN("H264 level: " + h264LevelName(profile.levelIdc));
}
void logAudio(Sdp& sdp) {
  auto sample = sdp.getAudioSampleInfo();
  TV_LOG_WARN("Sample rate: " + std::to_string(sample.first));
  TV_LOG_WARN("Channel count: " + std::to_string(sample.second));
}
}  // namespace

// Compares resolution, clock rate, channel count, profile and constraints. The level may differ,
// although the log shows it. Both arguments are non-const because the getters fill their caches.
bool CheckVideoCompatibility(Sdp& a, Sdp& b) {
  const H264Profile pa = a.getH264Profile();
  const H264Profile pb = b.getH264Profile();
  if (a.getVideoResolution() == b.getVideoResolution() && a.getVideoSampleInfo() == b.getVideoSampleInfo() &&
      pa.profileIdc == pb.profileIdc && pa.constraints == pb.constraints) {
    return true;
  }
  TV_LOG_WARN("CheckVideoCompatibility");
  logVideo(a);
  TV_LOG_WARN("------ != -------");
  logVideo(b);
  return false;
}

bool CheckAudioCompatibility(Sdp& a, Sdp& b) {
  if (a.getAudioSampleInfo() == b.getAudioSampleInfo()) return true;
  TV_LOG_WARN("CheckAudioCompatibility");
  logAudio(a);
  TV_LOG_WARN("------ != -------");
  logAudio(b);
  return false;
}

// A video mismatch ends the check, so the audio is then neither compared nor logged.
bool checkStreamCompatibility(Sdp& a, Sdp& b) {
  return CheckVideoCompatibility(a, b) && CheckAudioCompatibility(a, b);
}

// ---- reports -------------------------------------------------------------------

std::string streamDescriptionJson(const SdpTrackInfo& info) {
  // Texts are inserted without JSON escaping, so type must be a plain word, as getTrackInfoList
  // sets it.
  std::string json = "{\"type\":\"" + info.type + "\"";
  if (info.type == "video") {
    // Size and rate are JSON numbers, while profile, constraints and level are strings:
    // constraints of 224 appear as "224".
    json += ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
            ",\"sample_rate\":" + std::to_string(info.sampleRate) + ",\"h264_profile\":\"" +
            h264ProfileName(info.h264ProfileIdc) + "\",\"h264_profile_constraints\":\"" +
            std::to_string(info.h264Constraints) + "\",\"h264_level\":\"" + h264LevelName(info.h264LevelIdc) +
            "\"";
  } else {
    json += ",\"sample_rate\":" + std::to_string(info.sampleRate) +
            ",\"channel_count\":" + std::to_string(info.channelCount);
  }
  return json + "}";
}

// Without a usable track the result is "[]", which is still valid JSON.
std::string streamListJson(Sdp& sdp) {
  std::string json = "[";
  bool first = true;
  for (const SdpTrackInfo& info : sdp.getTrackInfoList()) {
    if (!first) json += ",";
    first = false;
    json += streamDescriptionJson(info);
  }
  return json + "]";
}
