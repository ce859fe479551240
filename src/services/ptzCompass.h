#pragma once

#include <cairo.h>
#include <glib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/serviceConfig.h"

typedef struct _AXEventHandler AXEventHandler;
typedef struct _AXEvent AXEvent;
class Image;
namespace CairoUtils {
struct FontData;
}

// Where a PTZ camera looks: a compass whose arc and arrow turn with the pan
// and span the field of view, or a map picture with a wedge from the camera's
// position. Pan and field of view come from the camera's PTZ library, loaded
// at run time; move events of the event library say when to redraw.
//
// Threads: OnMoveEvent runs on the main loop and writes only the atomic
// redraw and moving flags. The worker alone calls the PTZ library, draws and
// keeps the last pan and field of view. ParseConfiguration runs while the
// worker is stopped.
class PTZCompass : public Service {
public:
    PTZCompass(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~PTZCompass() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    bool LoadPtzLibrary();
    guint SubscribeMoveEvents(AXEventHandler* handler);
    static void OnMoveEvent(guint subscription, AXEvent* event, gpointer service);
    void WaitForRedraw(int milliseconds);
    void Redraw();
    // New surfaces owned by the caller. Angles in degrees.
    cairo_surface_t* DrawCompass(float pan, float fov);
    cairo_surface_t* DrawMap(float pan, float fov);

    bool HasPtzLibrary() const { return library != nullptr; }
    // Colour scheme names become part of a file name: letters, digits, '-'
    // and '_' only.
    static bool IsSchemeName(const std::string& name);
    // Bearing text of the degree box, e.g. "23° NE".
    static std::string BearingText(double bearing);

private:
    using CreateFn = gboolean (*)(GError**);
    using DestroyFn = gboolean (*)(GError**);
    using StatusFn = gboolean (*)(gint, gint, gint, void**, GError**);
    using FovFn = gboolean (*)(gint, int32_t*, int32_t*, GError**);

    OverlayPlacement placement;
    int anchor = 0;  // of placement.coordSystem
    double scale = 1.0;
    std::string type;
    std::string imagePath;
    int cameraPosX = 0;
    int cameraPosY = 0;
    double northPan = 0.0;
    std::string colorScheme;
    bool showDegrees = false;
    std::atomic<bool> redraw{false};
    std::atomic<bool> moving{false};
    std::atomic<float> lastPan{0.0f};
    std::atomic<float> lastFov{-1.0f};
    std::shared_ptr<Image> background;
    std::shared_ptr<Image> arrow;
    std::shared_ptr<Image> north;
    std::shared_ptr<Image> map;
    RgbaColor arcColor;
    RgbaColor degreeTextColor;
    RgbaColor degreeBoxColor;
    std::shared_ptr<CairoUtils::FontData> font;

    void* library = nullptr;
    CreateFn ptzCreate = nullptr;
    DestroyFn ptzDestroy = nullptr;
    StatusFn ptzGetStatus = nullptr;
    FovFn ptzGetFov = nullptr;
};
