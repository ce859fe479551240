#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

// What every service's configuration reader shares: typed getters with one
// error text, the colour parser and the local time and date texts.
//
// Getters never convert between JSON kinds: a quoted number is a string, 1.0
// is not an int, 0 and 1 are not bools. Required getters throw
// ConfigError("Member '<key>' is not of type <type>") for a missing member, a
// member of the wrong kind, and for a `config` that is no object at all; the
// service catches it, logs it behind its own prefix and stays unconfigured.
// Optional getters return their default in all those cases and never throw.
// Keys compare byte for byte; of duplicate keys the first one counts.
namespace ServiceConfig {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Member '" + key + "' is not of type " + typeWord.
std::string TypeErrorText(const std::string& key, const char* typeWord);

int GetInt(const rapidjson::Value& config, const std::string& key);
int64_t GetInt64(const rapidjson::Value& config, const std::string& key);
double GetDouble(const rapidjson::Value& config, const std::string& key);
float GetFloat(const rapidjson::Value& config, const std::string& key);
bool GetBool(const rapidjson::Value& config, const std::string& key);
std::string GetString(const rapidjson::Value& config, const std::string& key);
const rapidjson::Value& GetArray(const rapidjson::Value& config, const std::string& key);
const rapidjson::Value& GetObject(const rapidjson::Value& config, const std::string& key);

int GetIntOr(const rapidjson::Value& config, const std::string& key, int fallback);
int64_t GetInt64Or(const rapidjson::Value& config, const std::string& key, int64_t fallback);
double GetDoubleOr(const rapidjson::Value& config, const std::string& key, double fallback);
float GetFloatOr(const rapidjson::Value& config, const std::string& key, float fallback);
bool GetBoolOr(const rapidjson::Value& config, const std::string& key, bool fallback);
std::string GetStringOr(const rapidjson::Value& config, const std::string& key, const std::string& fallback);
// Presence tests with the same kind rules (for "all of these or none" reads).
bool HasInt(const rapidjson::Value& config, const std::string& key);
bool HasString(const rapidjson::Value& config, const std::string& key);
bool HasBool(const rapidjson::Value& config, const std::string& key);

// The path of a font word: "classic" and "digital" are the package fonts in
// tools/fonts/, anything else is a font file path (a leading "file://" is
// left for the font loader, which drops it).
std::string FontPath(const std::string& fontWord);

}  // namespace ServiceConfig

// Red, green, blue and alpha, nominally 0..1 but never clamped; handed to the
// drawing library as they are. Default: opaque black.
struct RgbaColor {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 1.0;
};

// Where an overlay's picture goes: the anchor word with its offsets inside a
// frame of width x height. Read from "pos_x", "pos_y", "width", "height" and
// "coordSystem", in that order (required; the first failing key throws).
struct OverlayPlacement {
    int pos_x = 0;
    int pos_y = 0;
    int width = 0;
    int height = 0;
    std::string coordSystem;  // anchor word, whole: text after a NUL byte makes it no word
    static OverlayPlacement Read(const rapidjson::Value& config);
};

// One picture of a list (the slideshow's and a PTZ preset's): "imgPath",
// "coordSystem", "pos_x", "pos_y", "duration" (required, in that order) and
// "scale" (optional, 1.0). What duration means is the list owner's.
struct PictureEntry {
    std::string imgPath;      // "file://..." or a web address (may carry user:password@), as Image::Load takes it
    std::string coordSystem;  // anchor word
    int pos_x = 0;
    int pos_y = 0;
    int duration = 0;         // seconds
    double scale = 1.0;       // handed to Image::Load
    static PictureEntry Read(const rapidjson::Value& element);
};

// Colour text to RgbaColor; never fails. "R,G,B" (0..255 each) or "R,G,B,A"
// (alpha 0..1 used as is), or the compact form of three-digit groups "RRRGGB[AAA]"
// (alpha divided by 255 too). Anything after a fourth comma is ignored; a text
// with exactly one comma, or of fewer than three characters, stays opaque black.
RgbaColor parseColor(const std::string& text);

// Local time: 24-hour "%R" / "%T", 12-hour "%I:%M %p" / "%r", with one leading
// '0' dropped ("09:05" -> "9:05"). Empty when the text does not fit 80 bytes.
std::string formatTime(std::time_t time, bool hours24, bool withSeconds);
// Local date without leading zeros: style 1 "D.M.YYYY", 2 "M/D/YYYY", any
// other "YYYY-M-D".
std::string formatDate(std::time_t time, int style);

// A decimal number as a stream extraction reads it: leading white space
// skipped, an optional sign, digits up to the first other character ("12abc"
// reads 12). {value, true} on success; {0, false} when no digit follows or the
// number does not fit the type.
std::pair<int, bool> parseInt(const std::string& text);
std::pair<int64_t, bool> parseInt64(const std::string& text);
