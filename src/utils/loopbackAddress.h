#pragma once

#include <string>

// Whether the address text is a numeric loopback address (127.0.0.0/8, ::1,
// or ::ffff:127.x.x.x). Host names, "localhost" included, are not: the media
// server binds the text as given. Shared by both programs, so the overlay
// program never writes a control-API address the media server would refuse to
// open without credentials.
bool IsLoopbackAddress(const std::string& address);
