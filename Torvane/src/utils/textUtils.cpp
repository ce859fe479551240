/*
 * Splits, searches, checks and parses byte strings, and supplies random text and bytes. The
 * functions keep no state between calls. The two split functions append to the caller's vector
 * without clearing it and return that same vector. Failure is shown in two ways: missing
 * randomness throws, while text that does not parse or match gives false or an empty string.
 */
#include "utils/textUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "utils/stringUtils.h"

std::string jsonQuoted(const std::string& text) { return "\"" + StringUtils::EscapeJson(text) + "\""; }

void fillRandom(void* buffer, size_t size) {
  // No safe source left: a guessable identifier is worse than stopping.
  if (!StringUtils::FillRandom(buffer, size))
    throw std::runtime_error(std::string("random source unavailable: ") + strerror(errno));
}

std::string randomAlphanumeric(int count) {
  std::string out = StringUtils::RandomString(count);
  // RandomString has no separate error result here: an empty text for a positive count is taken as
  // failure.
  if (out.empty() && count > 0) throw std::runtime_error(std::string("random source unavailable: ") + strerror(errno));
  return out;
}

std::string randomBytes(int count) {
  if (count <= 0) return {};
  std::string out(static_cast<size_t>(count), '\0');
  fillRandom(out.data(), out.size());
  return out;
}

bool isPrintableText(const std::string& text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string printablePreview(const std::string& data, uint64_t maximum) {
  std::string out;
  if (maximum != 0 && maximum < data.size())
    out = data.substr(0, static_cast<size_t>(maximum)) + "...";
  else
    out = data;
  // Checked after the cut, so unprintable bytes beyond `maximum` do not turn the preview into
  // "[binary]".
  if (!isPrintableText(out)) return "[binary]";
  return out;
}

std::vector<std::string>& splitByChar(const std::string& text, char delimiter,
                                      std::vector<std::string>& output, unsigned maximum) {
  size_t from = 0;
  unsigned taken = 0;
  // "a,,b," gives "a", "" and "b": after the last comma `from` is 5, the text's size, and the loop
  // ends without an empty part.
  while (from < text.size() && (maximum == 0 || taken < maximum)) {
    size_t at = text.find(delimiter, from);
    if (at == std::string::npos) at = text.size();
    output.emplace_back(text, from, at - from);
    ++taken;
    from = at + 1;
  }
  return output;
}

std::vector<std::string>& splitByString(const std::string& text, const std::string& delimiter,
                                        std::vector<std::string>& output) {
  if (delimiter.empty()) {
    output.push_back(text);
    return output;
  }
  size_t from = 0;
  for (size_t at; (at = text.find(delimiter, from)) != std::string::npos;
       from = at + delimiter.size())
    output.emplace_back(text, from, at - from);
  output.emplace_back(text, from, std::string::npos);
  return output;
}

std::string getHeaderValue(const std::string& text, const std::string& key,
                           const std::string& terminators, bool lower) {
  // Positions found in the lowered copy are also used on `text`, so lowering must keep every byte
  // in place.
  std::string lowered = text;
  StringUtils::ToLower(lowered);
  const size_t pos = lowered.find(key);
  if (key.empty() || pos == std::string::npos) return {};
  const size_t end = lowered.find_first_of(terminators, pos);
  const std::string& source = lower ? lowered : text;
  const size_t valueStart = pos + key.size();
  std::string value;
  // The search for a terminator starts at the key itself; one found inside the key lies before the
  // value and is ignored, and the rest of the text is taken.
  if (end == std::string::npos || end < valueStart)
    value = source.substr(valueStart);
  else
    value = source.substr(valueStart, end - valueStart);
  StringUtils::Trim(value);
  return value;
}

bool parseInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Lets 2147483648 through, because -2147483648 fits. Stopping here at the first larger value
    // also keeps the int64_t from overflowing on long digit runs.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (digits == 0) return false;
  if (negative) value = -value;
  // Now that the sign is applied, this turns away 2147483648 without a minus.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}
