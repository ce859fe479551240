#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class Image;
class ServiceOverlay;

// Type codes of the services document's "name" words; 13 (kUnknownServiceType)
// for any other word.
enum ServiceType : int {
    kServiceAccuWeather = 0,
    kServicePtz = 1,
    kServiceImages = 2,
    kServiceScripter = 3,
    kServicePip = 4,
    kServiceInfoTicker = 5,
    kServicePtzCompass = 6,
    kServiceCustomGraphics = 7,
    kServiceScoreBoard = 8,
    kServiceScoreOverview = 9,
    kServiceBaseballScoreBoard = 10,
    kServiceDugoroBaseballWidgets = 11,
    kServiceScreenSharing = 12,
    kUnknownServiceType = 13,
};

// Exact, case-sensitive.
int serviceTypeFromName(const std::string& name);
// 0 top-left (also for any unknown word), 1 top_right, 2 bottom_left,
// 3 bottom_right, 4 left, 5 right, 6 top, 7 bottom, 8 center.
int anchorFromName(const std::string& name);
// Top-left corner of an item of w x h anchored in a frame of W x H; offsets
// push inwards from the anchored edge and are added on a centred axis.
std::pair<int, int> computeAnchorPosition(int anchor, int x, int y, int itemWidth, int itemHeight,
                                          int frameWidth, int frameHeight);
// A pixel position as the camera's normalised coordinate: 2 * pixel / divisor - 1
// clamped to [-1, 1], the divisor being the frame size or, with sizeMinusOne,
// the frame size minus one. A divisor below 1 (a frame of 0 or 1 pixels) gives
// -1 instead of a division by zero.
double normalizePosition(double pixel, int frameSize, bool sizeMinusOne);

// Milliseconds of the monotonic clock (waits, pass lengths) and since the Unix
// epoch (what a picture shows).
int64_t steadyNowMs();
int64_t systemNowMs();
// A 64-bit intermediate held in int range, for sizes from a document.
int clampToInt(int64_t value);

// Base of every overlay service. A subclass reads its configuration
// (ParseConfiguration) and draws in its worker (Run); the base owns identity,
// the worker thread with its stop and wake flags, and the overlay slots.
//
// Threads: SetConfiguration, Start and Stop run on the main loop (Stop also on
// the thread that drops the last reference to a removed service); the worker
// shows pictures; the drawing API shows pictures on a passive service from the
// WebSocket thread. The slot list has its own lock, held while a picture is
// shown or slots are hidden, so a show racing a stop either lands before the
// overlays are removed or is dropped.
class Service {
public:
    Service(int id, std::string customName, int type, std::vector<int> cameras, int zIndex);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Re-reads and restarts only when the compact JSON text of `config` differs
    // from the last one.
    virtual void SetConfiguration(const rapidjson::Value& config);
    virtual void Start();
    virtual void Stop(bool keepOverlays);
    virtual bool IsRunning();
    virtual bool ParseConfiguration(const rapidjson::Value& config) = 0;
    virtual void Run() = 0;

    int GetId() const { return id; }
    std::string GetCustomName() const { return customName; }
    int GetType() const { return type; }
    const std::vector<int>& GetCameras() const { return cameras; }
    int GetZIndex() const { return zIndex; }
    bool IsConfigured() const { return configured.load(); }

    // Interruptible sleep of workers, in slices of at most 20 ms: 0 when the
    // stop or wake flag is set or the predicate (may be empty) returns true
    // for `argument`; 1 when the time is up.
    int WaitFor(int milliseconds, const std::function<bool(double)>& predicate = {}, double argument = 0.0);
    bool IsStopRequested() const { return stop.load(); }
    // The stop flag itself, for a transfer that watches it from libcurl's
    // progress callback so that a stop need not wait for its time-out.
    const std::atomic<bool>* StopFlag() const { return &stop; }
    void RequestStop() { stop.store(true); }
    // Set by a thread that hands the service new data; cleared by its worker.
    void SetWake() { wake.store(true); }
    void ClearWake() { wake.store(false); }
    bool IsWakeSet() const { return wake.load(); }

    // x, y: normalised position of the picture's top-left corner, -1..1.
    // False when the picture did not reach every camera (ServiceOverlay::Show)
    // or the service's overlays are closed.
    bool ShowImageInSlot(unsigned slot, const std::shared_ptr<Image>& image, int frameWidth, int frameHeight,
                         double x, double y);
    bool ShowImage(const std::shared_ptr<Image>& image, int frameWidth, int frameHeight, double x, double y);
    void RemoveImage(unsigned slot);

    static void WorkerThread(Service* service);

    const std::string& GetLastConfiguration() const { return lastConfiguration; }

private:
    const int id;
    const std::string customName;
    const int type;
    const std::vector<int> cameras;
    const int zIndex;
    std::atomic<bool> wake{false};
    std::atomic<bool> configured{false};
    std::atomic<bool> stop{false};
    std::unique_ptr<std::thread> worker;
    std::atomic<bool> running{false};  // mirrors worker != null for readers on other threads
    std::string lastConfiguration;

    std::mutex overlaysMutex;  // guards overlays and overlaysClosed
    std::vector<std::shared_ptr<ServiceOverlay>> overlays;
    // Set when Stop removed the overlays; a late show from another thread is
    // then dropped instead of putting a picture back. Start opens it again.
    bool overlaysClosed = false;
};
