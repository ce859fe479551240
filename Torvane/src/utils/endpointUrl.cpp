#include "utils/endpointUrl.h"

#include "utils/stringUtils.h"

#include <event2/http.h>

#include <cstdlib>
#include <memory>

#include "rtsp/rtspMessage.h"
#include "utils/textUtils.h"

namespace {

std::string decodeUri(const std::string& text) {
  std::unique_ptr<char, decltype(&free)> decoded(evhttp_decode_uri(text.c_str()), &free);
  return decoded ? std::string(decoded.get()) : text;
}

std::string encodeUri(const std::string& text) {
  std::unique_ptr<char, decltype(&free)> encoded(
      evhttp_uriencode(text.data(), static_cast<ev_ssize_t>(text.size()), 0), &free);
  return encoded ? std::string(encoded.get()) : text;
}

}  // namespace

std::string maskUrlPasswords(const std::string& text) {
  return StringUtils::MaskUrlCredentials(text, StringUtils::MaskedCredentials::Starred);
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
