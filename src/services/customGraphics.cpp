/*
 * Paints a list of text zones over a background picture and shows the result at a steady period,
 * while HTTP requests change texts, colours, background and position. Configuration, requests and
 * the worker's drawing share all members under one mutex. A request alters the zones or drops the
 * cached background and sets the wake flag; the next pass of Run rebuilds what is missing, draws
 * every zone and works out the screen position. The mutex is not recursive, so helpers that need
 * it held, such as DrawFrameLocked, DrawZones and NowMs, must not take it themselves.
 */
#include "services/customGraphics.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "api/httpServer.h"
#include "api/imageFolders.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

namespace {

// Line height of a zone: the font size times 1.2, truncated.
int lineHeight(int fontSize) { return clampToInt(static_cast<int64_t>(fontSize * 1.2)); }

// Channels are compared with a small tolerance because they are floating point. UpdateText uses
// this to avoid waking the worker when a client sends the colour a zone already has.
bool sameColor(const RgbaColor& a, const RgbaColor& b) {
    return std::fabs(a.r - b.r) < 0.000001 && std::fabs(a.g - b.g) < 0.000001 &&
           std::fabs(a.b - b.b) < 0.000001 && std::fabs(a.a - b.a) < 0.000001;
}

}  // namespace

// The zone list starts empty rather than null, and ParseConfiguration only ever replaces it with
// another list, so the drawing and request code can dereference it without a check.
CustomGraphics::CustomGraphics(int id, const std::string& customName, const std::vector<int>& cameras,
                               int zIndex)
    : Service(id, customName, kServiceCustomGraphics, cameras, zIndex), zones(std::make_shared<ZoneList>()) {}

CustomGraphics::~CustomGraphics() {
    // The worker reads every member; it must be gone before they are.
    Stop(true);
}

void CustomGraphics::SetClock(Clock newClock) {
    std::lock_guard<std::mutex> guard(lock);
    clock = std::move(newClock);
}

// Reads the clock without locking, since the callers here already hold the mutex that SetClock
// takes to replace it.
int64_t CustomGraphics::NowMs() const { return clock ? clock() : systemNowMs(); }

// ------------------------------------------------------------ configuration

bool CustomGraphics::ParseConfiguration(const rapidjson::Value& config) {
    std::lock_guard<std::mutex> guard(lock);
    // The previous zones are kept alive for the length of the parse, because their page positions
    // may be carried over below. The background, uploaded bytes and fonts are dropped, so the next
    // drawing pass loads them anew.
    const std::shared_ptr<ZoneList> oldZones = zones;
    zones = std::make_shared<ZoneList>();
    background.reset();
    backgroundBytes.clear();
    fontCache.clear();
    try {
        const OverlayPlacement placement = OverlayPlacement::Read(config);
        pos_x = placement.pos_x;
        pos_y = placement.pos_y;
        width = placement.width;
        height = placement.height;
        anchor = anchorFromName(placement.coordSystem);
        clockFormat = GetString(config, "clockFormat");
        backgroundType = GetString(config, "background");

        // These defaults are set on every parse, so sizes from an earlier configuration do not
        // linger. The four custom keys count as one group: if any is missing or mistyped, none of
        // them is used.
        areaWidth = 300;
        areaHeight = 150;
        areaCorners = "sharp";
        if (backgroundType == "custom") {
            if (HasString(config, "customAreaColor") && HasInt(config, "customAreaWidth") &&
                HasInt(config, "customAreaHeight") && HasString(config, "customAreaCorners")) {
                areaColor = parseColor(GetString(config, "customAreaColor"));
                areaWidth = GetInt(config, "customAreaWidth");
                areaHeight = GetInt(config, "customAreaHeight");
                areaCorners = GetString(config, "customAreaCorners");
            } else {
                Logger::Log("CustomGraphics - missing custom background parameters: using default configuration",
                            Logger::Warning);
            }
        }
        if (backgroundType == "image") {
            if (HasString(config, "image")) {
                backgroundPath = GetString(config, "image");
            } else {
                Logger::Log("CustomGraphics - invalid or missing image parameter", Logger::Warning);
            }
        }

        const rapidjson::Value& list = GetArray(config, "mappingZones");
        for (rapidjson::SizeType i = 0; i < list.Size(); i++) {
            const rapidjson::Value& element = list[i];
            if (!element.IsObject()) {
                Logger::Log("CustomGraphics - Invalid mapping zone parameters", Logger::Warning);
                continue;
            }
            // An element without a type string is read as a plain zone. An unknown type is passed
            // over below without a message, and a zone whose parser returns null is left out while
            // the rest of the list is still read.
            if (!HasString(element, "type")) {
                if (auto zone = ParsePlainZone(element)) zones->push_back(zone);
                continue;
            }
            const std::string type = GetString(element, "type");
            std::shared_ptr<MappingZone> zone;
            if (type == "countdown") {
                zone = ParseTimerZone(element);
            } else if (type == "plain") {
                zone = ParsePlainZone(element);
            } else {
                continue;
            }
            if (!zone) continue;
            // A zone that still shows the same text keeps its page, so a
            // re-saved document does not restart paging.
            if (i < oldZones->size() && zone->switchingTime != 0) {
                const auto& old = (*oldZones)[i];
                // GetText takes nanoseconds, hence the factor of one million on the millisecond
                // clock. Zones with a switchingTime of 0 never turn pages, so they have no
                // position worth carrying over.
                if (old->GetText(NowMs() * 1000000) == zone->GetText(NowMs() * 1000000)) {
                    zone->pageStart = old->pageStart;
                    zone->lastSwitch = old->lastSwitch;
                }
            }
            zones->push_back(zone);
        }
        return true;
    } catch (const ConfigError& error) {
        // The zones gathered so far are thrown away, so a configuration that fails midway leaves
        // no partial set of texts to draw.
        zones = std::make_shared<ZoneList>();
        Logger::Log(std::string("Invalid CustomGraphics service configuration: ") + error.what(), Logger::Error);
        return false;
    }
}

// Reads the keys shared by plain and timer zones. It lets ConfigError through, and both callers
// turn that into a null zone. Only the vertical alignment is optional here, with VA_TOP as its
// default.
void CustomGraphics::ParseZoneCommon(MappingZone& zone, const rapidjson::Value& object) {
    zone.name = GetString(object, "name");
    zone.pos_x = GetInt(object, "pos_x");
    zone.pos_y = GetInt(object, "pos_y");
    zone.wrapText = GetBool(object, "wrapText");
    zone.textLines = GetInt(object, "textLines");
    zone.textWidth = GetInt(object, "textWidth");
    zone.align = CairoUtils::GetAlign(GetString(object, "textAlign"));
    zone.color = parseColor(GetString(object, "textColor"));
    zone.font = GetString(object, "font");
    zone.fontSize = GetInt(object, "fontSize");
    zone.switchingTime = GetInt(object, "switchingTime");
    zone.verticalAlign = CairoUtils::GetVerticalAlign(GetStringOr(object, "textVerticalAlign", "VA_TOP"));
}

// Returns null when anything required is missing, which drops this zone only. The two try blocks
// differ just in the message they log. One bad entry in the text list refuses the whole zone, not
// merely that entry; an entry without "active" counts as inactive.
std::shared_ptr<PlainZone> CustomGraphics::ParsePlainZone(const rapidjson::Value& object) {
    auto zone = std::make_shared<PlainZone>();
    const rapidjson::Value* texts = nullptr;
    try {
        // This points into the caller's JSON object rather than copying the array, so it is valid
        // only as long as that object is.
        texts = &GetArray(object, "text");
        ParseZoneCommon(*zone, object);
    } catch (const ConfigError& error) {
        Logger::Log(std::string("CustomGraphics - Invalid standard text zone parameters: ") + error.what(),
                    Logger::Error);
        return nullptr;
    }
    try {
        for (const rapidjson::Value& entry : texts->GetArray()) {
            const std::string source = GetString(entry, "source");
            zone->AddText(source, GetBoolOr(entry, "active", false));
        }
    } catch (const ConfigError& error) {
        Logger::Log(std::string("CustomGraphics - Invalid text source parameters: ") + error.what(), Logger::Error);
        return nullptr;
    }
    return zone;
}

// Builds a countdown or count-up zone from the common keys and the "settings" object. A missing
// required key gives null and drops the zone. Faults in the delimiter or the loop settings are
// only logged, and the zone is kept.
std::shared_ptr<TimerZone> CustomGraphics::ParseTimerZone(const rapidjson::Value& object) {
    auto zone = std::make_shared<TimerZone>();
    try {
        ParseZoneCommon(*zone, object);
        const rapidjson::Value& settings = GetObject(object, "settings");
        // Both direction flags are optional: when a key is absent, the value the new zone was
        // created with stays.
        zone->countdown = GetBoolOr(settings, "countdown", zone->countdown);
        zone->countup = GetBoolOr(settings, "countup", zone->countup);
        // Dates beyond what the timer can count are held at its limit.
        zone->startDate = TimerZone::SecondsToNs(GetInt64(settings, "startDate"));
        zone->targetDate = TimerZone::SecondsToNs(GetInt64(settings, "targetDate"));
        zone->displayDays = GetBool(settings, "displayDay");
        zone->displayHours = GetBool(settings, "displayHour");
        zone->displayMinutes = GetBool(settings, "displayMinute");
        zone->displaySeconds = GetBool(settings, "displaySeconds");
        zone->hideZeros = GetBool(settings, "hideZeros");
        zone->idleText = GetString(settings, "idleText");
        const std::string delimiter = GetString(settings, "delimiter");
        // With letters the units are set apart by a space and carry the configured suffixes, which
        // are required only in this case. With colons the suffixes are cleared. Any other
        // delimiter leaves the separator and suffixes the zone was created with.
        if (delimiter == "letters") {
            zone->colonDelimiter = false;
            zone->SetSeparator(" ");
            const std::string seconds = GetString(settings, "suffixSeconds");
            const std::string minutes = GetString(settings, "suffixMinute");
            const std::string hours = GetString(settings, "suffixHour");
            const std::string days = GetString(settings, "suffixDay");
            zone->SetSuffixes(seconds, minutes, hours, days);
        } else if (delimiter == "colon") {
            zone->colonDelimiter = true;
            zone->SetSeparator(":");
            zone->SetSuffixes("", "", "", "");
        } else {
            Logger::Log("CustomGraphics - Invalid output type or missing definitions!", Logger::Error);
        }
        zone->loop = GetBool(settings, "loop");
        if (zone->loop) {
            // The inner try limits the damage to looping. A missing period, or a loop combined
            // with counting up, which is thrown here just to reach the same handler, switches the
            // loop off and leaves an ordinary timer.
            try {
                zone->loopPeriod = GetInt(settings, "loopPeriod");
                zone->waitingPeriod = GetInt(settings, "waitingPeriod");
                if (zone->countup) {
                    throw ConfigError("CountUp and Loop are not compatible");
                }
            } catch (const ConfigError& error) {
                Logger::Log(std::string("CustomGraphics - Invalid loop settings: ") + error.what(), Logger::Error);
                zone->loop = false;
            }
        }
    } catch (const ConfigError& error) {
        Logger::Log(std::string("CustomGraphics - Invalid timer parameters: ") + error.what(), Logger::Error);
        return nullptr;
    }
    return zone;
}

// ------------------------------------------------------------------ drawing

std::string CustomGraphics::ResolvePlaceholders(const std::string& text, bool clock24h, int64_t nowMs) {
    // Most of the work below formats dates and times, so text without a '#' returns before any of
    // it.
    if (text.find('#') == std::string::npos) {
        return text;
    }
    // Rounds down for times before the epoch too: -1 ms belongs to second -1, where plain division
    // would give 0. That keeps the millisecond rest between 0 and 999, so the hundredths below are
    // never negative.
    const std::time_t seconds = static_cast<std::time_t>(nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000);
    std::string result = text;
    result = StringUtils::ReplaceAll(result, "#timesec", formatTime(seconds, clock24h, true));
    if (result.find("#timemsec") != std::string::npos) {
        // At 5070 ms the second is 5 and the rest is 70, giving 7 hundredths, padded to "07".
        // Without the padding it would read as seven tenths.
        std::string hundredths = std::to_string((nowMs - static_cast<int64_t>(seconds) * 1000) / 10);
        StringUtils::PadLeft(hundredths, 2, '0');
        result = StringUtils::ReplaceAll(result, "#timemsec", formatTime(seconds, clock24h, true) + "." + hundredths);
    }
    result = StringUtils::ReplaceAll(result, "#time12", formatTime(seconds, false, false));
    result = StringUtils::ReplaceAll(result, "#time24", formatTime(seconds, true, false));
    // The longer date names must be replaced before "#date", which is a prefix of both. The other
    // way round, "#dateuk" would turn into a date followed by the letters "uk".
    result = StringUtils::ReplaceAll(result, "#dateuk", formatDate(seconds, 1));
    result = StringUtils::ReplaceAll(result, "#dateus", formatDate(seconds, 2));
    result = StringUtils::ReplaceAll(result, "#date", formatDate(seconds, 0));
    return result;
}

// Gives 40 ms, or 25 pictures a second, when some zone currently shows hundredths, and one second
// otherwise. The search runs on the raw zone text, before placeholders are replaced. It takes the
// mutex itself, so it must be called without holding it; Run does so once, ahead of its loop.
int CustomGraphics::GetRedrawPeriod() {
    std::lock_guard<std::mutex> guard(lock);
    const int64_t nowNs = NowMs() * 1000000;
    for (const auto& zone : *zones) {
        if (zone->GetText(nowNs).find("#timemsec") != std::string::npos) {
            return 40;
        }
    }
    return 1000;
}

// The kind of result decides whether the work is repeated. Null, returned when an image cannot be
// loaded, leaves the cache empty, so every pass tries again. An empty Image, returned for a bad
// size or unknown type, is cached and stays until the background is reset.
std::shared_ptr<Image> CustomGraphics::CreateBackground() {
    if (backgroundType == "custom") {
        // A side outside what the camera and the toolkit take would make an
        // unusable (or enormous) surface: keep an empty picture, log once.
        if (areaWidth < 1 || areaHeight < 1 || areaWidth > CairoUtils::kMaxSurfaceSide ||
            areaHeight > CairoUtils::kMaxSurfaceSide) {
            Logger::Log("CustomGraphics - invalid custom area size: " + std::to_string(areaWidth) + "x" +
                            std::to_string(areaHeight),
                        Logger::Error);
            return std::make_shared<Image>();
        }
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, areaWidth, areaHeight);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgba(cr, areaColor.r, areaColor.g, areaColor.b, areaColor.a);
        // The radius is a whole-number division: a width of 300 gives 6, while a width under 50
        // gives 0 and so square corners even when rounding was asked for.
        const double radius = areaCorners == "sharp" ? 0.0 : static_cast<double>(areaWidth / 50);
        CairoUtils::RoundedRectangle(cr, 0, 0, areaWidth, areaHeight, radius);
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        auto image = std::make_shared<Image>();
        image->SetCairoSurface(surface);
        return image;
    }
    if (backgroundType == "image") {
        std::shared_ptr<ImageDataCairo> data;
        // Bytes received in a request take precedence over the path, so whoever sets a new path
        // must clear them first. The size is capped because the loader takes its length as an int.
        if (!backgroundBytes.empty()) {
            data = CairoUtils::LoadImageMemory(reinterpret_cast<const unsigned char*>(backgroundBytes.data()),
                                               static_cast<int>(std::min<size_t>(backgroundBytes.size(), INT_MAX)));
        } else {
            data = CairoUtils::LoadImageFile(backgroundPath);
        }
        if (!data || data->FrameCount() == 0) {
            Logger::Log("CustomGraphics - load background image error", Logger::Error);
            return nullptr;
        }
        auto image = std::make_shared<Image>();
        image->SetImageDataCairo(data);
        return image;
    }
    Logger::Log("CustomGraphics - unknown background type", Logger::Error);
    return std::make_shared<Image>();
}

// Draws the zones in list order, so later ones cover earlier ones. It also advances the page state
// stored in the zones and fills the font cache, which is why the mutex must be held even though it
// looks like pure output.
void CustomGraphics::DrawZones(cairo_t* cr, int64_t nowMs) {
    const bool clock24h = clockFormat == "24h";
    const int64_t nowSeconds = nowMs / 1000;
    for (const auto& zone : *zones) {
        // Placeholders are replaced on every pass and the zone keeps its raw text; storing the
        // result would freeze the clock at its first value.
        const std::string text = ResolvePlaceholders(zone->GetText(nowMs * 1000000), clock24h, nowMs);

        auto cached = fontCache.find(zone->font);
        if (cached == fontCache.end()) {
            // A font that fails to load is tried again next pass; the context
            // keeps the face it has meanwhile.
            if (auto font = CairoUtils::LoadFont(FontPath(zone->font))) {
                cached = fontCache.emplace(zone->font, font).first;
            }
        }
        if (cached != fontCache.end() && cached->second->fontFace) {
            cairo_set_font_face(cr, cached->second->fontFace);
        }
        cairo_set_source_rgba(cr, zone->color.r, zone->color.g, zone->color.b, zone->color.a);

        // Fitting counts the size down one by one and the line loop visits
        // every slot: neither may be sized by an absurd number in the
        // document. No picture side exceeds kMaxSurfaceSide, so nothing
        // visible changes.
        const int fontSize = std::min(zone->fontSize, CairoUtils::kMaxSurfaceSide);
        const int textLines = std::min(zone->textLines, CairoUtils::kMaxSurfaceSide);
        // The distance between lines follows the configured font size, not the fitted one: size 20
        // gives 24, and size 33 gives 39 after truncation.
        const int step = lineHeight(fontSize);
        if (zone->wrapText) {
            // WrapText is given no font size, so it has to be set on the context before the text
            // is measured.
            cairo_set_font_size(cr, fontSize);
            std::vector<std::string> lines;
            CairoUtils::WrapText(lines, cr, text, zone->textWidth);
            CairoUtils::DrawTextLines(cr, lines, zone->pageStart, textLines, fontSize, step, zone->pos_x,
                                      zone->pos_y, zone->textWidth, zone->align, zone->verticalAlign);
            // A lastSwitch of 0 means paging has not begun, so the first pass only starts the
            // timer. The page is turned after drawing, so the new one appears on the following
            // pass.
            if (zone->lastSwitch == 0) {
                zone->lastSwitch = nowSeconds;
            } else if (zone->switchingTime != 0 && nowSeconds - zone->lastSwitch >= zone->switchingTime) {
                zone->lastSwitch = nowSeconds;
                const int64_t next = int64_t{zone->pageStart} + zone->textLines;
                // With 7 wrapped lines and 3 per page the start goes 0, 3, 6 and then back to 0,
                // since 9 is past the end. The sum is 64-bit so it cannot overflow, and a negative
                // result from a negative line count also returns to the first page.
                zone->pageStart = next >= static_cast<int64_t>(lines.size()) || next < 0 ? 0 : static_cast<int>(next);
            }
        } else {
            std::vector<std::string> lines;
            StringUtils::SplitAny(text, "\n", lines);
            // This is the height of the unused line slots. With a step of 24, 4 slots and 2 lines
            // it is 48: alignment 1 moves the text down by all of it, alignment 2 by half. With
            // more lines than slots it turns negative and the block starts above pos_y.
            const int64_t offset = int64_t{step} * (int64_t{textLines} - static_cast<int64_t>(lines.size()));
            int64_t top = zone->pos_y;
            if (zone->verticalAlign == 1) {
                top += offset;
            } else if (zone->verticalAlign == 2) {
                top += offset / 2;
            }
            for (const std::string& line : lines) {
                // Each line is fitted to the zone width on its own, so a long line may come out
                // smaller than its neighbours. The step stays the same, which keeps the lines
                // evenly spaced.
                const int size = CairoUtils::FitFontSize(cr, line, zone->textWidth, fontSize);
                CairoUtils::DrawTextFitted(cr, line, zone->pos_x, clampToInt(top), zone->textWidth, size, zone->align,
                                           0);
                top += step;
            }
        }
    }
}

// Makes one complete picture: cached background, zones, then screen position. The caller must hold
// the mutex. Null means there is nothing to show; x and y are written only on success, so they may
// be used only with a non-null result.
std::shared_ptr<Image> CustomGraphics::DrawFrameLocked(int64_t nowMs, double& x, double& y) {
    if (!background) {
        background = CreateBackground();
        if (!background) return nullptr;
    }
    cairo_surface_t* frame = background->GetCairoFrame(0);
    if (!frame) return nullptr;
    const int w = static_cast<int>(background->GetWidth());
    const int h = static_cast<int>(background->GetHeight());
    // A picture of an earlier pass is drawn over again once nobody else holds
    // it: no new full-size surface each pass. Two are kept, since the overlay
    // output holds the picture it showed last (to show it again should the
    // camera's overlay service restart).
    std::shared_ptr<Image> image;
    cairo_surface_t* surface = nullptr;
    // A use count of 1 means only this array still holds the picture, so painting over it cannot
    // change one that is being shown. The size test matters because a replaced background may have
    // other dimensions.
    for (auto& kept : drawnFrames) {
        if (kept && kept.use_count() == 1 && kept->GetType() == Image::TypeCairo &&
            kept->GetWidth() == static_cast<uint32_t>(w) && kept->GetHeight() == static_cast<uint32_t>(h) &&
            kept->GetCairoFrame(0)) {
            image = kept;
            surface = image->GetCairoFrame(0);
            break;
        }
    }
    if (!image) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        // Cairo reports a failed creation through the surface's status, not a null pointer, and
        // even such a surface has to be destroyed.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        image = std::make_shared<Image>();
        image->SetCairoSurface(surface);
        // The older kept picture goes (freed here unless still held elsewhere).
        drawnFrames[1] = std::move(drawnFrames[0]);
        drawnFrames[0] = image;
    }
    cairo_t* cr = cairo_create(surface);
    // The background replaces every pixel of the last pass (on a new surface
    // this is the same as painting over transparency).
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, frame, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    DrawZones(cr, nowMs);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    image->SetFrameConverted(false, 0);  // fresh premultiplied pixels

    const auto [px, py] = computeAnchorPosition(anchor, pos_x, pos_y, w, h, width, height);
    x = normalizePosition(px, width, false);
    y = normalizePosition(py, height, false);
    return image;
}

// For callers that do not hold the mutex. Run already holds it and therefore uses DrawFrameLocked
// directly.
std::shared_ptr<Image> CustomGraphics::DrawFrame(double& x, double& y) {
    std::lock_guard<std::mutex> guard(lock);
    return DrawFrameLocked(NowMs(), x, y);
}

void CustomGraphics::Run() {
    const int period = GetRedrawPeriod();
    while (!IsStopRequested()) {
        const int64_t start = steadyNowMs();
        {
            std::lock_guard<std::mutex> guard(lock);
            // The wake flag is cleared under the same mutex that request handlers hold when they
            // set it. A change is thus either already in this picture or sets the flag after this
            // point; cleared after drawing, it could be lost.
            ClearWake();
            double x = 0.0, y = 0.0;
            if (auto image = DrawFrameLocked(NowMs(), x, y)) {
                ShowImage(image, width, height, x, y);
            }
        }
        // Drawing time is taken off the wait to keep the rhythm: with a period of 40, a 12 ms pass
        // waits 28. A pass of 60 ms still waits 5, which leaves a gap without the mutex in which
        // requests can get in.
        const int64_t wait = std::max<int64_t>(5, period - (steadyNowMs() - start));
        WaitFor(static_cast<int>(std::min<int64_t>(wait, period)));
    }
}

// ------------------------------------------------------------- HTTP updates

std::string CustomGraphics::HandleHttpRequest(const HttpRequestState& state) {
    // Held for the whole request, so a drawing pass sees all of its changes or none. An empty
    // reply means no problem was found.
    std::lock_guard<std::mutex> guard(lock);
    const std::string action = state.GetArgument("action");
    if (action.empty() || action == "update_text") return UpdateText(state);
    if (action == "update_image") return UpdateImage(state);
    return "Unknown action found: " + action;
}

// Treats each remaining argument as a zone name with its new value. A problem with one argument
// does not stop the others, and the reply carries only the last problem met.
std::string CustomGraphics::UpdateText(const HttpRequestState& state) {
    std::string result;
    for (const auto& [key, value] : state.GetArguments()) {
        if (key == "service_id" || key == "service_name" || key == "action") continue;
        std::string zoneName = StringUtils::ToLowerCopy(key);
        bool isIndex = false;
        bool isColor = false;
        // The suffix selects what is changed and is cut off to leave the name: "Title_color"
        // addresses the zone "title" and sets its colour. Names are compared in lower case, and if
        // several zones share one, the first in the list is taken.
        size_t at = zoneName.find("_index");
        if (at != std::string::npos) {
            zoneName.erase(at);
            isIndex = true;
        }
        at = zoneName.find("_color");
        if (at != std::string::npos) {
            zoneName.erase(at);
            isColor = true;
        }
        std::shared_ptr<MappingZone> zone;
        for (const auto& candidate : *zones) {
            if (StringUtils::ToLowerCopy(candidate->name) == zoneName) {
                zone = candidate;
                break;
            }
        }
        if (!zone) {
            result = "Could not find all fields";
            continue;
        }
        // Colours are handled before the zone kinds are told apart, because they work the same for
        // plain and timer zones.
        if (isColor) {
            const RgbaColor color = parseColor(value);
            if (!sameColor(color, zone->color)) {
                zone->color = color;
                SetWake();
            }
            continue;
        }
        if (auto plain = std::dynamic_pointer_cast<PlainZone>(zone)) {
            // Each pass fits the whole text: one longer than any overlay
            // shows would only cost time, on every pass while it is set.
            if (!isIndex && CairoUtils::CharacterCount(value) > CairoUtils::kMaxTextCharacters) {
                result = "Text too long for zone " + zone->name + ": at most " +
                         std::to_string(CairoUtils::kMaxTextCharacters) + " characters";
                continue;
            }
            SetWake();
            if (isIndex) {
                auto [index, ok] = parseInt(value);
                if (ok) {
                    // Index 0 is the first configured text (position 1);
                    // the largest int stays out of range instead of wrapping.
                    plain->SetIndex(clampToInt(int64_t{index} + 1));
                } else {
                    result = "Invalid index found: index have to be a number";
                }
            } else {
                // Position 0 is the slot for text sent by request; the configured texts start at
                // position 1. They are therefore not overwritten, and a later "_index" argument
                // can select them again.
                plain->SetText(0, value);
                plain->SetIndex(0);
            }
        } else if (auto timer = std::dynamic_pointer_cast<TimerZone>(zone)) {
            SetWake();
            timer->SetTarget(value);
        }
    }
    return result;
}

// Changes the background, the position, or both. The image argument is checked before anything is
// modified, so a refused picture also leaves the anchor and coordinates as they were.
std::string CustomGraphics::UpdateImage(const HttpRequestState& state) {
    // Only pictures in the image storage folders may become the background:
    // the argument must not open any file the program can read.
    const std::string imageArgument = state.GetArgument("image");
    std::string imagePath;
    if (!imageArgument.empty()) {
        const std::string path =
            imageArgument.rfind("file://", 0) == 0 ? imageArgument.substr(7) : imageArgument;
        imagePath = resolveStoredImage(path);
        if (imagePath.empty()) {
            return "Image not found in the image storage";
        }
    }
    const std::string coordSystem = state.GetArgument("coord_system");
    // An absent argument reads as empty and leaves its setting alone, so a request may move the
    // picture along one axis only. A coordinate that is not a number keeps the old value.
    if (!coordSystem.empty()) {
        SetWake();
        anchor = anchorFromName(coordSystem);
    }
    const std::string posX = state.GetArgument("pos_x");
    if (!posX.empty()) {
        SetWake();
        if (auto [value, ok] = parseInt(posX); ok) pos_x = value;
    }
    const std::string posY = state.GetArgument("pos_y");
    if (!posY.empty()) {
        SetWake();
        if (auto [value, ok] = parseInt(posY); ok) pos_y = value;
    }
    // A form-encoded body was read as arguments; only a raw body is a picture.
    const bool bodyIsPicture =
        !state.GetBody().empty() && state.GetHeader("Content-Type") != "application/x-www-form-urlencoded";
    if (!imagePath.empty() || bodyIsPicture) {
        SetWake();
        // Dropping the cached picture makes the next pass build a new one. The old bytes must go
        // as well, since CreateBackground would prefer them to the new path. When a request has
        // both a stored image and a raw body, the stored image is used.
        background.reset();
        backgroundBytes.clear();
        backgroundType = "image";
        if (!imagePath.empty()) {
            backgroundPath = imagePath;
        } else {
            backgroundBytes = state.GetBody();
        }
    }
    return {};
}
