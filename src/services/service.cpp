/*
 * Runs one worker thread per service and keeps its pictures in numbered overlay slots, next to the
 * clock, name and position helpers services share. SetConfiguration parses and, if the service was
 * running, restarts it; Start launches the worker, which calls the subclass's Run; Stop raises the
 * flag that WaitFor polls and joins. Shows and hides from any thread meet at overlaysMutex. A
 * subclass has to call Stop in its own destructor, before the parts Run uses are gone.
 */
#include "services/service.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "services/serviceOverlay.h"
#include "utils/logger.h"

namespace {

// Waits and frame timing run on the monotonic clock: the camera sets its wall
// clock (NTP, the user) while services run, and a step back must not freeze a
// worker or an animation for the length of the step.
int64_t nowMillis() { return steadyNowMs(); }

struct NamedCode {
    const char* name;
    int code;
};

// Several words may share a code, such as "custom" and "images"; the lookup goes only from word to
// code.
constexpr NamedCode kServiceTypes[] = {
    {"accuweather", kServiceAccuWeather},
    {"ptz", kServicePtz},
    {"custom", kServiceImages},
    {"images", kServiceImages},
    {"scripter", kServiceScripter},
    {"pip", kServicePip},
    {"web_camera", kServicePip},
    {"infoticker", kServiceInfoTicker},
    {"ptzCompass", kServicePtzCompass},
    {"textAndBackground", kServiceCustomGraphics},
    {"customGraphics", kServiceCustomGraphics},
    {"scoreBoard", kServiceScoreBoard},
    {"scoreOverview", kServiceScoreOverview},
    {"baseballScoreBoard", kServiceBaseballScoreBoard},
    {"dugoroBaseballWidgets", kServiceDugoroBaseballWidgets},
    {"screenSharing", kServiceScreenSharing},
};

// Top-left has no entry: anchorFromName returns 0 for it as for any word not listed.
constexpr NamedCode kAnchors[] = {
    {"top_right", 1}, {"bottom_left", 2}, {"bottom_right", 3}, {"left", 4},
    {"right", 5},     {"top", 6},         {"bottom", 7},       {"center", 8},
};

}  // namespace

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For example 3000000000 becomes 2147483647 instead of wrapping to a negative size.
int clampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

int serviceTypeFromName(const std::string& name) {
    for (const NamedCode& entry : kServiceTypes) {
        if (name == entry.name) {
            return entry.code;
        }
    }
    return kUnknownServiceType;
}

int anchorFromName(const std::string& name) {
    for (const NamedCode& entry : kAnchors) {
        if (name == entry.name) {
            return entry.code;
        }
    }
    return 0;
}

// Example: W = 1920, w = 400, x = 10 gives right = 1510 and hCentre = 960 - 200 + 10 = 770. The
// halves are rounded down separately, so W = 4, w = 3 centres at 1, not 0. Nothing is clamped: an
// item larger than the frame can get a negative corner.
std::pair<int, int> computeAnchorPosition(int a, int x, int y, int w, int h, int W, int H) {
    const int right = W - w - x;
    const int bottom = H - h - y;
    const int hCentre = W / 2 - w / 2 + x;
    const int vCentre = H / 2 - h / 2 + y;
    switch (a) {
        case 0: return {x, y};
        case 1: return {right, y};
        case 2: return {x, bottom};
        case 3: return {right, bottom};
        case 4: return {x, vCentre};
        case 5: return {right, vCentre};
        case 6: return {hCentre, y};
        case 7: return {hCentre, bottom};
        case 8: return {hCentre, vCentre};
        default: return {0, 0};
    }
}

// For a frame of 1920, pixel 1919 gives exactly 1.0 with sizeMinusOne and about 0.999 without. A
// NaN or infinite pixel also gives -1.
double normalizePosition(double pixel, int frameSize, bool sizeMinusOne) {
    const int divisor = sizeMinusOne ? frameSize - 1 : frameSize;
    if (divisor < 1 || !std::isfinite(pixel)) {
        return -1.0;
    }
    const double value = 2.0 * pixel / divisor - 1.0;
    return value < -1.0 ? -1.0 : (value > 1.0 ? 1.0 : value);
}

Service::Service(int id_, std::string customName_, int type_, std::vector<int> cameras_, int zIndex_)
    : id(id_), customName(std::move(customName_)), type(type_), cameras(std::move(cameras_)), zIndex(zIndex_) {}

Service::~Service() {
    if (worker) {
        Logger::Log("Service::~Service - worker thread is still running", Logger::Error);
        // The subclass is already gone; joining is still better than
        // terminating the process. Every owner stops the service first.
        stop.store(true);
        if (worker->joinable()) {
            worker->join();
        }
        worker.reset();
        running.store(false);
    }
}

// The comparison is on text, so the same members in another order count as a change. A first valid
// configuration does not start the service; only one that was already running is restarted.
void Service::SetConfiguration(const rapidjson::Value& config) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    config.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    if (text == lastConfiguration) {
        return;
    }
    // Stored before parsing, so a rejected document that arrives again unchanged is not parsed
    // again.
    lastConfiguration = std::move(text);
    const bool wasRunning = IsRunning();
    if (wasRunning) {
        Logger::Log("SetConfiguration - stop service", Logger::Debug);
        // The pictures stay up during the re-read, which avoids a gap before the restarted worker
        // draws.
        Stop(true);
    }
    configured.store(ParseConfiguration(config));
    if (!configured.load()) {
        // Now the pictures kept by the Stop above have to go as well.
        Stop(false);
    } else if (wasRunning) {
        Logger::Log("SetConfiguration - start service again", Logger::Debug);
        Start();
    }
}

void Service::Start() {
    // Joins any earlier worker first: replacing a std::thread that is still joinable would
    // terminate the process. An unconfigured service is therefore left stopped.
    Stop(true);
    if (!configured.load()) {
        return;
    }
    // The stop flag and the slots are reset before the thread exists; otherwise the new worker
    // could see the old stop request or have its first picture dropped.
    stop.store(false);
    {
        std::lock_guard<std::mutex> lock(overlaysMutex);
        overlaysClosed = false;
    }
    worker = std::make_unique<std::thread>(&Service::WorkerThread, this);
    running.store(true);
}

// Must not be called from the worker, which would then join itself. Calling it again is harmless
// to the thread part, as worker is null by then.
void Service::Stop(bool keepOverlays) {
    stop.store(true);
    // No lock is held here: the worker takes the slot lock when it shows.
    if (worker) {
        if (worker->joinable()) {
            worker->join();
        }
        worker.reset();
        running.store(false);
    }
    // overlaysClosed is left as it was here, so other threads can still show pictures.
    if (keepOverlays) {
        return;
    }
    // Held across the hides so that a show from another thread cannot slip a
    // picture back between a slot's removal and the next; the animators that
    // the hides join never take this lock.
    std::lock_guard<std::mutex> lock(overlaysMutex);
    overlaysClosed = true;
    // Slots are hidden but not destroyed, so a later show after Start uses the same overlay
    // objects.
    for (const auto& slot : overlays) {
        if (slot) {
            slot->Hide();
        }
    }
}

bool Service::IsRunning() {
    return running.load();
}

// The flags and the predicate are tested before the time, so even a wait of 0 ms reports a pending
// stop. The wake flag is not cleared here: until ClearWake, each further wait returns 0 at once. A
// wait of 50 ms sleeps about 20, 20 and 10 ms.
int Service::WaitFor(int milliseconds, const std::function<bool(double)>& predicate, double argument) {
    const int64_t start = nowMillis();
    int result = 1;
    for (;;) {
        if (stop.load() || wake.load() || (predicate && predicate(argument))) {
            result = 0;
            break;
        }
        const int32_t remaining = static_cast<int32_t>(milliseconds - (nowMillis() - start));
        if (remaining < 1) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining < 20 ? remaining : 20));
    }
    return result;
}

bool Service::ShowImageInSlot(unsigned slot, const std::shared_ptr<Image>& image, int frameWidth,
                              int frameHeight, double x, double y) {
    std::lock_guard<std::mutex> lock(overlaysMutex);
    if (overlaysClosed) {
        Logger::Log("Service " + std::to_string(id) + " is stopped - picture not shown", Logger::Debug);
        return false;
    }
    // Growing the list leaves skipped slots null: a first show in slot 2 makes three entries with
    // 0 and 1 empty, hence the null tests in Stop and RemoveImage.
    if (slot >= overlays.size()) {
        overlays.resize(slot + 1);
    }
    if (!overlays[slot]) {
        overlays[slot] = std::make_shared<ServiceOverlay>(cameras, zIndex);
    }
    return overlays[slot]->Show(image, frameWidth, frameHeight, x, y);
}

bool Service::ShowImage(const std::shared_ptr<Image>& image, int frameWidth, int frameHeight, double x, double y) {
    return ShowImageInSlot(0, image, frameWidth, frameHeight, x, y);
}

void Service::RemoveImage(unsigned slot) {
    std::lock_guard<std::mutex> lock(overlaysMutex);
    if (slot < overlays.size() && overlays[slot]) {
        overlays[slot]->Hide();
    }
}

// Returning from Run ends the thread, but IsRunning stays true until Stop joins it.
void Service::WorkerThread(Service* service) {
    service->Run();
}
