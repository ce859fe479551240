#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/serviceConfig.h"

// A slideshow: pictures from a list, one at a time, each at its own anchored
// position, either the whole list in turn (each for its duration) or, in
// manual mode, only the entry marked active. A picture with an fps is loaded
// and shown again that many times a second, so changing content shows anew.
//
// Threads: ParseConfiguration runs on the main loop while the worker is
// stopped; only the worker reads the entries afterwards, so no lock.
class Images : public Service {
public:
    // duration: seconds shown while cycling; 0: held.
    struct Entry : PictureEntry {
        bool active = false;
        int fps = 0;  // reloads per second; 0: loaded once per showing
    };

    // Pause after a pass over the list in which no entry was shown for any
    // time (every entry ended at once), so such a list does not spin.
    static constexpr int kIdleCycleWaitMs = 1000;

    Images(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~Images() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    // Shows one entry for its time: at once, and again at every multiple of
    // 1000 / fps ms after the first showing ended (its load not counted),
    // until `duration` seconds after it are over or the service stops.
    // False when the entry's time was over before it was shown at all.
    bool ShowTimed(int duration, int fps, const std::string& path, const std::string& coordSystem, int x, int y,
                   double scale);
    // Loads and shows the picture once; on failure hides slot 0.
    void ShowEntry(const std::string& path, const std::string& coordSystem, int x, int y, double scale);
    // Milliseconds to wait before the next showing, given the milliseconds
    // elapsed since the entry started; below 1 means the entry is over.
    static int NextWait(int duration, int fps, int64_t elapsedMs);

    const std::vector<Entry>& GetEntries() const { return entries; }
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }
    const std::string& GetAutomationType() const { return automationType; }
    // Monotonic milliseconds; replaceable in tests.
    void SetClock(std::function<int64_t()> clock) { now = std::move(clock); }

private:
    int64_t NowMs() const;

    int width = 0;
    int height = 0;
    std::string automationType;
    std::vector<Entry> entries;
    std::function<int64_t()> now;
};
