#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/dewarpTransform.h"
#include "services/mjpegParser.h"
#include "services/service.h"
#include "services/webSocketFeed.h"
#include "utils/logThrottle.h"

class Image;
class HttpStreamReceiver;
class TargetGuard;

// Picture-in-picture: a live picture inside the camera's video, from another
// camera's MJPEG interface ("axis_camera"), any MJPEG stream ("mjpeg_url") or
// JPEG frames a "pip" WebSocket client sends ("ws"). Each frame is decoded,
// optionally dewarped or turned by quarter turns, scaled, framed by a border
// and shown at its anchored position.
//
// Threads: the WebSocket server thread calls the feeders, the stream
// receiver's thread queues the frames it cuts, the worker draws; the queue
// mutex guards only the queue and is never held while drawing or showing.
// Configuration runs on the main loop while the worker is stopped.
class PipOverlay : public Service, public QueuedWebSocketFeed {
public:
    // Stream frames waiting beyond this many are dropped, oldest first.
    static constexpr size_t kMaxWaitingFrames = 5;
    static constexpr int kConnectTimeoutSeconds = 10;

    // Delays of every instance, read when a stream or fetch starts; tests
    // shorten them.
    struct Times {
        // A stream is (re)started at most this often, so a camera that ends
        // or refuses every stream is not asked again at once.
        std::chrono::milliseconds restartSpacing{std::chrono::seconds(5)};
        // Overall limit of the one-frame fetch.
        std::chrono::milliseconds fetchTimeLimit{std::chrono::seconds(10)};
        // A warning a stream can repeat with every frame or chunk (dropped
        // frames, an unparsable stream) is logged at most this often, with a
        // count; read when an instance is made.
        std::chrono::milliseconds repeatedLogInterval{LogThrottle::kDefaultInterval};
    };
    static Times& times();

    PipOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~PipOverlay() override;

    void Stop(bool keepOverlays) override;
    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    // The first complete frame of an MJPEG stream, or nothing when none came
    // within times().fetchTimeLimit (stream unreachable, not MJPEG, silent) or a
    // stop was requested. For an instance that is never started. `guard`,
    // when given, checks every connection of the transfer.
    std::optional<std::string> FetchMjpegFrame(const std::string& url, TargetGuard* guard = nullptr);

    // The frame drawn as configured; null when it cannot be drawn (logged,
    // but for a picture refused as too large at the size refused last).
    std::shared_ptr<Image> DrawFrame(const QueueData& item);

    // The address the stream source requests.
    std::string StreamUrl() const;
    // "&key=value" pairs of camera_overlay_params, percent-encoded.
    static std::string BuildOverlayParams(const std::string& text);

    // Read access for tests and the drawing.
    const DewarpTransform& GetDewarp() const { return dewarp; }
    int GetRotate() const { return rotate; }
    float GetScale() const { return scale; }
    int GetBorderWidth() const { return borderWidth; }
    uint32_t GetBorderColor() const { return borderColor; }
    const std::string& GetSourceType() const { return source_type; }
    bool IsSourceChanged() const { return sourceChanged; }

private:
    struct Placement {
        int width = -1;
        int height = -1;
        double x = -1;
        double y = -1;
    };

    void RunStream();
    void RunWebSocket();
    void Place(const std::shared_ptr<Image>& image, Placement& cache, bool atCorner);
    // A service pulling a stream ignores the WebSocket feeders, so a stray
    // client cannot break its stream.
    bool AcceptsFeed() const override { return webSocketSource.load(); }

    // Frames beyond kMaxWaitingFrames, oldest first; the warning is
    // throttled (a camera faster than the worker drops a frame each frame).
    // Under queueMutex.
    void DropOldFrames();

    static void OnStreamHeader(const std::string& line, void* self);
    static void OnStreamData(const std::string& chunk, void* self);
    static void OnStreamFinished(void* self);

    // Placement.
    int pos_x = 0;
    int pos_y = 0;
    int width = 0;   // the frame the picture is placed in
    int height = 0;
    std::string coordSystem;
    // VAPIX request values.
    int fps = 0;
    int compression = 0;
    std::string source_type;
    float scale = 1.0f;
    DewarpTransform dewarp;
    int rotate = 0;        // degrees, -359..359
    int borderWidth = 0;   // pixels
    uint32_t borderColor = 0xff000000;  // ARGB, alpha in the top byte
    std::string camera_ip;
    int camera_port = 0;
    std::string camera_user;
    std::string camera_pass;  // never logged
    int camera_width = 0;
    int camera_height = 0;
    std::string camera_view_area;
    std::string camera_overlay_params;
    std::string mjpeg_url;

    // Touched by the receiver thread's callbacks only while a receiver runs;
    // the worker resets it only when none does.
    MjpegParser parser;
    // Set by the receiver thread when the parser gives the stream up (not
    // MJPEG); the worker drops the transfer. Under queueMutex; cleared at
    // each (re)start.
    bool streamRefused = false;
    LogThrottle framesDroppedLog;

    bool sourceChanged = false;
    // Worker only. The size last refused as too large: the same size again is
    // refused without a word (silentRefusal) until a picture is drawn, the
    // WebSocket client leaves or the service runs anew.
    std::pair<int, int> refusedSize{};
    bool silentRefusal = false;
    // Read by the WebSocket thread; written by the configuration.
    std::atomic<bool> webSocketSource{true};
};
