/*
 * Draws a compass or a map that shows where a PTZ camera points and how wide it sees, and shows it
 * as an overlay. The PTZ functions come from a library opened at run time; without it the service
 * can be created and configured, but Run ends with a warning. ParseConfiguration loads the
 * pictures and must succeed before Run. The event callback just sets the atomic flags redraw and
 * moving; the worker polls them, and Redraw reads pan and field of view and passes them to
 * DrawCompass or DrawMap.
 */
#include "services/ptzCompass.h"

#include <axsdk/axevent.h>
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/rootPath.h"

using namespace ServiceConfig;

namespace {

constexpr double kDegreesToRadians = 0.01745329252;
// The library's angles are 16.16 fixed point.
constexpr float kFixedPointFactor = 1.0f / 65536.0f;

// For example 5898240 / 65536 = 90 degrees, and -98304 gives -1.5.
float fromFixed(int32_t value) { return static_cast<float>(value) * kFixedPointFactor; }

// Takes over the error and frees it, so the caller's pointer is dangling afterwards and has to be
// set to null before another call receives it. A null error logs the prefix alone.
void logAndFree(const char* prefix, GError* error) {
    Logger::Log(std::string(prefix) + (error != nullptr ? error->message : ""), Logger::Error);
    if (error != nullptr) g_error_free(error);
}

}  // namespace

// The result of loading is not needed here: a null library records the failure, and Run tests for
// it.
PTZCompass::PTZCompass(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : Service(id, customName, kServicePtzCompass, cameras, zIndex) {
    LoadPtzLibrary();
}

PTZCompass::~PTZCompass() {
    // The worker calls into the library; it must be gone before the library is.
    Stop(true);
    if (library != nullptr) dlclose(library);
}

// All or nothing: afterwards either the handle and all four functions are set or all of them are
// null, so testing library is enough before calling any of them. Opening the library here lets the
// program start on devices that do not have it.
bool PTZCompass::LoadPtzLibrary() {
    library = dlopen("libaxptz.so", RTLD_LAZY);
    if (library == nullptr) {
        Logger::Log("PTZ Compass - could not open the library libptz", Logger::Debug);
        return false;
    }
    // Reports a missing symbol and carries on, so one attempt names every function the library
    // lacks.
    auto resolve = [this](const char* name) {
        void* symbol = dlsym(library, name);
        if (symbol == nullptr) std::printf("PTZ Compass - could not find symbol: %s\n", name);
        return symbol;
    };
    ptzCreate = reinterpret_cast<CreateFn>(resolve("ax_ptz_create"));
    ptzDestroy = reinterpret_cast<DestroyFn>(resolve("ax_ptz_destroy"));
    ptzGetStatus = reinterpret_cast<StatusFn>(resolve("ax_ptz_movement_handler_get_ptz_status"));
    ptzGetFov = reinterpret_cast<FovFn>(resolve("ax_ptz_movement_handler_get_fov"));
    std::fflush(stdout);
    if (ptzCreate != nullptr && ptzDestroy != nullptr && ptzGetStatus != nullptr && ptzGetFov != nullptr) {
        return true;
    }
    Logger::Log("PTZ Compass - could not load some library function", Logger::Debug);
    dlclose(library);
    // Closing the library makes its addresses invalid, so the handle and the functions are cleared
    // together; the destructor then has nothing left to close.
    library = nullptr;
    ptzCreate = nullptr;
    ptzDestroy = nullptr;
    ptzGetStatus = nullptr;
    ptzGetFov = nullptr;
    return false;
}

// The name becomes part of a file path, so slashes and dots are refused and it cannot lead out of
// the image directory: "dark_2" passes, "../x" does not. The ranges are spelled out to keep the
// answer independent of the locale.
bool PTZCompass::IsSchemeName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

bool PTZCompass::ParseConfiguration(const rapidjson::Value& config) {
    try {
        placement = OverlayPlacement::Read(config);
        anchor = anchorFromName(placement.coordSystem);
        scale = GetDouble(config, "scale");
        type = GetString(config, "type");
        imagePath = GetString(config, "image");
        cameraPosX = GetInt(config, "cameraPosX");
        cameraPosY = GetInt(config, "cameraPosY");
        northPan = GetDouble(config, "northPan");
        colorScheme = GetString(config, "colorScheme");
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid PTZ Compass service configuration: ") + error.what(), Logger::Error);
        return false;
    }
    showDegrees = GetBoolOr(config, "showDegrees", false);
    if (type == "compass") {
        if (!IsSchemeName(colorScheme)) {
            Logger::Log("PTZ Compass - could not read compass images", Logger::Error);
            return false;
        }
        const std::string base = "file://" + RootPath::ToolsDir() + "compassImages/" + colorScheme;
        // Loaded into locals first. The members are replaced together once all three have loaded,
        // so DrawCompass does not mix the pictures of two schemes.
        auto bg = std::make_shared<Image>();
        auto ar = std::make_shared<Image>();
        auto no = std::make_shared<Image>();
        const bool bgOk = bg->Load(base + "_bg.png", false, false, 1.0);
        const bool arOk = ar->Load(base + "_arrow.png", false, false, 1.0);
        const bool noOk = no->Load(base + "_N.png", false, false, 1.0);
        if (!bgOk || !arOk || !noOk) {
            Logger::Log("PTZ Compass - could not read compass images", Logger::Error);
            return false;
        }
        background = bg;
        arrow = ar;
        north = no;
        if (colorScheme == "black") {
            arcColor = {0.16, 0.18, 0.23, 0.8};
            degreeTextColor = {1, 1, 1, 1};
            degreeBoxColor = {0.149, 0.176, 0.216, 1};
        } else if (colorScheme == "white") {
            arcColor = {1, 1, 1, 0.8};
            degreeTextColor = {0.149, 0.176, 0.216, 1};
            // Every other scheme name whose three pictures exist shares these colours. The
            // components are red, green, blue and alpha from 0 to 1.
            degreeBoxColor = {1, 1, 1, 1};
        } else {
            arcColor = {0.9, 0.56, 0.27, 0.8};
            degreeTextColor = {0.149, 0.176, 0.216, 1};
            degreeBoxColor = {0.89, 0.573, 0.314, 1};
        }
        return true;
    }
    if (type == "map" || type == "image") {
        auto picture = std::make_shared<Image>();
        if (!picture->Load(imagePath, false, false, 1.0)) {
            Logger::Log("PTZ Compass - could not read background image", Logger::Error);
            return false;
        }
        map = picture;
    }
    return true;
}

// Asks for the move events of channel 1. Each condition is a key, a namespace, a value and a type,
// and the final null ends the list. is_moving is not part of the filter, so both the start and the
// end of a movement are reported. The handler keeps a plain pointer to this object, which is why
// Run frees the handler before it returns.
guint PTZCompass::SubscribeMoveEvents(AXEventHandler* handler) {
    AXEventKeyValueSet* set = ax_event_key_value_set_new();
    ax_event_key_value_set_add_key_values(set, nullptr, "topic0", "tns1", "PTZController", AX_VALUE_TYPE_STRING,
                                          "topic1", "tnsaxis", "Move", AX_VALUE_TYPE_STRING, "topic2", "tnsaxis",
                                          "Channel_1", AX_VALUE_TYPE_STRING, nullptr);
    guint subscription = 0;
    ax_event_handler_subscribe(handler, set, &subscription, &PTZCompass::OnMoveEvent, this, nullptr);
    ax_event_key_value_set_free(set);
    return subscription;
}

// Does no drawing, so the thread that delivers events is not held up. The callback owns the event
// and frees it last, because the key-value set read here belongs to it.
void PTZCompass::OnMoveEvent(guint, AXEvent* event, gpointer service) {
    auto* self = static_cast<PTZCompass*>(service);
    const AXEventKeyValueSet* set = ax_event_get_key_value_set(event);
    gboolean value = FALSE;
    GError* error = nullptr;
    if (ax_event_key_value_set_get_boolean(set, "is_moving", nullptr, &value, &error)) {
        Logger::Log(std::string("PTZ Compass - is moving: ") + (value ? "1" : "0"), Logger::Debug);
    } else {
        // Unknown movement reads as "not moving": the one redraw below still happens.
        value = FALSE;
        logAndFree("PTZ Compass - event error: ", error);
    }
    // Set at the end of a movement too: moving is then false, and this flag brings the one further
    // redraw that shows the final position.
    self->redraw.store(true);
    self->moving.store(value != FALSE);
    ax_event_free(event);
}

// Sleeps in short slices because nothing can interrupt the sleep itself; a stop or an event is
// noticed after about 30 ms. A wait of 100 ms is made of 30, 30, 30 and 10.
void PTZCompass::WaitForRedraw(int milliseconds) {
    int slept = 0;
    while (slept < milliseconds) {
        if (IsStopRequested() || redraw.load()) return;
        const int slice = std::min(30, milliseconds - slept);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        slept += slice;
    }
}

void PTZCompass::Run() {
    if (IsStopRequested()) return;
    // Makes the first pass draw without waiting for an event. A last field of view of -1 matches
    // no real one, so Redraw does not take the first reading for unchanged, even at pan 0.
    redraw.store(true);
    moving.store(false);
    lastPan.store(0.0f);
    lastFov.store(-1.0f);
    if (library == nullptr) {
        Logger::Log("PTZ Compass - PTZ is not supported by this firmware", Logger::Warning);
        return;
    }
    AXEventHandler* handler = ax_event_handler_new();
    SubscribeMoveEvents(handler);
    GError* error = nullptr;
    if (!ptzCreate(&error)) {
        logAndFree("PTZ Compass - init PTZ error: ", error);
        // The handler was subscribed before the PTZ start-up and has to go on this path as well,
        // as it holds a pointer to this object.
        ax_event_handler_free(handler);
        return;
    }
    for (;;) {
        // The one way out of the loop, so the PTZ session and the event handler are released in a
        // single place. Every branch below comes back here and must not block for long.
        if (IsStopRequested()) {
            error = nullptr;
            if (!ptzDestroy(&error)) logAndFree("PTZ Compass - destroy PTZ error: ", error);
            ax_event_handler_free(handler);
            return;
        }
        if (!redraw.load() && !moving.load()) {
            WaitForRedraw(100);
            continue;
        }
        // Cleared before drawing, not after: an event that arrives while Redraw works sets it
        // again and leads to another pass instead of being lost.
        redraw.store(false);
        const auto start = std::chrono::steady_clock::now();
        Redraw();
        // A redraw of 20 ms is followed by a sleep of 30 ms, one of 40 ms or more by 10 ms.
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // At most one picture per 50 ms while moving, never less than 10 ms apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(10, 50 - took)));
    }
}

// Reads pan and field of view from the library and draws only if one of them has changed. On a
// failed reading it returns with the shown picture and the remembered values untouched, so the
// next pass compares with the last good ones.
void PTZCompass::Redraw() {
    Logger::Log("PTZ Compass - show image", Logger::Debug);
    // Tried again at each redraw until the font has loaded, then kept.
    if (!font) {
        auto loaded = CairoUtils::LoadFont(RootPath::ToolsDir() + "fonts/Play-Bold.ttf");
        if (loaded) font = loaded;
    }
    void* status = nullptr;
    GError* error = nullptr;
    if (!ptzGetStatus(1, 1, 1, &status, &error) || status == nullptr) {
        logAndFree("PTZ Compass - get ptz status error: ", error);
        return;
    }
    // The pan is the first 32-bit value of the returned block. It is copied out before the block
    // is freed.
    const float pan = fromFixed(*static_cast<int32_t*>(status));
    g_free(status);
    int32_t fovFixed = 0;
    int32_t unused = 0;
    error = nullptr;
    if (!ptzGetFov(1, &fovFixed, &unused, &error)) {
        logAndFree("PTZ Compass - get fov error: ", error);
        return;
    }
    const float fov = fromFixed(fovFixed);
    char text[128];
    std::snprintf(text, sizeof text, "PTZ Compass - pan: %f, fov: %f", pan, fov);
    Logger::Log(text, Logger::Debug);
    // The tolerance is far below one fixed-point step of about 0.000015, so this in effect asks
    // whether both values are equal.
    if (std::fabs(double(pan) - double(lastPan.load())) < 1e-9 && std::fabs(double(fov) - double(lastFov.load())) < 1e-9) {
        return;
    }
    // Remembered before drawing, so a picture that is refused is not tried again until the
    // camera's values change.
    lastPan.store(pan);
    lastFov.store(fov);
    cairo_surface_t* surface = nullptr;
    if (type == "compass") {
        surface = DrawCompass(pan, fov);
    } else if (type == "map" || type == "image") {
        surface = DrawMap(pan, fov);
    }
    if (surface == nullptr) return;
    auto image = std::make_shared<Image>();
    image->SetCairoSurface(surface);
    const int width = placement.width, height = placement.height;
    const auto [x, y] = computeAnchorPosition(anchor, placement.pos_x, placement.pos_y,
                                              static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()),
                                              width, height);
    ShowImage(image, width, height, normalizePosition(x, width, true), normalizePosition(y, height, true));
}

// Rounds to whole degrees, brings them into 0 to 359 and takes the nearest of eight directions.
// -30 becomes 330, and 330 / 45 = 7.33 selects "NW". From 338 on the quotient rounds to 8, which
// is why "N" stands a second time at the end of the table.
std::string PTZCompass::BearingText(double bearing) {
    static const char* const kLabels[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "N"};
    long b = std::lround(bearing) % 360;
    if (b < 0) b += 360;
    const long k = std::lround(static_cast<float>(b) / 45.0f);
    return std::to_string(b) + "\xC2\xB0 " + kLabels[k];
}

cairo_surface_t* PTZCompass::DrawCompass(float pan, float fov) {
    if (!background || !arrow || !north) return nullptr;
    const double theta = double(pan) + northPan;
    const double W = background->GetWidth();
    const double H = background->GetHeight();
    // The scale is whatever the configuration says: a surface no overlay can
    // show (or a size past int) is refused before it is allocated.
    const double surfaceWidth = std::trunc(W * scale);
    // The 45 extra rows below the background make room for the bearing box and are there even when
    // it is not drawn. The sum is scaled as a whole: a background 230 high at scale 0.5 gives
    // 137.5, cut to 137.
    const double surfaceHeight = std::trunc((H + 45) * scale);
    // Written as a negated "all in range" because comparisons with NaN are false: a size that is
    // not a number is refused as well.
    if (!(surfaceWidth >= 1 && surfaceHeight >= 1 && surfaceWidth <= CairoUtils::kMaxSurfaceSide &&
          surfaceHeight <= CairoUtils::kMaxSurfaceSide)) {
        Logger::Log("PTZ Compass - cannot allocate memory for the output image", Logger::Error);
        return nullptr;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(surfaceWidth),
                                                          static_cast<int>(surfaceHeight));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, background->GetCairoFrame(0), 0, 0);
    cairo_paint(cr);
    // Moves the origin to the centre of the dial, so the rotation turns the arc and the arrow
    // together around that point.
    cairo_translate(cr, W / 2, H / 2 + 3);
    cairo_rotate(cr, theta * kDegreesToRadians);
    cairo_set_source_rgba(cr, arcColor.r, arcColor.g, arcColor.b, arcColor.a);
    cairo_set_line_width(cr, 10);
    // Cairo counts angles clockwise from the right, so -90 is straight up. The arc spreads half
    // the field of view to each side: 60 degrees run from -120 to -60, before the rotation by
    // theta.
    cairo_arc(cr, 0, 0, 90, (-90 - fov / 2.0) * kDegreesToRadians, (-90 + fov / 2.0) * kDegreesToRadians);
    cairo_stroke(cr);
    // Shifts within the rotated system, so the arrow turns with the arc; a picture of 60 by 60 is
    // centred on the dial this way.
    cairo_translate(cr, -30, -30);
    cairo_set_source_surface(cr, arrow->GetCairoFrame(0), 0, 0);
    cairo_paint(cr);
    // Drops the rotation so that the north mark stays at the top. The scale is lost with it and
    // has to be set again.
    cairo_identity_matrix(cr);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, W / 2 - 22, 0);
    cairo_set_source_surface(cr, north->GetCairoFrame(0), 0, 0);
    cairo_paint(cr);
    if (showDegrees) {
        cairo_identity_matrix(cr);
        cairo_scale(cr, scale, scale);
        cairo_set_source_rgba(cr, degreeBoxColor.r, degreeBoxColor.g, degreeBoxColor.b, degreeBoxColor.a);
        CairoUtils::RoundedRectangle(cr, 45, 235, 140, 40, 8);
        cairo_fill(cr);
        // Without the package font cairo's default face draws the text.
        if (font && font->fontFace != nullptr) cairo_set_font_face(cr, font->fontFace);
        cairo_set_source_rgba(cr, degreeTextColor.r, degreeTextColor.g, degreeTextColor.b, degreeTextColor.a);
        CairoUtils::DrawTextFitted(cr, BearingText(theta), 45, 236, 140, 30, 2, 0);
    }
    // Completes pending drawing before others read the pixels. The context has its own reference
    // to the surface, so destroying it leaves the surface valid for the caller.
    cairo_surface_flush(surface);
    cairo_destroy(cr);
    return surface;
}

// Draws the field of view as a sector over the map. The picture keeps the map's own size; scale
// changes the size of the marker alone.
cairo_surface_t* PTZCompass::DrawMap(float pan, float fov) {
    if (!map) return nullptr;
    const double theta = double(pan) + northPan;
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(map->GetWidth()), static_cast<int>(map->GetHeight()));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_surface(cr, map->GetCairoFrame(0), 0, 0);
    cairo_paint(cr);
    // Comes before the rotation and the scale, so the camera position is in map pixels and is
    // affected by neither.
    cairo_translate(cr, cameraPosX, cameraPosY);
    cairo_rotate(cr, theta * kDegreesToRadians);
    cairo_scale(cr, scale, scale);
    cairo_set_source_rgba(cr, 0.4, 0.6, 1.0, 0.6);
    // Starting at the centre makes cairo join it to the start of the arc, and the fill closes the
    // shape to a sector. Its radius is 150 times scale, 75 pixels at 0.5.
    cairo_move_to(cr, 0, 0);
    cairo_arc(cr, 0, 0, 150, (-90 - fov / 2.0) * kDegreesToRadians, (-90 + fov / 2.0) * kDegreesToRadians);
    cairo_fill(cr);
    cairo_set_line_width(cr, 6);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, 0, 0, 15, 0, 6.283185307179586);
    // Keeps the circle for the fill that follows. The white ring reaches from radius 12 to 18, and
    // the opaque fill then covers it up to 15, so a rim of 3 units remains.
    cairo_stroke_preserve(cr);
    cairo_set_source_rgba(cr, 0.4, 0.6, 1.0, 1.0);
    cairo_fill(cr);
    cairo_surface_flush(surface);
    cairo_destroy(cr);
    return surface;
}
