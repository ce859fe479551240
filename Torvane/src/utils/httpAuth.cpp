#include "utils/httpAuth.h"

#include <cstdio>
#include <vector>

#include "utils/md5.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

std::string freshClientNonce() {
  unsigned char bytes[8];
  fillRandom(bytes, sizeof bytes);
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

void HttpAuth::parseChallenge(const std::string& value) {
  if (value.size() <= 5) return;
  const size_t space = value.find(' ', 5);
  if (space == std::string::npos) return;
  std::string word = value.substr(0, space);
  StringUtils::Trim(word);
  StringUtils::ToLower(word);
  if (word == "basic")
    scheme = Scheme::Basic;
  else if (word == "digest")
    scheme = Scheme::Digest;
  else
    return;
  challenged_ = true;

  const std::string oldNonce = params.count("nonce") ? params["nonce"] : std::string();
  std::vector<std::string> pieces;
  splitByString(value.substr(space + 1), ",", pieces);
  for (const std::string& piece : pieces) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string key = piece.substr(0, eq);
    std::string val = piece.substr(eq + 1);
    StringUtils::Trim(key);
    StringUtils::Trim(val);
    params[key] = StringUtils::ReplaceChar(val, '"', "");
  }
  if (scheme == Scheme::Digest) {
    // A new challenge gets a new client nonce; the request count restarts
    // only when the server's nonce changed (RFC 7616 section 3.4).
    cnonce = freshClientNonce();
    if (params["nonce"] != oldNonce) nonceCount = 0;
  }
}

std::string HttpAuth::basicCredentials() const {
  return base64Encode(user + ":" + password);
}

bool HttpAuth::credentialsFitHeader() const {
  return user.find_first_of("\r\n\"") == std::string::npos &&
         password.find_first_of("\r\n\"") == std::string::npos;
}

std::string HttpAuth::authorizationHeader(const std::string& method, const std::string& uri) {
  if (user.empty() || password.empty() || !challenged_ || !credentialsFitHeader()) return {};
  switch (scheme) {
    case Scheme::Basic:
      // Rebuilt when a Digest line was kept from an earlier challenge.
      if (header.rfind("Authorization: Basic ", 0) != 0)
        header = "Authorization: Basic " + basicCredentials() + "\r\n";
      return header;
    case Scheme::Digest: {
      const auto qopIt = params.find("qop");
      const bool withQop = qopIt != params.end();
      const std::string& realm = params["realm"];
      const std::string& nonce = params["nonce"];
      const std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
      const std::string ha2 = md5Hex(method + ":" + uri);
      std::string line = "Authorization: Digest username=\"" + user + "\",realm=\"" + realm +
                         "\",nonce=\"" + nonce + "\",uri=\"" + uri + "\",response=\"";
      if (withQop) {
        if (cnonce.empty()) cnonce = freshClientNonce();
        char nc[9];
        snprintf(nc, sizeof nc, "%08x", ++nonceCount);
        const std::string& qop = qopIt->second;
        line += md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2) +
                "\",qop=" + qop + ",nc=" + nc + ",cnonce=\"" + cnonce + "\"";
      } else {
        line += md5Hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
      }
      header = line + "\r\n";
      return header;
    }
    case Scheme::None:
      break;
  }
  return header;
}

std::string base64Encode(const unsigned char* data, uint32_t length) {
  return StringUtils::Base64Encode(data, length);
}

std::string base64Decode(const std::string& text) { return StringUtils::Base64Decode(text); }

bool constantTimeEquals(const std::string& a, const std::string& b) {
  // Every byte of the longer text is visited whatever the contents.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}
