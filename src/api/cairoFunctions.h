#pragma once

#include <cairo.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

class DrawingConnection;

// The drawing API's commands: each mirrors a cairo call (or makes, queries or
// destroys a named object, or brings files in and pictures out) and sends
// exactly one reply.
namespace CairoFunctions {

enum class ParamType { Int, Number, String, IntArray };

// Empty when the request's "params" fit `types` (extra ones are ignored),
// else "Not enough input parameters" or "Bad input parameters type".
std::string CheckParams(const rapidjson::Value& request, const std::vector<ParamType>& types);
// CAIRO_FORMAT_INVALID (-1) for any name outside the table.
cairo_format_t FormatFromName(const std::string& name);

// Runs the command of that name; false when there is none.
bool Dispatch(DrawingConnection& connection, int32_t callId, const std::string& command,
              const rapidjson::Value& request, const unsigned char* payload, size_t payloadLength);

// The folder "cairo_surface_write_to_png" writes into; file names are taken
// as base names there.
std::string PngFolder();
// Files and bytes that folder holds at most: it shares its file system with
// services.txt, whose saves must not fail for want of room.
constexpr size_t kMaxPngFiles = 64;
constexpr uint64_t kMaxPngFolderBytes = 32u << 20;

}  // namespace CairoFunctions
