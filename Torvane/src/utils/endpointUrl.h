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

  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  HttpAuth auth;
};
