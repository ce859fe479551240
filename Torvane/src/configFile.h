#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

// Reads the media server's JSON configuration file into getServerContext().
// True when the file is usable. Every key is checked even after a bad one, so
// one run reports every mistake; an unreadable file or bad JSON gives false
// without a line of its own (the caller reports it).
bool parseConfigFile(const std::string& path);

// One key of the root object each. Missing: false (with an error line) when
// mandatory, else true with the target untouched. Wrong type: an error line,
// target untouched, false.
bool readIntParameter(int32_t& target, const rapidjson::Value& root, const char* key,
                      bool mandatory);
bool readStringParameter(std::string& target, const rapidjson::Value& root, const char* key,
                         bool mandatory);
bool readBoolParameter(bool& target, const rapidjson::Value& root, const char* key,
                       bool mandatory);
// A count: an integer of 0 or more (a negative count is refused as of the
// wrong type).
bool readCountParameter(uint32_t& target, const rapidjson::Value& root, const char* key,
                        bool mandatory);

