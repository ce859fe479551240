#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/serviceConfig.h"

typedef struct _AXEventHandler AXEventHandler;
typedef struct _AXEvent AXEvent;

// Pictures tied to the preset positions of a PTZ camera: arriving at a
// configured preset shows its list of pictures one after another, optionally
// in a loop; leaving it (or the end of a list that does not loop) can remove
// the picture.
//
// Threads: the event library calls OnPresetEvent on the main loop; it only
// queues actions. The worker runs them one by one, so pictures are never
// loaded on the event thread. The queue and the current preset name are
// guarded by queueMutex; the preset table is written only while the worker
// is stopped.
class PtzOverlay : public Service {
public:
    struct PresetConfig {
        bool loop = false;
        bool destroyAfterPtzExit = true;
        // duration: seconds until the next picture; 0 or less keeps it.
        using ImageConfig = PictureEntry;
        std::vector<ImageConfig> images;
    };
    using ImageConfig = PresetConfig::ImageConfig;

    struct ImageContext {
        std::string presetName;
        uint32_t index = 0;
    };

    struct Action {
        int kind = 0;  // 0 show a picture, 1 remove it
        std::shared_ptr<ImageContext> context;
        int delay = 0;  // seconds before it runs
    };

    PtzOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~PtzOverlay() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    guint SubscribePtzEvents(AXEventHandler* handler);
    static void OnPresetEvent(guint subscription, AXEvent* event, gpointer service);
    void PushAction(const std::shared_ptr<Action>& action);
    void WaitForAction(int64_t milliseconds);
    void ShowImageAction(const std::shared_ptr<ImageContext>& context);
    void DestroyImageAction(const std::shared_ptr<ImageContext>& context);

    // What the event callback does once the event's values are read.
    void HandlePreset(int token, const std::string& name, bool onPreset);

    const std::map<std::string, PresetConfig>& GetPresets() const { return presets; }
    std::string GetCurrentPreset();
    size_t QueuedActions();
    // Sleeps of WaitForAction, in milliseconds; replaceable in tests.
    void SetSleep(std::function<void(int)> sleeper) { sleep = std::move(sleeper); }

private:
    int width = 0;
    int height = 0;
    std::map<std::string, PresetConfig> presets;
    std::string currentPreset;
    std::deque<std::shared_ptr<Action>> queue;
    std::mutex queueMutex;
    std::function<void(int)> sleep;
};
