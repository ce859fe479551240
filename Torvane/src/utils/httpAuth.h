#pragma once

#include <cstdint>
#include <map>
#include <string>

// Credentials of one outgoing client and the server's last challenge; builds
// the Authorization header line (Basic, or Digest with MD5 as RFC 2617/7616).
//
// Credentials go out only once the server has challenged, in the scheme it
// asked for: a password is never offered to a server that did not ask, and
// never as Basic to one that asked for Digest.
class HttpAuth {
 public:
  enum class Scheme : int32_t { None = 0, Basic = 1, Digest = 2 };

  HttpAuth() = default;

  // Learns a WWW-Authenticate header value: "Basic realm=..." or
  // "Digest realm=...,nonce=...,qop=...". Other schemes are ignored.
  void parseChallenge(const std::string& value);

  // "Authorization: ...\r\n" for this request, or "" when there is nothing to
  // send (no user or password, or no challenge yet).
  std::string authorizationHeader(const std::string& method, const std::string& uri);

  // base64(user ":" password)
  std::string basicCredentials() const;

  // Whether a challenge was learnt, i.e. whether credentials may go out.
  bool challenged() const { return challenged_; }

  // False when the user name or password holds CR, LF or a double quote:
  // such credentials would break out of the header line (or of Digest's
  // quoted username), so authorizationHeader() never sends them.
  bool credentialsFitHeader() const;

  Scheme scheme = Scheme::None;
  std::string user;
  std::string password;
  // Parameters of the challenges learnt (realm, nonce, qop, ...), unquoted;
  // added or overwritten, never removed.
  std::map<std::string, std::string> params;
  // The last Authorization line built.
  std::string header;
  // Digest client nonce (16 lower-case hex digits, fresh from the system's
  // random source for every challenge) and the count of requests sent under
  // the current server nonce.
  std::string cnonce;
  uint32_t nonceCount = 0;

 private:
  bool challenged_ = false;
};

// RFC 4648 Base64 with padding, no line breaks.
std::string base64Encode(const unsigned char* data, uint32_t length);
inline std::string base64Encode(const std::string& data) {
  return base64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<uint32_t>(data.size()));
}

// Decodes up to the first '=' or byte outside the alphabet (white space
// included) and ignores the rest; a final group of 2 or 3 characters gives 1
// or 2 bytes. Never fails.
std::string base64Decode(const std::string& text);

// Compares two secrets in time that depends on their lengths only, not on
// where they differ (credential checks of the HTTP API).
bool constantTimeEquals(const std::string& a, const std::string& b);
