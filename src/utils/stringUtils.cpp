#include "utils/stringUtils.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "utils/boundedJson.h"

namespace StringUtils {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// isspace of the C locale, fixed here so a locale set elsewhere changes nothing.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Shared by the three split forms: `nextDelimiter(pos)` gives the position and
// length of the next delimiter at or after pos (npos when none).
template <typename Finder>
void SplitWith(const std::string& text, std::vector<std::string>& out, unsigned maxCount,
               Finder nextDelimiter) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (maxCount != 0 && out.size() >= maxCount) break;
    auto [found, length] = nextDelimiter(pos);
    if (found == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, found - pos));
    pos = found + length;
  }
}

}  // namespace

std::string& ToLower(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string& ToUpper(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string ToLowerCopy(const std::string& text) {
  std::string copy = text;
  return ToLower(copy);
}

std::string ToUpperCopy(const std::string& text) {
  std::string copy = text;
  return ToUpper(copy);
}

std::string& TrimLeft(std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  text.erase(0, i);
  return text;
}

std::string& TrimRight(std::string& text) {
  size_t n = text.size();
  while (n > 0 && IsSpace(static_cast<unsigned char>(text[n - 1]))) --n;
  text.resize(n);
  return text;
}

std::string& Trim(std::string& text) { return TrimLeft(TrimRight(text)); }

std::string TrimCopy(std::string& text) { return Trim(text); }

std::string& PadLeft(std::string& text, unsigned width, char fill) {
  if (text.size() < width) text.insert(0, width - text.size(), fill);
  return text;
}

std::string ReplaceChar(const std::string& text, char c, const std::string& replacement) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c)
      out += replacement;
    else
      out += ch;
  }
  return out;
}

std::string& RemoveChar(std::string& text, char c) {
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
  return text;
}

std::string ReplaceAll(const std::string& text, const std::string& search,
                       const std::string& replacement) {
  if (search.empty() || search == replacement) return text;
  // Built by appending: replacing in place moves the whole tail at every match.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(search, from)) != std::string::npos; from = at + search.size()) {
    out.append(text, from, at - from);
    out += replacement;
  }
  out.append(text, from, std::string::npos);
  return out;
}

uint32_t CountOccurrences(const std::string& text, const std::string& search) {
  if (search.empty()) return 0;
  uint32_t count = 0;
  for (size_t pos = text.find(search); pos != std::string::npos;
       pos = text.find(search, pos + search.size()))
    ++count;
  return count;
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

uint32_t EditDistance(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  std::vector<uint32_t> row(shorter.size() + 1);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint32_t>(i);
  for (size_t j = 1; j <= longer.size(); ++j) {
    uint32_t diagonal = row[0];
    row[0] = static_cast<uint32_t>(j);
    for (size_t i = 1; i <= shorter.size(); ++i) {
      const uint32_t above = row[i];
      const uint32_t cost = shorter[i - 1] == longer[j - 1] ? 0 : 1;
      row[i] = std::min({row[i] + 1, row[i - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[shorter.size()];
}

std::vector<std::string>& Split(const std::string& text, char delimiter,
                                std::vector<std::string>& out, unsigned maxCount) {
  if (text.empty()) return out;
  SplitWith(text, out, maxCount, [&](size_t pos) {
    return std::pair<size_t, size_t>(text.find(delimiter, pos), 1);
  });
  if (text.back() == delimiter) out.emplace_back();
  return out;
}

std::vector<std::string>& SplitAny(const std::string& text, const std::string& delimiters,
                                   std::vector<std::string>& out, unsigned maxCount) {
  if (text.empty()) return out;
  if (delimiters.empty()) {
    if (maxCount == 0 || out.size() < maxCount) out.push_back(text);
    return out;
  }
  SplitWith(text, out, maxCount, [&](size_t pos) {
    return std::pair<size_t, size_t>(text.find_first_of(delimiters, pos), 1);
  });
  if (delimiters.find(text.back()) != std::string::npos) out.emplace_back();
  return out;
}

std::vector<std::string>& SplitString(const std::string& text, const std::string& delimiter,
                                      std::vector<std::string>& out) {
  if (text.empty()) return out;
  if (delimiter.empty()) {
    out.push_back(text);
    return out;
  }
  SplitWith(text, out, 0, [&](size_t pos) {
    return std::pair<size_t, size_t>(text.find(delimiter, pos), delimiter.size());
  });
  if (text.size() >= delimiter.size() &&
      text.compare(text.size() - delimiter.size(), delimiter.size(), delimiter) == 0)
    out.emplace_back();
  return out;
}

namespace {
// Length of the well-formed UTF-8 sequence at text[i] (overlong forms,
// surrogates and code points above U+10FFFF are not), or 0.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}
}  // namespace

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    const size_t length = byte < 0x80 ? (byte == 0 ? 0 : 1) : Utf8SequenceLength(text, i);
    if (length == 0) {
      out += '?';
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string EscapeJson(const std::string& text, JsonEscaping how) {
  static const char kHex[] = "0123456789abcdef";
  auto codePoint = [&](std::string& out, uint8_t byte) {
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  };
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<uint8_t>(c);
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '/': out += how.slash ? "\\/" : "/"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (byte < 0x80) {
      // Raw control bytes make the whole document unreadable to a JSON parser.
      if (byte < 0x20) {
        codePoint(out, byte);
      } else {
        out += c;
      }
      continue;
    }
    const size_t length = how.bytesAsCodePoints ? 0 : Utf8SequenceLength(text, i);
    if (length != 0) {
      out.append(text, i, length);
      i += length - 1;
    } else {
      // A byte that is not UTF-8 (names arrive percent-decoded) is written as
      // the code point of the same value, so the reply stays valid JSON.
      codePoint(out, byte);
    }
  }
  return out;
}

std::string ShellQuote(const std::string& text) {
  return "'" + ReplaceAll(text, "'", "'\\''") + "'";
}

std::string ByteToHex(uint8_t byte) {
  static const char kHex[] = "0123456789abcdef";
  return std::string{kHex[byte >> 4], kHex[byte & 0x0f]};
}

std::string Base64Encode(const void* data, unsigned length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  unsigned i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const unsigned rest = length - i;
  if (rest) {
    uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Base64Index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void Base64Decode(const void* data, unsigned length, std::string& out) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  int group[4];
  int n = 0;
  for (unsigned i = 0; i < length; ++i) {
    const int index = Base64Index(bytes[i]);
    if (index < 0) break;  // '=' and every foreign byte end the input
    group[n++] = index;
    if (n == 4) {
      out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
      out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
      out += static_cast<char>(((group[2] & 3) << 6) | group[3]);
      n = 0;
    }
  }
  if (n >= 2) out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
  if (n >= 3) out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  Base64Decode(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

namespace {

// For kernels without getrandom (before 3.17).
bool ReadUrandom(unsigned char* out, size_t size) {
  FILE* f = fopen("/dev/urandom", "rbe");
  if (!f) return false;
  const bool ok = fread(out, 1, size, f) == size;
  fclose(f);
  return ok;
}

}  // namespace

bool FillRandom(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadUrandom(out, size);
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string RandomString(int count) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  unsigned char buffer[64];
  while (out.size() < static_cast<size_t>(count)) {
    if (!FillRandom(buffer, sizeof buffer)) return std::string();
    for (size_t i = 0; i < sizeof buffer && out.size() < static_cast<size_t>(count); ++i) {
      // 248 = 4 * 62: bytes above it are dropped so every character is equally likely.
      if (buffer[i] < 248) out += kAlphabet[buffer[i] % 62];
    }
  }
  return out;
}

size_t UrlCredentialsEnd(const std::string& text, size_t start, size_t end) {
  end = std::min(end, text.size());
  if (start >= end) return std::string::npos;
  // Searched within [start, end) only: masking calls this once per URL of a
  // text, and a search to the text's end each time would be quadratic.
  const auto begin = text.begin();
  const auto first = std::find(begin + static_cast<std::ptrdiff_t>(start), begin + static_cast<std::ptrdiff_t>(end), '@');
  if (first == begin + static_cast<std::ptrdiff_t>(end)) return std::string::npos;
  const size_t slash = static_cast<size_t>(std::find(first, begin + static_cast<std::ptrdiff_t>(end), '/') - begin);
  return text.rfind('@', slash - 1);
}

namespace {

// The first match at or after a position, for positions that never go back:
// a search is made again only once the position has passed its last match, so
// a text of many URLs is scanned a bounded number of times, not once per URL.
template <typename Find>
class ForwardSearch {
 public:
  explicit ForwardSearch(Find find) : find(find) {}
  size_t from(size_t position) {
    if (!searched || (found != std::string::npos && found < position)) {
      found = find(position);
      searched = true;
    }
    return found;
  }

 private:
  Find find;
  size_t found = std::string::npos;
  bool searched = false;
};

// "://" as written, or as a JSON text writes it (":\/\/").
class SchemeSeparators {
 public:
  explicit SchemeSeparators(const std::string& text)
      : plain([&text](size_t from) { return text.find("://", from); }),
        escaped([&text](size_t from) { return text.find(":\\/\\/", from); }) {}
  size_t next(size_t from, size_t& length) {
    const size_t p = plain.from(from);
    const size_t e = escaped.from(from);
    if (e != std::string::npos && (p == std::string::npos || e < p)) {
      length = 5;
      return e;
    }
    length = 3;
    return p;
  }

 private:
  using Finder = std::function<size_t(size_t)>;
  ForwardSearch<Finder> plain;
  ForwardSearch<Finder> escaped;
};

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the scheme in front of the separator begins, not before `floor`.
size_t SchemeBegin(const std::string& text, size_t separator, size_t floor) {
  size_t begin = separator;
  while (begin > floor && IsSchemeChar(text[begin - 1])) --begin;
  return begin;
}

// Appends text[pos, ...) up to the credentials text[start, at) masked;
// returns where copying goes on.
size_t AppendMasked(const std::string& text, size_t pos, size_t start, size_t at, MaskedCredentials shown,
                    std::string& out) {
  const size_t colon = static_cast<size_t>(
      std::find(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(at), ':') -
      text.begin());
  if (colon >= at) return pos;
  if (shown == MaskedCredentials::Dropped) {
    out.append(text, pos, start - pos);
    return at + 1;
  }
  // Nothing behind the ':' is no secret either.
  if (colon + 1 == at) return pos;
  out.append(text, pos, colon + 1 - pos);
  out += "***";
  return at;
}

// Appends text[pos, ...) with the values of credential names in the query of
// the URL part text[from, end) masked; returns where copying goes on. A value
// ends at '&' or '#', and where `spaceEnds` also at white space.
size_t AppendMaskedQuery(const std::string& text, size_t pos, size_t from, size_t end, bool spaceEnds,
                         std::string& out) {
  const auto at = [&text](size_t i) { return text.begin() + static_cast<std::ptrdiff_t>(i); };
  size_t p = static_cast<size_t>(std::find(at(from), at(end), '?') - text.begin());
  while (p < end) {
    ++p;  // behind the '?' or '&'
    size_t argumentEnd = p;
    while (argumentEnd < end && text[argumentEnd] != '&' && text[argumentEnd] != '#' &&
           !(spaceEnds && IsSpace(static_cast<unsigned char>(text[argumentEnd]))))
      ++argumentEnd;
    const size_t equals = static_cast<size_t>(std::find(at(p), at(argumentEnd), '=') - text.begin());
    if (equals + 1 < argumentEnd && IsCredentialName(text.substr(p, equals - p))) {
      out.append(text, pos, equals + 1 - pos);
      out += "***";
      pos = argumentEnd;
    }
    if (argumentEnd >= end || text[argumentEnd] != '&') break;
    p = argumentEnd;
  }
  return pos;
}

bool IsEscaped(const std::string& text, size_t position) { return position > 0 && text[position - 1] == '\\'; }

// Where a URL opened by the quote at text[opening] ends within [from, end):
// at the same quote escaped the same way, unless a letter, a digit or an '@'
// follows it (the quote is in the password then); `end` when there is none.
size_t ClosingQuote(const std::string& text, size_t opening, size_t from, size_t end) {
  const char quote = text[opening];
  const bool escaped = IsEscaped(text, opening);
  for (size_t p = from; p < end; ++p) {
    if (text[p] != quote || IsEscaped(text, p) != escaped) continue;
    const size_t after = p + 1;
    if (after < text.size() && (std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '@')) continue;
    return p;
  }
  return end;
}

bool HasSpace(const std::string& text, size_t from, size_t end) {
  for (size_t p = from; p < end; ++p)
    if (IsSpace(static_cast<unsigned char>(text[p]))) return true;
  return false;
}

std::string MaskText(const std::string& text, MaskedCredentials shown) {
  std::string out;
  size_t pos = 0;
  SchemeSeparators separators(text);
  ForwardSearch lineEnds([&text](size_t from) { return text.find_first_of("\r\n\t<>", from); });
  size_t length = 0;
  size_t separator = separators.next(0, length);
  // A text that is one URL (a configured value): its credentials may hold
  // what ends a URL in other text.
  bool whole = separator != std::string::npos && separator > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
               SchemeBegin(text, separator, 0) == 0;
  size_t floor = 0;
  while (separator != std::string::npos) {
    const size_t begin = SchemeBegin(text, separator, floor);
    const size_t start = separator + length;
    size_t nextLength = 0;
    size_t next = separators.next(start, nextLength);
    size_t at = std::string::npos;
    size_t end = text.size();
    bool spaceEnds = true;
    if (whole) {
      whole = false;
      at = UrlCredentialsEnd(text, start, text.size());
      // "http://h/x failed; retry http://u:p@h2/y" is two URLs; a password
      // may hold "://", but hardly with a blank before it as well.
      if (at != std::string::npos && next != std::string::npos && next < at &&
          HasSpace(text, start, SchemeBegin(text, next, start))) {
        at = std::string::npos;
      } else {
        spaceEnds = false;
        if (at != std::string::npos) next = separators.next(at + 1, nextLength);
        const size_t hostStart = at == std::string::npos ? start : at + 1;
        if (next != std::string::npos) end = SchemeBegin(text, next, hostStart);
        if (at != std::string::npos) pos = AppendMasked(text, pos, start, at, shown, out);
        pos = AppendMaskedQuery(text, pos, hostStart, end, spaceEnds, out);
        floor = hostStart;
        separator = next;
        length = nextLength;
        continue;
      }
    }
    end = std::min(lineEnds.from(start), text.size());
    if (next != std::string::npos && next < end) end = SchemeBegin(text, next, start);
    if (begin > 0 && (text[begin - 1] == '"' || text[begin - 1] == '\'')) end = ClosingQuote(text, begin - 1, start, end);
    at = UrlCredentialsEnd(text, start, end);
    if (at != std::string::npos) pos = AppendMasked(text, pos, start, at, shown, out);
    pos = AppendMaskedQuery(text, pos, at == std::string::npos ? start : at + 1, end, spaceEnds, out);
    floor = start;
    separator = next;
    length = nextLength;
  }
  if (pos == 0) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

// The one walk over a JSON document's values that masks it (see
// MaskUrlCredentials); true when anything changed.
bool MaskValues(rapidjson::Value& root, rapidjson::Document::AllocatorType& allocator, MaskedCredentials shown) {
  bool changed = false;
  std::vector<rapidjson::Value*> stack{&root};
  while (!stack.empty()) {
    rapidjson::Value* value = stack.back();
    stack.pop_back();
    if (value->IsString()) {
      const std::string original(value->GetString(), value->GetStringLength());
      // A JSON document in a string is masked as one too: a string is
      // shorter than the text that holds it, so this ends.
      const std::string masked = MaskUrlCredentials(original, shown);
      if (masked != original) {
        value->SetString(masked.c_str(), static_cast<rapidjson::SizeType>(masked.size()), allocator);
        changed = true;
      }
    } else if (value->IsObject()) {
      // By index: comparing member iterators is ambiguous in C++20.
      for (rapidjson::SizeType i = 0; i < value->MemberCount(); ++i) {
        auto& member = *(value->MemberBegin() + i);
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        if (member.value.IsString() && member.value.GetStringLength() > 0 && IsCredentialName(name)) {
          member.value.SetString("********");
          changed = true;
        } else {
          stack.push_back(&member.value);
        }
      }
    } else if (value->IsArray()) {
      for (auto& element : value->GetArray()) stack.push_back(&element);
    }
  }
  return changed;
}

bool MaskDocument(const std::string& text, MaskedCredentials shown, std::string& out) {
  const size_t first = text.find_first_not_of(" \t\r\n", BoundedJson::textStart(text.data(), text.size()));
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return false;
  rapidjson::Document document;
  if (!BoundedJson::parse(document, text)) return false;
  if (!MaskValues(document, document.GetAllocator(), shown)) {
    out = text;
    return true;
  }
  // Recursive, but no deeper than the parse took.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

// "key" as a word of the name: "key", "apiKey", "api_key", "API-KEY",
// "keyId", and "apikey" written as one word in any case; not inside another
// word ("monkey", "keyboard", "hotkeys").
bool HasKeyWord(const std::string& name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const std::string folded = ToLowerCopy(name);
  for (size_t at = folded.find("key"); at != std::string::npos; at = folded.find("key", at + 1)) {
    const char first = name[at];
    const bool startsWord = at == 0 || !(lower(name[at - 1]) || upper(name[at - 1])) ||
                            (upper(first) && lower(name[at - 1])) ||
                            (at >= 3 && folded.compare(at - 3, 3, "api") == 0);
    const size_t after = at + 3;
    const bool endsWord = after == name.size() || !(lower(name[after]) || upper(name[after])) ||
                          (upper(name[after]) && lower(name[at + 2]));
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace

bool IsCredentialName(const std::string& name) {
  const std::string lower = ToLowerCopy(name);
  for (const char* word : {"pass", "pwd", "secret", "token", "auth", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return HasKeyWord(name);
}

std::string MaskUrlCredentials(const std::string& text, MaskedCredentials shown) {
  std::string out;
  if (MaskDocument(text, shown, out)) return out;
  return MaskText(text, shown);
}

}  // namespace StringUtils
