#include "services/mjpegParser.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "utils/logger.h"

namespace {

constexpr char kLengthHeader[] = "content-length:";
constexpr size_t kLengthHeaderSize = sizeof(kLengthHeader) - 1;
// The part header's blank line must start within this many bytes of "Content-Length:".
constexpr size_t kHeaderWindow = 100;

// ASCII lower case without the C library's locale lookup per byte.
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Decimal after leading white space, up to the line end; 0 when there is no
// number. Values past 32 bits read as 0 too (nothing that big is accepted
// anyway). The line holds its line end: the header's blank line follows it.
uint64_t readLength(std::string_view line) {
    const size_t end = line.find_first_of("\r\n");
    if (end == std::string_view::npos) return 0;
    size_t i = 0;
    while (i < end && (line[i] == ' ' || line[i] == '\t')) ++i;
    uint64_t value = 0;
    size_t digits = 0;
    while (i < end && line[i] >= '0' && line[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        if (value > UINT32_MAX) return 0;
        ++i;
        ++digits;
    }
    return digits == 0 ? 0 : value;
}

}  // namespace

template <typename T>
T* MappedAllocator<T>::allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes < kMapFrom) {
        p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
    } else {
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
    }
    return static_cast<T*>(p);
}

template <typename T>
void MappedAllocator<T>::deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
        std::free(p);
    } else {
        munmap(p, bytes);
    }
}

template struct MappedAllocator<char>;

void MjpegParser::Reset() {
    boundary.clear();
    Drop();
    noBoundary = false;
}

void MjpegParser::Drop() {
    Buffer().swap(buffer);
    ResetScan();
}

void MjpegParser::Append(const char* data, size_t size) {
    const size_t needed = buffer.size() + size;
    if (needed > buffer.capacity()) {
        // std::string doubles its capacity as it grows: a backlog just past
        // half the limit would hold twice the limit's memory, and each step
        // leaves the one before it free beside it. Past kGrowthStep the
        // backlog takes its whole limit at once (pages count only once
        // written); a fresh string takes the capacity asked for exactly.
        const size_t doubled = std::max<size_t>(2 * buffer.capacity(), 4096);
        Buffer grown;
        grown.reserve(std::max(needed, doubled > kGrowthStep ? kMaxBuffered + size : doubled));
        grown.append(buffer);
        buffer.swap(grown);
    }
    buffer.append(data, size);
}

void MjpegParser::ResetScan() {
    partAt = std::string::npos;
    lengthAt = std::string::npos;
    searchFrom = 0;
}

size_t MjpegParser::Find(const std::string& needle, size_t from) {
    if (from >= buffer.size()) return std::string::npos;
    const size_t at = buffer.find(needle.data(), from, needle.size());
    examined += (at == std::string::npos ? buffer.size() : at + needle.size()) - from;
    return at;
}

// Case-insensitive search for the lower-case header name.
size_t MjpegParser::FindLengthHeader(size_t from) {
    const size_t size = buffer.size();
    if (size < kLengthHeaderSize || from > size - kLengthHeaderSize) return std::string::npos;
    const char* data = buffer.data();
    for (size_t i = from; i + kLengthHeaderSize <= size; ++i) {
        if (lower(data[i]) != kLengthHeader[0]) continue;
        size_t k = 1;
        while (k < kLengthHeaderSize && lower(data[i + k]) == kLengthHeader[k]) ++k;
        if (k == kLengthHeaderSize) {
            examined += i + kLengthHeaderSize - from;
            return i;
        }
    }
    examined += size - from;
    return std::string::npos;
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
    // Whatever was found was found with the previous delimiter.
    ResetScan();
    Logger::Log("PipOverlay - mjpeg boundary: " + boundary, Logger::Debug);
}

bool MjpegParser::OnBody(const char* data, size_t size, const FrameHandler& onFrame) {
    if (noBoundary) return false;
    Append(data, size);
    if (boundary.empty()) {
        // At most kMaxBoundarySearch bytes wait here, so looking again from
        // the start costs a bounded amount per chunk.
        examined += buffer.size();
        const size_t dashes = buffer.find("--");
        const size_t lineEnd = dashes == std::string::npos ? dashes : buffer.find("\r\n", dashes);
        if (lineEnd != std::string::npos && lineEnd > dashes + 2) {
            boundary.assign(buffer, dashes, lineEnd - dashes);
        } else {
            if (buffer.size() > kMaxBoundarySearch) {
                noBoundaryLog.Log("PipOverlay - boundary header not found", Logger::Warning);
                Drop();
                noBoundary = true;
                return false;
            }
            return true;
        }
    }

    // The searches resume where the last chunk left them; a miss keeps the
    // last few bytes in reach, since a match may straddle the chunks.
    size_t p = 0;
    for (;;) {
        if (partAt == std::string::npos) {
            const size_t at = Find(boundary, searchFrom);
            if (at == std::string::npos) {
                const size_t keep = std::min(buffer.size(), boundary.size() - 1);
                searchFrom = std::max(searchFrom, buffer.size() - keep);
                break;
            }
            partAt = at;
            searchFrom = at + boundary.size();
        }
        if (lengthAt == std::string::npos) {
            const size_t header = FindLengthHeader(searchFrom);
            if (header == std::string::npos) {
                const size_t keep = std::min(buffer.size(), kLengthHeaderSize - 1);
                searchFrom = std::max(searchFrom, buffer.size() - keep);
                break;
            }
            lengthAt = header;
        }
        // From here on only the bytes within kHeaderWindow of the header name
        // are looked at, again with each chunk until the frame is complete.
        const std::string_view window = std::string_view(buffer).substr(lengthAt, kHeaderWindow);
        examined += window.size();
        size_t separator = 4;
        size_t headerEnd = window.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos) {
            separator = 2;
            headerEnd = window.find("\n\n");
            if (headerEnd == std::string_view::npos) break;
        }
        // The length's line ends at the latest where the blank line starts.
        const uint64_t length =
            readLength(window.substr(kLengthHeaderSize, headerEnd + 1 - kLengthHeaderSize));
        headerEnd += lengthAt;
        if (length == 0) break;
        if (length > kMaxBuffered) {
            parseErrorLog.Log("PipOverlay - mjpeg stream parse error", Logger::Warning);
            Drop();
            return true;
        }
        const size_t frameStart = headerEnd + separator;
        const size_t frameEnd = frameStart + static_cast<size_t>(length);
        // A frame ending exactly at the buffer's end waits for one more byte.
        if (frameEnd >= buffer.size()) break;
        onFrame(std::string(buffer, frameStart, frameEnd - frameStart));
        p = frameEnd;
        partAt = std::string::npos;
        lengthAt = std::string::npos;
        searchFrom = p;
    }
    if (p > 0) {
        buffer.erase(0, p);
        // Everything found so far lies at or past the consumed bytes.
        if (partAt != std::string::npos) partAt -= p;
        if (lengthAt != std::string::npos) lengthAt -= p;
        searchFrom -= p;
    }
    if (buffer.size() > kMaxBuffered) {
        parseErrorLog.Log("PipOverlay - mjpeg stream parse error", Logger::Warning);
        Drop();
    }
    return true;
}
