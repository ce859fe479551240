/*
 * Turns preset events of a PTZ camera into a picture overlay by way of a queue that one worker
 * loop empties. OnPresetEvent unpacks an event and HandlePreset queues a show or a remove action;
 * Run takes the actions in order and hands them to ShowImageAction or DestroyImageAction. A
 * slideshow has no timer of its own: ShowImageAction queues the next picture as a delayed action,
 * which Run drops when a newer one arrives during the wait. ParseConfiguration has to fill the
 * preset table before Run, which returns at once when the table is empty.
 */
#include "services/ptzOverlay.h"

#include <axsdk/axevent.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "appContext.h"
#include "services/serviceConfig.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/overlayManager2.h"

using namespace ServiceConfig;

PtzOverlay::PtzOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : Service(id, customName, kServicePtz, cameras, zIndex) {}

PtzOverlay::~PtzOverlay() {
    // The worker reads the preset table and the queue; it must be gone first.
    Stop(true);
}

// Reads everything into locals and stores it at the end, so a failure leaves the earlier size and
// presets in force. A ConfigError on the size or on ptz_positions fails the whole call, while a
// bad position or picture is logged and left out.
bool PtzOverlay::ParseConfiguration(const rapidjson::Value& config) {
    int newWidth = 0;
    int newHeight = 0;
    const rapidjson::Value* positions = nullptr;
    try {
        newWidth = GetInt(config, "width");
        newHeight = GetInt(config, "height");
        positions = &GetObject(config, "ptz_positions");
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid PTZ service configuration: ") + error.what(), Logger::Error);
        return false;
    }
    std::map<std::string, PresetConfig> table;
    for (const auto& member : positions->GetObject()) {
        const rapidjson::Value& value = member.value;
        if (!value.IsObject() || value.ObjectEmpty() || !value.HasMember("loop") || !value["loop"].IsBool() ||
            !value.HasMember("overlayList") || !value["overlayList"].IsArray()) {
            Logger::Log("PTZOverlay - invalid PTZ position", Logger::Warning);
            continue;
        }
        // Found by name: a name given twice keeps its last flags and both image lists.
        PresetConfig& preset = table[std::string(member.name.GetString(), member.name.GetStringLength())];
        preset.loop = value["loop"].IsTrue();
        // Only an explicit false turns this off; a missing key or a value of another type counts
        // as true.
        preset.destroyAfterPtzExit = !(value.HasMember("destroyAfterPtzExit") && value["destroyAfterPtzExit"].IsFalse());
        for (const rapidjson::Value& element : value["overlayList"].GetArray()) {
            // The try sits inside the loop so that a bad picture costs only itself. With three
            // entries and a bad second one, the list holds two and the third moves up to index 1.
            try {
                preset.images.push_back(PictureEntry::Read(element));
            } catch (const ConfigError& error) {
                Logger::Log(std::string("Invalid PTZ image configuration: ") + error.what(), Logger::Error);
            }
        }
    }
    width = newWidth;
    height = newHeight;
    presets = std::move(table);
    return true;
}

std::string PtzOverlay::GetCurrentPreset() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return currentPreset;
}

size_t PtzOverlay::QueuedActions() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

void PtzOverlay::PushAction(const std::shared_ptr<Action>& action) {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(action);
}

// Returns when the time is up, an action is queued or a stop is requested, checking the last two
// before each sleep. Sleeps last at most 30 ms, so 100 ms is waited as 30, 30, 30 and 10.
void PtzOverlay::WaitForAction(int64_t milliseconds) {
    int64_t slept = 0;
    while (slept < milliseconds) {
        {
            // The block gives the mutex back before the sleep; held longer, it would block
            // HandlePreset on the event thread.
            std::lock_guard<std::mutex> lock(queueMutex);
            if (IsStopRequested() || !queue.empty()) return;
        }
        const int slice = static_cast<int>(std::min<int64_t>(30, milliseconds - slept));
        if (sleep) {
            sleep(slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
        slept += slice;
    }
}

guint PtzOverlay::SubscribePtzEvents(AXEventHandler* handler) {
    Logger::Log("PTZOverlay - subscribe PTZ events", Logger::Debug);
    const int camera = GetCameras().empty() ? 0 : GetCameras().front();
    // Channels count from 1 and cameras from 0, so camera 0 listens on Channel_1.
    const std::string channel = "Channel_" + std::to_string(camera + 1);
    AXEventKeyValueSet* set = ax_event_key_value_set_new();
    ax_event_key_value_set_add_key_values(set, nullptr, "topic0", "tns1", "PTZController", AX_VALUE_TYPE_STRING,
                                          "topic1", "tnsaxis", "PTZPresets", AX_VALUE_TYPE_STRING, "topic2",
                                          "tnsaxis", channel.c_str(), AX_VALUE_TYPE_STRING, nullptr);
    guint subscription = 0;
    // The object goes along as user data and comes back as the service argument of OnPresetEvent,
    // so it has to outlive the subscription.
    ax_event_handler_subscribe(handler, set, &subscription, &PtzOverlay::OnPresetEvent, this, nullptr);
    ax_event_key_value_set_free(set);
    return subscription;
}

void PtzOverlay::OnPresetEvent(guint, AXEvent* event, gpointer service) {
    auto* self = static_cast<PtzOverlay*>(service);
    const AXEventKeyValueSet* set = ax_event_get_key_value_set(event);
    // A failed read ends in the catch below, so its exception does not reach the C library and the
    // event is still freed.
    try {
        gint token = 0;
        if (!ax_event_key_value_set_get_integer(set, "PresetToken", nullptr, &token, nullptr)) {
            throw std::runtime_error("preset token not found");
        }
        if (token != -1) {
            gchar* rawName = nullptr;
            if (!ax_event_key_value_set_get_string(set, "PresetName", nullptr, &rawName, nullptr) ||
                rawName == nullptr || rawName[0] == '\0') {
                // The name read from the set is ours to free on each way out; g_free accepts null.
                g_free(rawName);
                throw std::runtime_error("preset name not found");
            }
            const std::string name = rawName;
            g_free(rawName);
            gboolean onPreset = FALSE;
            if (!ax_event_key_value_set_get_boolean(set, "on_preset", nullptr, &onPreset, nullptr)) {
                throw std::runtime_error("on preset info not found");
            }
            self->HandlePreset(token, name, onPreset != FALSE);
        }
    } catch (const std::exception& error) {
        Logger::Log(std::string("PTZOverlay - ") + error.what(), Logger::Error);
    }
    ax_event_free(event);
}

// Arriving always queues a show action, while leaving counts only for the current preset. If the
// arrival at B is reported before the departure from A, the late event for A does not match B and
// is dropped, so the picture of B stays.
void PtzOverlay::HandlePreset(int token, const std::string& name, bool onPreset) {
    Logger::Log("PTZOverlay - PTZ, preset: " + std::to_string(token) + ", name: " + name +
                    ", onPosition: " + (onPreset ? "1" : "0"),
                Logger::Debug);
    auto context = std::make_shared<ImageContext>(ImageContext{name, 0});
    std::lock_guard<std::mutex> lock(queueMutex);
    if (onPreset) {
        currentPreset = name;
        queue.push_back(std::make_shared<Action>(Action{0, context, 0}));
    } else if (name == currentPreset) {
        // Cleared so that a repeated departure queues no second removal.
        currentPreset.clear();
        queue.push_back(std::make_shared<Action>(Action{1, context, 0}));
    }
}

void PtzOverlay::Run() {
    if (IsStopRequested() || presets.empty()) return;
    {
        // Leftovers of an earlier run are dropped before subscribing; clearing later could discard
        // an event of this run.
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.clear();
    }
    AXEventHandler* handler = ax_event_handler_new();
    SubscribePtzEvents(handler);
    for (;;) {
        if (IsStopRequested()) {
            ax_event_handler_free(handler);
            return;
        }
        std::shared_ptr<Action> action;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            if (queue.empty()) {
                // WaitForAction takes the same non-recursive mutex, so it must be released first.
                lock.unlock();
                WaitForAction(100);
                continue;
            }
            // Taken off the queue before its delay is waited out, so whatever the queue holds
            // afterwards is newer.
            action = queue.front();
            queue.pop_front();
        }
        if (action->delay != 0) {
            // A configured duration of any int is a wait that long: milliseconds in 64 bits.
            WaitForAction(static_cast<int64_t>(action->delay) * 1000);
            std::lock_guard<std::mutex> lock(queueMutex);
            // A newer action (a preset change) replaces the waiting follow-up.
            if (!queue.empty()) continue;
        }
        if (action->kind == 0) {
            ShowImageAction(action->context);
        } else {
            DestroyImageAction(action->context);
        }
    }
}

// Shows one picture of the preset and plans the next. A preset that is not configured or has no
// pictures leaves the overlay as it is.
void PtzOverlay::ShowImageAction(const std::shared_ptr<ImageContext>& context) {
    Logger::Log("PTZOverlay - show image action. Preset: " + context->presetName, Logger::Debug);
    const auto found = presets.find(context->presetName);
    if (found == presets.end() || found->second.images.empty()) return;
    const PresetConfig& preset = found->second;
    const uint32_t count = static_cast<uint32_t>(preset.images.size());
    uint32_t index = context->index;
    if (preset.loop) {
        // In a loop the index keeps growing and is folded here: with 3 pictures, index 4 shows
        // picture 1.
        index %= count;
    } else if (index >= count) {
        // Reached after a last picture with a duration: with 3 pictures, its follow-up carries
        // index 3.
        Logger::Log("PTZOverlay - last image for " + context->presetName, Logger::Debug);
        PushAction(std::make_shared<Action>(Action{1, std::make_shared<ImageContext>(ImageContext{context->presetName, 0}), 0}));
        return;
    }
    const ImageConfig& config = preset.images[index];
    auto image = std::make_shared<Image>();
    auto manager = getAppContext().overlayManager;
    const bool swap = manager ? manager->GetSwapARGB() : false;
    if (image->Load(config.imgPath, swap, true, config.scale, StopFlag())) {
        // The position depends on the size of the loaded picture, so it cannot be worked out
        // before Load.
        const auto [x, y] = computeAnchorPosition(anchorFromName(config.coordSystem), config.pos_x, config.pos_y,
                                                  static_cast<int>(image->GetWidth()),
                                                  static_cast<int>(image->GetHeight()), width, height);
        ShowImage(image, width, height, normalizePosition(x, width, true), normalizePosition(y, height, true));
    } else {
        // A failed load takes down the earlier picture; the follow-up below is still planned, so
        // the show moves on.
        RemoveImage(0);
    }
    // Locked only after the load, so events can be queued meanwhile. If one was, no follow-up is
    // added. PushAction would lock the mutex a second time, hence the direct push.
    std::lock_guard<std::mutex> lock(queueMutex);
    if (queue.empty() && config.duration > 0) {
        Logger::Log("PTZOverlay - add timer: " + std::to_string(config.duration), Logger::Debug);
        queue.push_back(std::make_shared<Action>(
            Action{0, std::make_shared<ImageContext>(ImageContext{context->presetName, context->index + 1}),
                   config.duration}));
    }
}

// Goes by the flag of the preset named in the action, also at the end of a list: with
// destroyAfterPtzExit false the last picture stays.
void PtzOverlay::DestroyImageAction(const std::shared_ptr<ImageContext>& context) {
    Logger::Log("PTZOverlay - destroy image action. Preset: " + context->presetName, Logger::Debug);
    const auto found = presets.find(context->presetName);
    if (found != presets.end() && found->second.destroyAfterPtzExit) {
        RemoveImage(0);
    }
}
