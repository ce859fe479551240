#pragma once

// JSON that comes from outside (request bodies, WebSocket messages) is parsed
// here, by both programs. RapidJSON's default parser recurses once per nesting
// level, so a text of some hundred thousand '[' runs the thread out of stack;
// the iterative parser keeps its nesting on the heap. Readers, writers and
// copies of a parsed document recurse as well, so the nesting depth is bounded
// too: a deeper text is refused before any document is built.

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <string>

namespace BoundedJson {

// Deepest nesting of objects and arrays taken (the outermost counts as 1).
inline constexpr unsigned kMaxDepth = 64;

// Counts the nesting of a text without building it; stops the parse as soon
// as the text goes deeper than `maxDepth`.
struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
    explicit DepthCheck(unsigned maxDepth) : maxDepth(maxDepth) {}
    unsigned maxDepth;
    unsigned depth = 0;
    bool Default() { return true; }
    bool StartObject() { return ++depth <= maxDepth; }
    bool EndObject(rapidjson::SizeType) { --depth; return true; }
    bool StartArray() { return ++depth <= maxDepth; }
    bool EndArray(rapidjson::SizeType) { --depth; return true; }
};

// Where the JSON text begins: behind a UTF-8 byte-order mark, which some
// editors put at the start of a file and some clients at the start of a
// message. One rule for every text parse() takes.
inline size_t textStart(const char* data, size_t size) {
    return size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
                   static_cast<unsigned char>(data[2]) == 0xBF
               ? 3
               : 0;
}

// Whether the text is one JSON value nested no deeper than `maxDepth`.
inline bool withinDepth(const char* data, size_t size, unsigned maxDepth = kMaxDepth) {
    DepthCheck check(maxDepth);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(data, size);
    return !reader.Parse<rapidjson::kParseIterativeFlag>(stream, check).IsError();
}

// Parses the text (behind a byte-order mark, textStart) into `document`.
// False, with `document` null, when the text is no JSON value or nests deeper
// than `maxDepth`. Never recurses per level.
inline bool parse(rapidjson::Document& document, const char* data, size_t size,
                  unsigned maxDepth = kMaxDepth) {
    const size_t start = textStart(data, size);
    data += start;
    size -= start;
    if (!withinDepth(data, size, maxDepth)) {
        document.SetNull();
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(data, size);
    if (document.HasParseError()) {
        document.SetNull();
        return false;
    }
    return true;
}

inline bool parse(rapidjson::Document& document, const std::string& text, unsigned maxDepth = kMaxDepth) {
    return parse(document, text.data(), text.size(), maxDepth);
}

}  // namespace BoundedJson
