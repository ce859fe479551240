#pragma once

#include <string>

// UTF-8 as cairo accepts it: every invalid sequence becomes U+FFFD, because a
// single bad byte makes cairo ignore every later call on the context.
std::string SkStandinValidUtf8(const char* text, size_t length);
