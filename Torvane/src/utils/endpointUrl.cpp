#include "utils/endpointUrl.h"

#include "utils/stringUtils.h"

#include <event2/http.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rtsp/rtspMessage.h"
#include "utils/boundedJson.h"
#include "utils/textUtils.h"

// Every URL of the text masked; a URL ends at the first of urlEnds.
static std::string maskUrls(const std::string& text, const char* urlEnds);

namespace {

std::string decodeUri(const std::string& text) {
  std::unique_ptr<char, decltype(&free)> decoded(evhttp_decode_uri(text.c_str()), &free);
  return decoded ? std::string(decoded.get()) : text;
}

// Whether the text begins with "<scheme>://", as a URL value of a request does.
bool startsWithScheme(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

void maskJsonStrings(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator,
                     bool& changed) {
  if (value.IsString()) {
    const std::string text(value.GetString(), value.GetStringLength());
    if (text.find("://") == std::string::npos) return;
    // A value that is a URL is masked through the parse the connection makes
    // of the whole value: its password may hold a blank. URLs inside other
    // text end at a blank.
    const std::string masked = maskUrls(startsWithScheme(text) ? EndpointUrl::mask(text) : text, " \t\r\n");
    if (masked != text) {
      value.SetString(masked.c_str(), static_cast<rapidjson::SizeType>(masked.size()), allocator);
      changed = true;
    }
  } else if (value.IsObject()) {
    for (auto& member : value.GetObject()) maskJsonStrings(member.value, allocator, changed);
  } else if (value.IsArray()) {
    for (auto& element : value.GetArray()) maskJsonStrings(element, allocator, changed);
  }
}

std::string encodeUri(const std::string& text) {
  std::unique_ptr<char, decltype(&free)> encoded(
      evhttp_uriencode(text.data(), static_cast<ev_ssize_t>(text.size()), 0), &free);
  return encoded ? std::string(encoded.get()) : text;
}

}  // namespace

std::string maskUrlPasswords(const std::string& text) {
  return maskUrls(text, " \t\r\n\"'<>");
}

std::string maskUrls(const std::string& text, const char* urlEnds) {
  // A JSON document (a request body) is masked value by value: a password may
  // hold a quote, which the text form of the document escapes.
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    rapidjson::Document document;
    if (BoundedJson::parse(document, text)) {
      bool changed = false;
      maskJsonStrings(document, document.GetAllocator(), changed);
      if (!changed) return text;
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      document.Accept(writer);
      return std::string(buffer.GetString(), buffer.GetSize());
    }
    // A body that does not parse (cut short, nested too deep): a URL in it
    // still ends where its JSON string does, not at a blank of its password.
    urlEnds = "\"\r\n<>";
  }
  std::string out = text;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t sep = out.find("://", pos);
    if (sep == std::string::npos) break;
    const size_t start = sep + 3;
    // In free text a URL ends at a blank or a quote; in a JSON value at a blank.
    size_t end = out.find_first_of(urlEnds, start);
    if (end == std::string::npos) end = out.size();
    auto [masked, resume] = EndpointUrl::maskFrom(out, start, end);
    out = std::move(masked);
    pos = resume == std::string::npos ? start : resume;
  }
  return out;
}

size_t EndpointUrl::credentialsEnd(const std::string& text, size_t start, size_t end) {
  return StringUtils::UrlCredentialsEnd(text, start, end);
}

std::string EndpointUrl::mask(const std::string& text) {
  const size_t sep = text.find("://");
  const size_t start = sep == std::string::npos ? 0 : sep + 3;
  return maskFrom(text, start, text.size()).first;
}

std::pair<std::string, size_t> EndpointUrl::maskFrom(const std::string& text, size_t start,
                                                      size_t end) {
  const size_t at = credentialsEnd(text, start, end);
  if (at == std::string::npos) return {text, std::string::npos};
  const size_t colon = text.find(':', start);
  // A user name alone, or nothing behind the ':', holds no secret.
  if (colon == std::string::npos || colon + 1 >= at) return {text, at};
  return {text.substr(0, colon + 1) + "***" + text.substr(at), colon + 1 + 3};
}

void EndpointUrl::parse(const std::string& text) {
  std::string s = text;
  if (!s.empty() && s.back() == '/') s.pop_back();
  // Nothing to assign: every field keeps its value.
  if (s.empty()) return;

  size_t start = 0;
  const size_t sep = s.find("://");
  if (sep != std::string::npos) {
    scheme = s.substr(0, sep);
    start = sep + 3;
  }

  const size_t at = credentialsEnd(s, start, s.size());
  if (at != std::string::npos) {
    // The password is everything behind the first ':', so a ':' in it stays.
    const std::string credentials = s.substr(start, at - start);
    const size_t colon = credentials.find(':');
    if (colon != std::string::npos && colon + 1 < credentials.size()) {
      auth.user = decodeUri(credentials.substr(0, colon));
      auth.password = decodeUri(credentials.substr(colon + 1));
      auth.scheme = HttpAuth::Scheme::Basic;
    }
    start = at + 1;
  }

  const size_t hostEnd = s.find_first_of(":/", start);
  if (hostEnd == std::string::npos) {
    if (!scheme.empty())
      host = s.substr(start);
    else
      path = s.substr(start);
    return;
  }
  host = s.substr(start, hostEnd - start);

  size_t pathStart = hostEnd;
  if (s[hostEnd] == ':') {
    const size_t slash = s.find('/', hostEnd + 1);
    if (slash == std::string::npos) {
      port = s.substr(hostEnd + 1);
      return;
    }
    port = s.substr(hostEnd + 1, slash - hostEnd - 1);
    pathStart = slash;
  }
  path = s.substr(pathStart);
}

std::string EndpointUrl::toString(int32_t parts) const {
  std::string out;
  if ((parts & Scheme) && !scheme.empty()) out += scheme + "://";
  if ((parts & Credentials) && !auth.user.empty() && !auth.password.empty())
    out += encodeUri(auth.user) + ":" + encodeUri(auth.password) + "@";
  if (parts & Host) out += host;
  if ((parts & Port) && !port.empty()) out += ":" + port;
  if (parts & Path) out += path;
  return out;
}

std::pair<uint32_t, bool> EndpointUrl::getPort() const {
  const uint32_t fallback = (scheme.empty() || scheme == "http" || scheme == "ws") ? 80 : 554;
  bool parsed = false;
  const uint32_t value = parseUnsigned(port, &parsed);
  return {parsed ? value : fallback, parsed};
}
