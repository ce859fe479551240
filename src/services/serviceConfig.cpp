/*
 * Reads typed members out of JSON configuration objects and turns number, colour and time values
 * from or into text. The strict getters throw ConfigError, while the "Or" getters return their
 * fallback; both find members through findMember and apply the same type tests. The Read functions
 * build whole records from these getters. The text parsers accept a leading number and ignore
 * whatever follows it, and parseColor builds on readDouble.
 */
#include "services/serviceConfig.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <vector>

#include "utils/rootPath.h"
#include "utils/stringUtils.h"

namespace ServiceConfig {

namespace {

// The member of exactly that name (first of duplicates), or null.
const rapidjson::Value* findMember(const rapidjson::Value& config, const std::string& key) {
    // rapidjson allows member iteration only on objects; with null here, any other value simply
    // looks like one without the member.
    if (!config.IsObject()) {
        return nullptr;
    }
    for (auto it = config.MemberBegin(); it != config.MemberEnd(); ++it) {
        // Lengths are compared too, so a name containing a zero byte is not cut short and matched
        // by its beginning.
        if (it->name.IsString() && it->name.GetStringLength() == key.size() &&
            key.compare(0, key.size(), it->name.GetString(), it->name.GetStringLength()) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

// The noreturn matters: the strict getters dereference their pointer right after the check that
// calls this.
[[noreturn]] void fail(const std::string& key, const char* typeWord) {
    throw ConfigError(TypeErrorText(key, typeWord));
}

// A number written without fraction or exponent. rapidjson keeps such numbers
// as integers and everything else as a double, so the kind tells.
bool isIntegerKind(const rapidjson::Value& v) { return v.IsNumber() && !v.IsDouble(); }

}  // namespace

// A missing member gets this same text, since the getters do not tell the two cases apart.
std::string TypeErrorText(const std::string& key, const char* typeWord) {
    return "Member '" + key + "' is not of type " + typeWord;
}

// 5 is accepted; 5.0, "5" and 3000000000 throw, the last because it does not fit an int.
int GetInt(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !isIntegerKind(*v) || !v->IsInt()) fail(key, "int");
    return v->GetInt();
}

int64_t GetInt64(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !isIntegerKind(*v) || !v->IsInt64()) fail(key, "int64");
    return v->GetInt64();
}

// Whole numbers pass as well: 5 is read as 5.0.
double GetDouble(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !v->IsNumber()) fail(key, "double");
    return v->GetDouble();
}

float GetFloat(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !v->IsNumber()) fail(key, "float");
    return static_cast<float>(v->GetDouble());
}

bool GetBool(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !v->IsBool()) fail(key, "bool");
    return v->GetBool();
}

std::string GetString(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !v->IsString()) fail(key, "string");
    // The explicit length keeps zero bytes inside the string.
    return std::string(v->GetString(), v->GetStringLength());
}

// The reference points into config, so it is valid only while that document lives and is not
// changed.
const rapidjson::Value& GetArray(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !v->IsArray()) fail(key, "array");
    return *v;
}

const rapidjson::Value& GetObject(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    if (!v || !v->IsObject()) fail(key, "object");
    return *v;
}

// A member of the wrong type is not reported: 5.0 or "5" yields the fallback just as a missing
// member does.
int GetIntOr(const rapidjson::Value& config, const std::string& key, int fallback) {
    const rapidjson::Value* v = findMember(config, key);
    return v && isIntegerKind(*v) && v->IsInt() ? v->GetInt() : fallback;
}

int64_t GetInt64Or(const rapidjson::Value& config, const std::string& key, int64_t fallback) {
    const rapidjson::Value* v = findMember(config, key);
    return v && isIntegerKind(*v) && v->IsInt64() ? v->GetInt64() : fallback;
}

double GetDoubleOr(const rapidjson::Value& config, const std::string& key, double fallback) {
    const rapidjson::Value* v = findMember(config, key);
    return v && v->IsNumber() ? v->GetDouble() : fallback;
}

float GetFloatOr(const rapidjson::Value& config, const std::string& key, float fallback) {
    const rapidjson::Value* v = findMember(config, key);
    return v && v->IsNumber() ? static_cast<float>(v->GetDouble()) : fallback;
}

bool GetBoolOr(const rapidjson::Value& config, const std::string& key, bool fallback) {
    const rapidjson::Value* v = findMember(config, key);
    return v && v->IsBool() ? v->GetBool() : fallback;
}

std::string GetStringOr(const rapidjson::Value& config, const std::string& key, const std::string& fallback) {
    const rapidjson::Value* v = findMember(config, key);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : fallback;
}

// The same test as GetInt, so true means GetInt will not throw for this key.
bool HasInt(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    return v && isIntegerKind(*v) && v->IsInt();
}

bool HasString(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    return v && v->IsString();
}

bool HasBool(const rapidjson::Value& config, const std::string& key) {
    const rapidjson::Value* v = findMember(config, key);
    return v && v->IsBool();
}

// Two words stand for fonts under the tools directory; any other text is returned unchanged and so
// has to be a usable path itself.
std::string FontPath(const std::string& fontWord) {
    if (fontWord == "classic") {
        return RootPath::ToolsDir() + "fonts/OpenSans-Regular.ttf";
    }
    if (fontWord == "digital") {
        return RootPath::ToolsDir() + "fonts/DS-DIGIB.ttf";
    }
    return fontWord;
}

}  // namespace ServiceConfig

// All five members are required. The first bad one throws and the local record is dropped, so a
// caller never gets a half-filled one.
OverlayPlacement OverlayPlacement::Read(const rapidjson::Value& config) {
    using namespace ServiceConfig;
    OverlayPlacement placement;
    placement.pos_x = GetInt(config, "pos_x");
    placement.pos_y = GetInt(config, "pos_y");
    placement.width = GetInt(config, "width");
    placement.height = GetInt(config, "height");
    placement.coordSystem = GetString(config, "coordSystem");
    return placement;
}

PictureEntry PictureEntry::Read(const rapidjson::Value& element) {
    using namespace ServiceConfig;
    PictureEntry entry;
    entry.imgPath = GetString(element, "imgPath");
    entry.coordSystem = GetString(element, "coordSystem");
    entry.pos_x = GetInt(element, "pos_x");
    entry.pos_y = GetInt(element, "pos_y");
    entry.duration = GetInt(element, "duration");
    // The only optional member; without a usable number the picture keeps its size factor of 1.0.
    entry.scale = GetDoubleOr(element, "scale", 1.0);
    return entry;
}

namespace {

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 127 can be.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The longest prefix of `text` that a stream extraction of a double accepts
// (after leading white space): sign, digits, '.', digits, and an exponent only
// when digits follow it. False when no digit of the mantissa is present.
bool readDouble(const std::string& text, double& value) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) i++;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    // Counts the digits on both sides of the point, so "5." and ".5" pass while "." and "-" fail.
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) i++, digits++;
    if (i < text.size() && text[i] == '.') {
        i++;
        while (i < text.size() && isDigit(text[i])) i++, digits++;
    }
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with j and moves i only when a digit follows: "2e3" reads as 2000, but "2e"
        // and "2e+" read as 2.
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) j++;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j])) j++;
            i = j;
        }
    }
    // strtod reads this prefix exactly; the C locale's decimal point is '.'.
    const std::string number = text.substr(start, i - start);
    value = std::strtod(number.c_str(), nullptr);
    return true;
}

// Returns the number and whether there was one: "  -12px" gives -12 and true, "px" gives 0 and
// false. A number too large for T also fails rather than being clamped.
template <class T>
std::pair<T, bool> parseInteger(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) {
        return {0, false};
    }
    // Accumulated negatively so that the type's minimum is reachable.
    T value = 0;
    for (; i < text.size() && isDigit(text[i]); i++) {
        // Both builtins return true on overflow. For "47", value goes 0, -4, -47 and is negated at
        // the end.
        if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_sub_overflow(value, T(text[i] - '0'), &value)) {
            return {0, false};
        }
    }
    if (!negative) {
        // The minimum has no positive counterpart: for int, "2147483648" accumulates to
        // -2147483648, which cannot be negated.
        if (value == std::numeric_limits<T>::min()) {
            return {0, false};
        }
        value = -value;
    }
    return {value, true};
}

}  // namespace

// Takes two forms. With commas, "255,128,0,0.5" gives r = 1.0, g = 0.502, b = 0 and a = 0.5.
// Without, each component is three characters, so "255128000" gives the same r, g and b and leaves
// the default alpha. Two parts match neither form and leave the default colour.
RgbaColor parseColor(const std::string& text) {
    RgbaColor color;
    std::vector<std::string> parts;
    StringUtils::Split(text, ',', parts, 4);
    if (parts.size() > 4) {
        parts.resize(4);
    }
    double value = 0.0;
    if (parts.size() == 1) {
        double* components[4] = {&color.r, &color.g, &color.b, &color.a};
        const std::string& compact = parts[0];
        // Only full groups of three count, so "25512" sets red alone. A group without a number
        // keeps that component's default, while the comma form sets it to 0.
        for (size_t i = 0; i < 4 && compact.size() >= 3 * (i + 1); i++) {
            if (readDouble(compact.substr(3 * i, 3), value)) {
                *components[i] = value / 255.0;
            }
        }
    } else if (parts.size() >= 3) {
        color.r = readDouble(parts[0], value) ? value / 255.0 : 0.0;
        color.g = readDouble(parts[1], value) ? value / 255.0 : 0.0;
        color.b = readDouble(parts[2], value) ? value / 255.0 : 0.0;
        if (parts.size() == 4) {
            // Alpha is taken as a fraction here and not divided by 255, unlike in the compact
            // form.
            color.a = readDouble(parts[3], value) ? value : 0.0;
        }
    }
    return color;
}

std::string formatTime(std::time_t time, bool hours24, bool withSeconds) {
    const char* pattern = hours24 ? (withSeconds ? "%T" : "%R") : (withSeconds ? "%r" : "%I:%M %p");
    struct tm local {};
    if (!localtime_r(&time, &local)) {
        return {};
    }
    char buffer[80];
    const size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
    // strftime returns 0 when the buffer is too small, and its contents are then undefined.
    if (length == 0) {
        return {};
    }
    std::string result(buffer, length);
    // Drops one leading zero: "09:05" becomes "9:05" and "00:15" becomes "0:15".
    if (result[0] == '0') {
        result.erase(0, 1);
    }
    return result;
}

// tm_mon counts from 0 and tm_year from 1900, hence the additions. Nothing is padded: 7 March 2024
// gives 7.3.2024 for style 1, 3/7/2024 for style 2 and 2024-3-7 for any other.
std::string formatDate(std::time_t time, int style) {
    struct tm local {};
    localtime_r(&time, &local);
    const std::string day = std::to_string(local.tm_mday);
    const std::string month = std::to_string(local.tm_mon + 1);
    const std::string year = std::to_string(local.tm_year + 1900);
    switch (style) {
        case 1: return day + "." + month + "." + year;
        case 2: return month + "/" + day + "/" + year;
        default: return year + "-" + month + "-" + day;
    }
}

// The bool tells a real 0 from a failure, which also carries 0.
std::pair<int, bool> parseInt(const std::string& text) { return parseInteger<int>(text); }

std::pair<int64_t, bool> parseInt64(const std::string& text) { return parseInteger<int64_t>(text); }
