#pragma once

#include <rapidjson/document.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/webSocketFeed.h"

class JpegDecoder;

// Screen sharing: a "screen-sharing" WebSocket client (a browser sharing a
// screen) sends JPEG frames and fullscreen commands; the newest frame is shown
// at its anchored position, or at the frame's top-left corner in fullscreen,
// and removed when the client leaves. No scaling, border, turn or dewarp.
//
// Threads: the WebSocket server thread calls the feeders, the worker decodes
// and shows; the queue mutex guards only the queue. Configuration runs on the
// main loop while the worker is stopped.
class ScreenSharingOverlay : public Service, public QueuedWebSocketFeed {
public:
    // The decoder's pixel buffer is kept between frames up to this size (a
    // 2560 x 1440 screen); a larger one goes after each frame.
    static constexpr size_t kKeptDecodeBytes = 16u << 20;

    ScreenSharingOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~ScreenSharingOverlay() override;

    void Stop(bool keepOverlays) override;
    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

private:
    // Decodes and shows one frame; a frame that does not decode is logged and
    // leaves the last picture.
    void ShowFrame(JpegDecoder& decoder, const std::string& jpeg);

    int pos_x = 0;
    int pos_y = 0;
    int width = 0;   // the frame the picture is placed in
    int height = 0;
    int anchor = 0;
};
