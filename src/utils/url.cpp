/*
 * Splits a URL into its parts and joins selected parts again. Parse cuts from left to right, with
 * pos marking the start of what is still unread, so the credentials must be taken off before the
 * host is searched: their ':' or '/' would otherwise end the host early.
 */
#include "utils/url.h"

#include "utils/stringUtils.h"

#include <algorithm>

size_t Url::CredentialsEnd(const std::string& text, size_t start, size_t end) {
    return StringUtils::UrlCredentialsEnd(text, start, end);
}

Url::Url(const std::string& t) {
    Parse(t);
}

void Url::Parse(const std::string& t) {
    text = t;
    std::string s = t;
    if (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    size_t pos = 0;
    const size_t schemeEnd = s.find("://");
    if (schemeEnd != std::string::npos) {
        scheme = s.substr(0, schemeEnd);
        pos = schemeEnd + 3;
    }
    const size_t at = CredentialsEnd(s, pos, s.size());
    if (at != std::string::npos) {
        const std::string credentials = s.substr(pos, at - pos);
        // The first ':' separates the two, so "u:p:q" gives user "u" and password "p:q".
        const size_t colon = credentials.find(':');
        if (colon != std::string::npos) {
            user = credentials.substr(0, colon);
            password = credentials.substr(colon + 1);
        }
        pos = at + 1;
    }
    // For "h:80/x" the host ends at ':', the port is "80" up to the slash, and the path is "/x".
    const size_t hostEnd = s.find_first_of(":/", pos);
    if (hostEnd != std::string::npos) {
        host = s.substr(pos, hostEnd - pos);
        pos = hostEnd;
        if (s[pos] == ':') {
            const size_t slash = s.find('/', pos);
            if (slash != std::string::npos) {
                port = s.substr(pos + 1, slash - pos - 1);
                pos = slash;
            }
        }
    }
    path = s.substr(pos);
}

std::string Url::ToString(int flags) const {
    std::string out;
    if (flags & Scheme) {
        out += scheme + "://";
    }
    if ((flags & Credentials) && !user.empty() && !password.empty()) {
        out += user + ":" + password + "@";
    }
    if (flags & Host) {
        out += host;
    }
    if ((flags & Port) && !port.empty()) {
        out += ":" + port;
    }
    if (flags & Path) {
        out += path;
    }
    return out;
}
