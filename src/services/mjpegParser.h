#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "utils/logThrottle.h"

// Blocks of kMapFrom bytes and more taken from the system directly and given
// back when freed. The heap keeps freed large blocks resident for reuse (it
// raises its own mapping and trimming thresholds to the largest block freed),
// at the top of the arena of the thread that made them (a transfer thread
// that is gone by then), where trimming does not reach them.
template <typename T>
struct MappedAllocator {
    using value_type = T;
    // The heap's own initial mapping threshold: below it, it trims by itself.
    static constexpr size_t kMapFrom = 128 * 1024;  // bytes

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t n);
    template <typename U>
    bool operator==(const MappedAllocator<U>&) const { return true; }
};

// Cuts an MJPEG body (multipart/x-mixed-replace) into JPEG frames. Bytes come
// in chunks of any size, as the transfer delivers them; a frame is handed on
// once all its bytes and at least one more byte have arrived.
//
// The delimiter is "--" + the Content-Type header's boundary value (quotes
// removed), or, when no header named it, the first "--" line of the body.
// Each part needs a "Content-Length" header (name in any case) within the
// 100 bytes before its blank line.
//
// Each chunk is scanned only where it is new: the search for the delimiter
// and the part's length header resumes where the previous chunk left it, so a
// stream whose parts never match costs time in proportion to its bytes.
//
// A stream that floods with what cannot be parsed is reported once, then at
// most once a minute with a count (per parser, so per stream and across its
// restarts).
//
// Not thread-safe: one transfer thread feeds it; the owner resets it only
// while no transfer runs.
class MjpegParser {
public:
    // Largest frame and largest backlog of unconsumed bytes (5 MiB). A part
    // announcing more, or a backlog passing it, is dropped with
    // "PipOverlay - mjpeg stream parse error".
    static constexpr size_t kMaxBuffered = 5 * 1024 * 1024;
    // Backlogs grow by doubling up to this size, then to kMaxBuffered at once.
    static constexpr size_t kGrowthStep = 1024 * 1024;
    // Bytes gathered without a recognisable delimiter before they are dropped.
    static constexpr size_t kMaxBoundarySearch = 1000;

    using FrameHandler = std::function<void(std::string&& frame)>;

    // logInterval: how often a repeated warning is logged (with its count).
    explicit MjpegParser(std::chrono::milliseconds logInterval = LogThrottle::kDefaultInterval)
        : noBoundaryLog(logInterval), parseErrorLog(logInterval) {}

    // One response header line (line end included).
    void OnHeaderLine(const std::string& line);
    // One body chunk; calls onFrame for every frame it completes, in order.
    // False once the body has shown no delimiter within its first
    // kMaxBoundarySearch bytes: not an MJPEG stream, to be dropped (the
    // parser takes nothing more until Reset).
    bool OnBody(const char* data, size_t size, const FrameHandler& onFrame);
    // Ready for a new stream; the log throttles carry on.
    void Reset();

    const std::string& Boundary() const { return boundary; }
    size_t Buffered() const { return buffer.size(); }
    // Bytes the searches have looked at since construction: what the parser
    // costs, for tests and benchmarks.
    uint64_t Examined() const { return examined; }

private:
    // Forgets where the searches stand (the buffer was emptied or consumed).
    void ResetScan();
    size_t Find(const std::string& needle, size_t from);
    size_t FindLengthHeader(size_t from);
    // Appends without letting the string's doubling take the backlog's
    // memory past about kMaxBuffered.
    void Append(const char* data, size_t size);
    // Empties the backlog and gives its memory back.
    void Drop();

    using Buffer = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

    std::string boundary;  // with its leading "--"; empty until known
    Buffer buffer;         // received bytes not yet consumed
    // Where the frame search stands between chunks, as offsets into buffer:
    // the delimiter of the part being read and its length header (npos while
    // not found), and where the pending search resumes.
    size_t partAt = std::string::npos;
    size_t lengthAt = std::string::npos;
    size_t searchFrom = 0;
    uint64_t examined = 0;
    bool noBoundary = false;  // the stream showed no delimiter: dropped
    LogThrottle noBoundaryLog;
    LogThrottle parseErrorLog;
};
