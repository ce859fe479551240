/*
 * Shows pictures from a configured list as an overlay, in turn or one held. The worker's Run picks
 * the entry, ShowTimed keeps it up for its time and reloads it at its rate, and ShowEntry loads,
 * places and shows it once. NextWait holds the timing arithmetic: ShowTimed uses it both to decide
 * whether an entry is over and to know how long to sleep.
 */
#include "services/images.h"

#include <chrono>
#include <climits>

#include "appContext.h"
#include "services/serviceConfig.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/overlayManager2.h"

using namespace ServiceConfig;

Images::Images(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : Service(id, customName, kServiceImages, cameras, zIndex) {}

Images::~Images() {
    // The worker reads the entries; it must be gone before they are.
    Stop(true);
}

// Entry times run on the monotonic clock: a wall-clock step must not cut a
// picture short or hold it for the length of the step.
int64_t Images::NowMs() const { return now ? now() : steadyNowMs(); }

bool Images::ParseConfiguration(const rapidjson::Value& config) {
    try {
        width = GetInt(config, "width");
        height = GetInt(config, "height");
        automationType = GetStringOr(config, "automationType", "time");
        const rapidjson::Value& list = GetArray(config, "overlayList");
        // Filled aside and moved in only after every element was read, so an element that throws
        // leaves the old list whole.
        std::vector<Entry> parsed;
        parsed.reserve(list.Size());
        for (const rapidjson::Value& element : list.GetArray()) {
            Entry entry;
            static_cast<PictureEntry&>(entry) = PictureEntry::Read(element);
            entry.active = GetBoolOr(element, "active", false);
            entry.fps = GetIntOr(element, "fps", 0);
            parsed.push_back(std::move(entry));
        }
        entries = std::move(parsed);
        return true;
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid images service configuration: ") + error.what(), Logger::Error);
        return false;
    }
}

// The shorter of the time left and the time to the next reload. Duration 10, fps 2, elapsed 1200:
// 8800 ms are left, the period is 500, 1200 % 500 is 200, so the wait is 300.
int Images::NextWait(int duration, int fps, int64_t elapsed) {
    int64_t limit;
    if (duration != 0) {
        const int64_t left = int64_t{duration} * 1000 - elapsed;
        limit = left < 0 ? 0 : left;
        if (fps == 0 || left <= 0) return static_cast<int>(limit < INT_MAX ? limit : INT_MAX);
    } else {
        if (fps == 0) return INT_MAX;
        limit = INT_MAX;
    }
    const int period = 1000 / fps;
    // An fps above 1000 makes the period 0, and the remainder would divide by zero; the result is
    // then zero or less, which ends the entry.
    const int64_t toRefresh = period == 0 ? -elapsed : period - elapsed % period;
    const int64_t wait = toRefresh < limit ? toRefresh : limit;
    // Only the lower bound needs a check: a wait for a reload is at most one period, 1000 ms.
    return static_cast<int>(wait < INT_MIN ? INT_MIN : wait);
}

void Images::ShowEntry(const std::string& path, const std::string& coordSystem, int x, int y, double scale) {
    auto image = std::make_shared<Image>();
    auto manager = getAppContext().overlayManager;
    const bool swap = manager ? manager->GetSwapARGB() : false;
    if (!image->Load(path, swap, true, scale, StopFlag())) {
        RemoveImage(0);
        return;
    }
    // Needs the loaded picture, because the anchor is worked out from its real size in pixels.
    const auto [px, py] = computeAnchorPosition(anchorFromName(coordSystem), x, y, static_cast<int>(image->GetWidth()),
                                                static_cast<int>(image->GetHeight()), width, height);
    const double nx = normalizePosition(px, width, true);
    const double ny = normalizePosition(py, height, true);
    // Addresses may carry user:password@; the log never shows them.
    Logger::Log("Show image " + HttpManager::RedactCredentials(path), Logger::Debug);
    ShowImage(image, width, height, nx, ny);
}

bool Images::ShowTimed(int duration, int fps, const std::string& path, const std::string& coordSystem, int x, int y,
                       double scale) {
    // The entry's time starts once its picture is up: a download that takes
    // a while keeps the previous picture on screen longer instead of cutting
    // this one short.
    int64_t start = 0;
    bool shown = false;
    while (!IsStopRequested()) {
        // Before the first showing the elapsed time counts as 0, so only an entry without any
        // time, such as one with a negative duration, ends here unshown. Duration 5 with fps 0
        // gives 5000 at first and 0 once the wait is over.
        if (NextWait(duration, fps, shown ? NowMs() - start : 0) < 1) break;
        ShowEntry(path, coordSystem, x, y, scale);
        if (!shown) start = NowMs();
        shown = true;
        WaitFor(NextWait(duration, fps, NowMs() - start));
    }
    return shown;
}

void Images::Run() {
    if (IsStopRequested()) return;
    if (entries.empty()) {
        RemoveImage(0);
        return;
    }
    if (automationType != "manual") {
        bool shownThisCycle = false;
        for (size_t count = 0; !IsStopRequested(); count++) {
            const Entry& entry = entries[count % entries.size()];
            shownThisCycle |= ShowTimed(entry.duration, entry.fps, entry.imgPath, entry.coordSystem, entry.pos_x,
                                        entry.pos_y, entry.scale);
            // True after the last entry of a pass: with three entries at counts 2, 5, 8 and so on.
            if ((count + 1) % entries.size() == 0) {
                if (!shownThisCycle) WaitFor(kIdleCycleWaitMs);
                shownThisCycle = false;
            }
        }
        return;
    }
    // Only the first active entry counts. Its own duration is ignored: 0 holds it until the
    // service stops.
    for (const Entry& entry : entries) {
        if (!entry.active) continue;
        ShowTimed(0, entry.fps, entry.imgPath, entry.coordSystem, entry.pos_x, entry.pos_y, entry.scale);
        break;
    }
    // Reached after a stop, and at once when no entry is active.
    RemoveImage(0);
}
