/*
 * Takes JPEG frames from the WebSocket feed and shows each as one picture in overlay slot 0. The
 * worker's feed loop in Run hands a frame to ShowFrame, which decodes it, copies the pixels out of
 * the decoder's buffer and passes the copy to Service::ShowImage. The decoder lives on the
 * worker's stack, and the placement fields change only in ParseConfiguration, so neither needs a
 * lock while configuration waits for a stopped worker.
 */
#include "services/screenSharingOverlay.h"

#include <cairo.h>

#include <cstring>
#include <utility>

#include "services/serviceConfig.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/jpegDecoder.h"

using namespace ServiceConfig;

namespace {

// A surface with its own copy of the decoder's pixels (the decoder reuses its buffer).
cairo_surface_t* copySurface(cairo_surface_t* source) {
    // Cairo may still hold pending drawing; the pixels may be read directly only after a flush.
    cairo_surface_flush(source);
    const int w = cairo_image_surface_get_width(source);
    const int h = cairo_image_surface_get_height(source);
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // Cairo returns an error surface rather than null when it cannot allocate, so the status has
    // to be asked.
    if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(copy);
        return nullptr;
    }
    const int from = cairo_image_surface_get_stride(source);
    const int to = cairo_image_surface_get_stride(copy);
    const unsigned char* src = cairo_image_surface_get_data(source);
    unsigned char* dst = cairo_image_surface_get_data(copy);
    // Row by row, because the two strides may differ; ARGB32 takes 4 bytes per pixel, so only w *
    // 4 bytes of a row are picture.
    for (int y = 0; y < h; ++y) {
        std::memcpy(dst + static_cast<size_t>(y) * to, src + static_cast<size_t>(y) * from, static_cast<size_t>(w) * 4);
    }
    cairo_surface_mark_dirty(copy);
    return copy;
}

}  // namespace

ScreenSharingOverlay::ScreenSharingOverlay(int id, const std::string& customName, const std::vector<int>& cameras,
                                           int zIndex)
    : Service(id, customName, kServiceScreenSharing, cameras, zIndex),
      QueuedWebSocketFeed(FrameReplacement::kFrameAtBack) {}

// The worker must be joined here, while Run and the members it uses still exist; ~Service would be
// too late.
ScreenSharingOverlay::~ScreenSharingOverlay() { ScreenSharingOverlay::Stop(false); }

// The flag goes up before the wake: a worker woken first could find no stop request and wait
// again, holding up the join in Service::Stop.
void ScreenSharingOverlay::Stop(bool keepOverlays) {
    RequestStop();
    WakeWorker();
    Service::Stop(keepOverlays);
}

bool ScreenSharingOverlay::ParseConfiguration(const rapidjson::Value& config) {
    try {
        width = GetInt(config, "width");
        height = GetInt(config, "height");
        anchor = anchorFromName(GetString(config, "coordSystem"));
        pos_x = GetInt(config, "pos_x");
        pos_y = GetInt(config, "pos_y");
    } catch (const ConfigError& error) {
        // Fields read before the bad member keep their new values; the false makes
        // SetConfiguration stop the service.
        Logger::Log(std::string("Invalid screen sharing service configuration: ") + error.what(), Logger::Error);
        return false;
    }
    return true;
}

void ScreenSharingOverlay::Run() {
    JpegDecoder decoder;
    RunFeed("ScreenSharing - ", {[this] { return IsStopRequested(); },
                                 [&](const QueueData& frame) { ShowFrame(decoder, frame.data); },
                                 [&] {
                                     RemoveImage(0);
                                     // The next client may share another size.
                                     decoder.Release();
                                 }});
}

void ScreenSharingOverlay::ShowFrame(JpegDecoder& decoder, const std::string& jpeg) {
    cairo_surface_t* decoded = decoder.Decode(jpeg);
    cairo_surface_t* own = decoded ? copySurface(decoded) : nullptr;
    if (decoded) cairo_surface_destroy(decoded);
    // Reusing the buffer saves an allocation per frame of a screen's size;
    // a larger picture's buffer goes once the picture has its own copy, so
    // it does not stay for as long as the sharing lasts.
    if (decoder.BufferBytes() > kKeptDecodeBytes) decoder.Release();
    // Covers a failed decode and a failed copy alike.
    if (!own) {
        Logger::Log("ScreenSharing - decode image error", Logger::Warning);
        return;
    }
    // -1, -1 is the top-left corner, kept as it is in fullscreen.
    double x = -1.0;
    double y = -1.0;
    if (!fullscreen) {
        // Example: anchor 3, width 1920, pos_x 20 and a picture 1280 wide give px = 620 and x = 2
        // * 620 / 1919 - 1, about -0.354.
        const auto [px, py] = computeAnchorPosition(anchor, pos_x, pos_y, cairo_image_surface_get_width(own),
                                                    cairo_image_surface_get_height(own), width, height);
        x = normalizePosition(px, width, true);
        y = normalizePosition(py, height, true);
    }
    auto image = std::make_shared<Image>();
    image->SetPremultiplied(false);
    image->SetCairoSurface(own);  // takes the surface over
    ShowImage(image, width, height, x, y);
}
