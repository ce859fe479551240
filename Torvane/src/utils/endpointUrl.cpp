#include "utils/endpointUrl.h"

#include <event2/http.h>

#include <cstdlib>
#include <memory>
#include <vector>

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

  const size_t at = s.find('@', start);
  if (at != std::string::npos) {
    std::vector<std::string> pieces;
    splitByChar(s.substr(start, at - start), ':', pieces, 2);
    if (pieces.size() == 2) {
      auth.user = decodeUri(pieces[0]);
      auth.password = decodeUri(pieces[1]);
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
