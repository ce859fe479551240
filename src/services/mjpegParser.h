#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Cuts an MJPEG body (multipart/x-mixed-replace) into JPEG frames. Bytes come
// in chunks of any size, as the transfer delivers them; a frame is handed on
// once all its bytes and at least one more byte have arrived.
//
// The delimiter is "--" + the Content-Type header's boundary value (quotes
// removed), or, when no header named it, the first "--" line of the body.
// Each part needs a "Content-Length" header (name in any case) within the
// 100 bytes before its blank line.
//
// Not thread-safe: one transfer thread feeds it; the owner resets it only
// while no transfer runs.
class MjpegParser {
public:
    // Largest frame and largest backlog of unconsumed bytes (5 MiB). A part
    // announcing more, or a backlog passing it, is dropped with
    // "PipOverlay - mjpeg stream parse error".
    static constexpr size_t kMaxBuffered = 5 * 1024 * 1024;
    // Bytes gathered without a recognisable delimiter before they are dropped.
    static constexpr size_t kMaxBoundarySearch = 1000;

    using FrameHandler = std::function<void(std::string&& frame)>;

    // One response header line (line end included).
    void OnHeaderLine(const std::string& line);
    // One body chunk; calls onFrame for every frame it completes, in order.
    void OnBody(const char* data, size_t size, const FrameHandler& onFrame);
    void Reset();

    const std::string& Boundary() const { return boundary; }
    size_t Buffered() const { return buffer.size(); }

private:
    std::string boundary;  // with its leading "--"; empty until known
    std::string buffer;    // received bytes not yet consumed
};
