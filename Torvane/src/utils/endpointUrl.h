#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "utils/httpAuth.h"

// A URL cut into scheme, host, port, path and credentials. The parser only
// splits (no validation) and never fails. Credentials are kept in `auth`,
// percent-decoded; they are printed only when asked for explicitly, so logs
// and replies use toString(Part::Shown).
class EndpointUrl {
 public:
  enum Part : int32_t {
    Scheme = 1,
    Host = 2,
    Port = 4,
    Path = 8,
    Credentials = 16,
    // Everything, credentials included: only for the wire.
    All = -1,
    // The request URI of an RTSP request: no port, no credentials.
    RequestUri = Scheme | Host | Path,
    // What log lines and API replies show: everything but the credentials.
    Shown = Scheme | Host | Port | Path,
  };

  EndpointUrl() = default;
  explicit EndpointUrl(const std::string& text) { parse(text); }

  // Assigns the parts the text contains; the others keep their values.
  void parse(const std::string& text);

  // The parts selected by the bits of `parts`, in URL order.
  std::string toString(int32_t parts) const;

  // {port, parsed}: the port text as a number, or when it does not read as an
  // unsigned 32-bit number the scheme's default (80 for "", "http", "ws";
  // 554 otherwise).
  std::pair<uint32_t, bool> getPort() const;

  // The URL text as lists, replies and log lines show it: the password that
  // parse() takes is replaced by "***" ("rtsp://user:***@cam/x"); a text
  // without one is returned unchanged.
  static std::string mask(const std::string& text);

  // Where the credentials that begin at `start` end: the position of their
  // '@' within [start, end), or npos. The one rule for parsing and masking.
  static size_t credentialsEnd(const std::string& text, size_t start, size_t end);
  // mask() of the URL whose credentials begin at `start` (behind "://") and
  // which ends at `end`; second: where to look for the next URL (npos: none
  // found here).
  static std::pair<std::string, size_t> maskFrom(const std::string& text, size_t start, size_t end);

  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  HttpAuth auth;
};

// Every URL inside a text (a log line, a request URI or body, a reply) with
// its password masked like EndpointUrl::mask. A JSON document is masked value
// by value; in other text a URL ends at a blank or a quote.
std::string maskUrlPasswords(const std::string& text);
