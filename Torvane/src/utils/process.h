#pragma once

#include <string>

// The pid file that the overlay program's watchdog reads: the process id in
// decimal digits, no line end.

// Whether any file system object exists at the path.
bool pathExists(const std::string& path);

// Writes this process's id through a new file renamed over the path (a file or
// link already there is replaced, never written through).
// False when the file cannot be opened or written.
bool writePidFile(const std::string& path);

// False when the file could not be removed.
bool removePidFile(const std::string& path);
// The same atomic write with any text (a pid file's earlier content put back).
bool writePidFileText(const std::string& path, const std::string& text);
// Up to 64 bytes of a pid file (not through a link); empty when unreadable.
std::string readPidFileText(const std::string& path);
