/*
 * Cuts one RTSP message at a time off the front of a byte buffer and reads its start line and
 * headers on request. A successful parse comes first, because the getters work on the head it
 * stored and decode it anew at each call. Lookups search a lower-case copy of the head, then take
 * the value from the original at the same position, so values keep their case. Missing or
 * unreadable input yields a default such as an empty string, UNKNOWN, 0 or status 500. Number
 * parsing and the writing of an NPT range are free functions beside the class.
 */
#include "rtsp/rtspMessage.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

// Indexed by the Method value: methodFromName casts the position found here to Method, so the
// order must match the enum and the length kMethodCount.
const char* const kMethodNames[] = {"OPTIONS", "DESCRIBE",      "ANNOUNCE",      "SETUP",  "PLAY",
                                    "RECORD",  "TEARDOWN",      "GET_PARAMETER", "SET_PARAMETER"};

std::string lowerCopy(const std::string& text) { return StringUtils::ToLowerCopy(text); }

std::string trimCopy(std::string text) { return StringUtils::Trim(text); }

std::vector<std::string> splitChar(const std::string& text, char delimiter, unsigned maxParts = 0) {
  std::vector<std::string> parts;
  return splitByChar(text, delimiter, parts, maxParts);
}

// Seconds as a decimal floating-point number -> microseconds; 0 when unreadable,
// negative or too large for 64 bits.
uint64_t readSecondsAsMicros(const std::string& text) {
  if (text.empty()) return 0;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double seconds = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(seconds) || seconds <= 0) return 0;
  // Fractions below a microsecond are cut off: "1.5" gives 1500000. The limit sits just under 2^64
  // (about 1.845e19), since casting a double beyond the range of uint64_t is undefined.
  const double micros = seconds * 1000000.0;
  if (micros >= 1.8e19) return 0;
  return static_cast<uint64_t>(micros);
}

}  // namespace

// Returns false while the head or the body is still incomplete and leaves the buffer as it was, so
// the caller can append more bytes and call again. On true exactly one message has been removed,
// and bytes after it stay for the next call.
bool RtspMessage::parse(std::string& buffer) {
  const size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  head_ = buffer.substr(0, headEnd + 4);
  // Must keep the length of head_, because positions found in this copy are used to cut from
  // head_.
  lowerHead_ = lowerCopy(head_);

  const std::string lengthText = getHeader("content-length");
  if (lengthText.empty()) {
    buffer.erase(0, head_.size());
    return true;
  }
  int32_t length = 0;
  if (!parseInt32(lengthText, length) || length < 0 || length > kMaxBodySize) {
    // A negative or oversized length would make us wait for ever or hold an
    // unbounded body: deliver the head alone, as for an unreadable value.
    TV_LOG_ERROR("RtspMessage: invalid content length conversion.");
    buffer.erase(0, head_.size());
    return true;
  }
  // A head of 60 bytes with a content length of 100 needs 160 bytes in the buffer; until then the
  // head is parsed again on each call.
  if (head_.size() + static_cast<size_t>(length) > buffer.size()) return false;
  body_ = buffer.substr(head_.size(), static_cast<size_t>(length));
  buffer.erase(0, head_.size() + static_cast<size_t>(length));
  return true;
}

// Only the head counts: a buffer that is large because of its body passes as long as the blank
// line ends within kMaxHeadSize.
bool RtspMessage::isBufferOverLimit(const std::string& buffer) {
  if (buffer.size() <= kMaxHeadSize) return false;
  const size_t headEnd = buffer.find("\r\n\r\n");
  return headEnd == std::string::npos || headEnd + 4 > kMaxHeadSize;
}

// The name must be in lower case and without its colon, which the + 1 skips. The first match in
// the head wins, and an absent header looks the same as an empty one.
std::string RtspMessage::getHeader(const std::string& name) const {
  const size_t found = lowerHead_.find(name);
  if (found == std::string::npos) return {};
  const size_t valueStart = found + name.size() + 1;
  if (valueStart > head_.size()) return {};
  const size_t lineEnd = head_.find("\r\n", valueStart);
  if (lineEnd == std::string::npos) return {};
  return trimCopy(head_.substr(valueStart, lineEnd - valueStart));
}

// A reply starts with the protocol version instead of a method name, so it gives UNKNOWN.
RtspMessage::Method RtspMessage::getMethod() const {
  const size_t space = head_.find(' ');
  if (space == std::string::npos) return UNKNOWN;
  return methodFromName(head_.substr(0, space));
}

std::string RtspMessage::getUri() const {
  auto parts = splitChar(head_, ' ', 2);
  return parts.size() < 2 ? std::string() : parts[1];
}

uint32_t RtspMessage::getStatusCode() const {
  auto parts = splitChar(head_, ' ', 2);
  if (parts.size() < 2) return 500;
  bool ok = false;
  // parseUnsigned stops at the first character that is no digit, so a reason phrase after the code
  // does no harm.
  const uint32_t code = parseUnsigned(parts[1], &ok);
  return ok ? code : 500;
}

// "npt=10.5-20" gives start 10500000 and end 20000000. An open side, a word such as "now" or a
// range in another unit leaves 0.
NptRange RtspMessage::getRange() const {
  const std::string value = lowerCopy(getHeader("range"));
  std::string rangeText;
  const size_t npt = value.find("npt=");
  if (npt != std::string::npos) {
    const size_t begin = npt + 4;
    size_t end = value.find_first_of(";, \r", begin);
    if (end == std::string::npos) end = value.size();
    rangeText = trimCopy(value.substr(begin, end - begin));
  }
  auto parts = splitChar(rangeText, '-', 2);
  NptRange range;
  if (!parts.empty()) range.start = readSecondsAsMicros(parts[0]);
  if (parts.size() > 1) range.end = readSecondsAsMicros(parts[1]);
  return range;
}

std::vector<RtpInfoEntry> RtspMessage::getRtpInfo() const {
  std::vector<RtpInfoEntry> entries;
  const std::string value = getHeader("rtp-info");
  if (value.empty()) return entries;
  for (const std::string& entry : splitChar(value, ',')) {
    RtpInfoEntry out;
    // The name ends at the first '=', so a URL may hold more of them: "url=trackID=1;rtptime=9000"
    // gives the url "trackID=1" and the time 9000. Other fields, such as seq, are ignored.
    for (const std::string& piece : splitChar(entry, ';')) {
      const std::string field = trimCopy(piece);
      const std::string name = lowerCopy(field.substr(0, field.find('=')));
      if (field.find('=') == std::string::npos) continue;
      const std::string text = field.substr(field.find('=') + 1);
      if (name == "url") {
        out.url = text;
      } else if (name == "rtptime") {
        bool ok = false;
        const uint32_t time = parseUnsigned(text, &ok);
        // hasRtpTime lets the caller tell a real timestamp of 0 from one that was absent or
        // unreadable.
        if (ok) {
          out.hasRtpTime = true;
          out.rtpTime = time;
        }
      }
    }
    // An entry without a url cannot be matched to a track, so it is dropped.
    if (!out.url.empty()) entries.push_back(std::move(out));
  }
  return entries;
}

// Clears the flags first, so without a Public header no method counts as offered. "OPTIONS, PLAY"
// sets flags 0 and 4; names not in the table are skipped.
void RtspMessage::getPublicMethods(std::array<bool, kMethodCount>& flags) const {
  flags.fill(false);
  const size_t found = lowerHead_.find("public:");
  if (found == std::string::npos) return;
  const size_t begin = found + 7;
  size_t end = head_.find('\r', begin);
  if (end == std::string::npos) end = head_.size();
  for (const std::string& piece : splitChar(trimCopy(head_.substr(begin, end - begin)), ',')) {
    const Method method = methodFromName(trimCopy(piece));
    if (method != UNKNOWN) flags[method] = true;
  }
}

RtspMessage::Method RtspMessage::methodFromName(const std::string& name) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (name == kMethodNames[i]) return static_cast<Method>(i);
  }
  return UNKNOWN;
}

std::string RtspMessage::methodName(int method) {
  if (method >= 0 && method < kMethodCount) return kMethodNames[method];
  return "UNKNOWN";
}

// Reads leading digits after optional white space and a '+', and ignores what follows: "12ab"
// gives 12. ok may be null, but without it a failure looks like a real 0.
uint32_t parseUnsigned(const std::string& text, bool* ok) {
  if (ok) *ok = false;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296
    // fails.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  if (digits == 0) return 0;
  if (ok) *ok = true;
  return static_cast<uint32_t>(value);
}

// Writes seconds with three decimals, so finer parts are rounded. An end of 0 means open: 1500000
// and 0 give "1.500-", with an end of 4000000 it is "1.500-4.000".
std::string formatNptRange(const NptRange& range) {
  char buffer[64];
  std::string text;
  if (range.start == 0) {
    text = "0.000-";
  } else {
    std::snprintf(buffer, sizeof(buffer), "%.3f-", static_cast<double>(range.start) / 1000000.0);
    text = buffer;
  }
  if (range.end != 0) {
    std::snprintf(buffer, sizeof(buffer), "%.3f", static_cast<double>(range.end) / 1000000.0);
    text += buffer;
  }
  return text;
}
