#pragma once

#include <string>

// The parts of an HTTP URL, written back as text part by part.
class Url {
public:
    // Bits of ToString's selection.
    enum Part : int {
        Scheme = 1,       // "<scheme>://"
        Host = 2,
        Port = 4,         // ":<port>" when the port is not empty
        Path = 8,         // path with its query
        Credentials = 16, // "<user>:<password>@" when both are not empty
        All = 255,
    };

    Url() = default;
    explicit Url(const std::string& text);

    void Parse(const std::string& text);

    // Where the credentials that begin at `start` (behind "://") end: the
    // position of their '@' within [start, end), or npos. Passwords are often
    // typed unencoded, so a '/', '?', '#', ':', blank or '@' in them must not
    // end them: the host follows the last '@' before the first '/' behind the
    // first '@'; an '@' further on belongs to the path. The one rule for
    // parsing a URL and for masking its password (HttpManager::RedactCredentials),
    // the same as the media server's.
    static size_t CredentialsEnd(const std::string& text, size_t start, size_t end);
    std::string ToString(int flags) const;

    std::string text;      // the text the record was parsed from
    std::string scheme;    // e.g. "http", without "://"
    std::string host;
    std::string port;      // as text, may be empty
    std::string path;      // begins with "/", query included
    std::string user;      // the proxy stores it percent-encoded
    std::string password;  // the proxy stores it percent-encoded
};
