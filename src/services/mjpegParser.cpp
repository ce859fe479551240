#include "services/mjpegParser.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "utils/logger.h"

namespace {

constexpr char kLengthHeader[] = "content-length:";
constexpr size_t kLengthHeaderSize = sizeof(kLengthHeader) - 1;
// The part header's blank line must start within this many bytes of "Content-Length:".
constexpr size_t kHeaderWindow = 100;

// Case-insensitive search for a lower-case needle.
size_t findNoCase(const std::string& hay, const char* needle, size_t needleSize, size_t from) {
    if (needleSize == 0 || hay.size() < needleSize) return std::string::npos;
    for (size_t i = from; i + needleSize <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needleSize && std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k]) ++k;
        if (k == needleSize) return i;
    }
    return std::string::npos;
}

// Decimal after leading white space, up to the line end; 0 when there is no
// line end or no number. Values past 32 bits read as 0 too (nothing that big
// is accepted anyway).
uint64_t readLength(const std::string& buffer, size_t from) {
    const size_t end = buffer.find_first_of("\r\n", from);
    if (end == std::string::npos) return 0;
    size_t i = from;
    while (i < end && (buffer[i] == ' ' || buffer[i] == '\t')) ++i;
    uint64_t value = 0;
    size_t digits = 0;
    while (i < end && buffer[i] >= '0' && buffer[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(buffer[i] - '0');
        if (value > UINT32_MAX) return 0;
        ++i;
        ++digits;
    }
    return digits == 0 ? 0 : value;
}

}  // namespace

void MjpegParser::Reset() {
    boundary.clear();
    buffer.clear();
}

void MjpegParser::OnHeaderLine(const std::string& line) {
    static const std::string key = "boundary=";
    const size_t at = line.find(key);
    if (at == std::string::npos) return;
    const size_t start = at + key.size();
    std::string value;
    if (start < line.size() && line[start] == '"') {
        // A quoted value (common MJPEG sources send one): the delimiter in the
        // body is the text between the quotes.
        const size_t close = line.find('"', start + 1);
        if (close == std::string::npos) return;
        value = line.substr(start + 1, close - start - 1);
    } else {
        const size_t end = line.find_first_of("\r\n ;", start);
        if (end == std::string::npos) return;
        value = line.substr(start, end - start);
    }
    boundary = "--" + value;
    Logger::Log("PipOverlay - mjpeg boundary: " + boundary, Logger::Debug);
}

void MjpegParser::OnBody(const char* data, size_t size, const FrameHandler& onFrame) {
    buffer.append(data, size);
    if (boundary.empty()) {
        const size_t dashes = buffer.find("--");
        const size_t lineEnd = dashes == std::string::npos ? dashes : buffer.find("\r\n", dashes);
        if (lineEnd != std::string::npos && lineEnd > dashes + 2) {
            boundary = buffer.substr(dashes, lineEnd - dashes);
        } else {
            if (buffer.size() > kMaxBoundarySearch) {
                Logger::Log("PipOverlay - boundary header not found", Logger::Warning);
                buffer.clear();
            }
            return;
        }
    }

    size_t p = 0;
    for (;;) {
        const size_t at = buffer.find(boundary, p);
        if (at == std::string::npos) break;
        const size_t header = findNoCase(buffer, kLengthHeader, kLengthHeaderSize, at + boundary.size());
        if (header == std::string::npos) break;
        const uint64_t length = readLength(buffer, header + kLengthHeaderSize);
        const std::string_view window = std::string_view(buffer).substr(header, kHeaderWindow);
        size_t separator = 4;
        size_t headerEnd = window.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos) {
            separator = 2;
            headerEnd = window.find("\n\n");
            if (headerEnd == std::string_view::npos) break;
        }
        headerEnd += header;
        if (length == 0) break;
        if (length > kMaxBuffered) {
            Logger::Log("PipOverlay - mjpeg stream parse error", Logger::Warning);
            buffer.clear();
            return;
        }
        const size_t frameStart = headerEnd + separator;
        const size_t frameEnd = frameStart + static_cast<size_t>(length);
        // A frame ending exactly at the buffer's end waits for one more byte.
        if (frameEnd >= buffer.size()) break;
        onFrame(buffer.substr(frameStart, frameEnd - frameStart));
        p = frameEnd;
    }
    buffer.erase(0, p);
    if (buffer.size() > kMaxBuffered) {
        Logger::Log("PipOverlay - mjpeg stream parse error", Logger::Warning);
        buffer.clear();
    }
}
