// One picture of the drawing API: 300 rectangles and 100 text lines on a
// 640 x 360 surface, then a show; requests through a drawing connection
// (parse, checks, dispatch, replies; no socket) against the same cairo calls
// made in process. Then fitting a long text into a narrow box, as "write_text"
// does, by the searching fit against the one-step-at-a-time fit it replaced.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/drawingConnection.h"
#include "linearTextFit.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"

namespace {

// Ignores every call, so nothing is sent and no writable event ever comes back; the bench has to
// drain the connection's queue itself.
class DroppingTransport : public WsTransport {
public:
    void RequestWritable(lws*) override {}
    void RequestDrop(lws*) override {}
    void WriteText(lws*, const std::string&) override {}
};

// The parameters are pasted in as they are, without escaping, so callers must pass a valid JSON
// array.
std::string request(int id, const std::string& command, const std::string& params) {
    return "{\"call_id\": " + std::to_string(id) + ", \"command\": \"" + command + "\", \"params\": " + params + "}";
}

// Gives 300 x 3 + 100 x 2 + 1 = 1101 requests. Call ids start at 10, clear of the ids 1 and 2 used
// for the set-up.
std::vector<std::string> pictureRequests() {
    std::vector<std::string> out;
    int id = 10;
    for (int i = 0; i < 300; ++i) {
        // The remainder is taken first, then divided as a double: i = 37 gives 7 / 10.0 = 0.7.
        out.push_back(request(id++, "cairo_set_source_rgb", "[\"cairo2\", 0.5, 0.2, " + std::to_string(i % 10 / 10.0) + "]"));
        // With i below 300 both remainders equal i, so the last rectangle ends at 319 x 309,
        // inside the surface.
        out.push_back(request(id++, "cairo_rectangle",
                              "[\"cairo2\", " + std::to_string(i % 600) + ", " + std::to_string(i % 320) + ", 20, 10]"));
        out.push_back(request(id++, "cairo_fill", "[\"cairo2\"]"));
    }
    for (int i = 0; i < 100; ++i) {
        out.push_back(request(id++, "cairo_move_to", "[\"cairo2\", 10, " + std::to_string(10 + i * 3) + "]"));
        out.push_back(request(id++, "cairo_show_text", "[\"cairo2\", \"Line of text\"]"));
    }
    out.push_back(request(id++, "show_cairo_image_v2", "[\"surface1\", -1, -1, [], 0]"));
    return out;
}

void ThroughDrawingConnection(benchmark::State& state) {
    Logger::SetLevel(Logger::Error);
    DroppingTransport transport;
    // The handle is a made-up non-null address with no socket behind it and must never be
    // dereferenced. The transport is declared first so that it outlives the connection.
    DrawingConnection connection(reinterpret_cast<lws*>(1), transport);
    // The picture's requests name "surface1" and "cairo2", so the surface and then the context
    // must be created before them.
    connection.OnTextMessage(request(1, "cairo_image_surface_create", "[\"CAIRO_FORMAT_ARGB32\", 640, 360]"));
    connection.OnTextMessage(request(2, "cairo_create", "[\"surface1\"]"));
    const auto requests = pictureRequests();
    for (auto _ : state) {
        // A whole picture's requests go in before the replies are drained. Draining to zero keeps
        // the queue from growing from one iteration to the next.
        for (const auto& r : requests) connection.OnTextMessage(r);
        while (connection.QueuedMessages() > 0) connection.OnWritable();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
}
BENCHMARK(ThroughDrawingConnection)->Unit(benchmark::kMillisecond);

void CairoInProcess(benchmark::State& state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 360);
    cairo_t* cr = cairo_create(surface);
    // Only the count is used, so both benches report items per second on the same scale.
    const size_t requests = pictureRequests().size();
    for (auto _ : state) {
        for (int i = 0; i < 300; ++i) {
            cairo_set_source_rgb(cr, 0.5, 0.2, i % 10 / 10.0);
            cairo_rectangle(cr, i % 600, i % 320, 20, 10);
            cairo_fill(cr);
        }
        for (int i = 0; i < 100; ++i) {
            cairo_move_to(cr, 10, 10 + i * 3);
            cairo_show_text(cr, "Line of text");
        }
        // Cairo requires a flush before the pixels are accessed directly, and a mark_dirty after
        // they were changed that way.
        cairo_surface_flush(surface);
        // The show's copy of the pixels.
        cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 360);
        cairo_surface_flush(copy);
        // Both surfaces have the same format and width, hence the same stride, so one memcpy
        // covers all 360 rows.
        memcpy(cairo_image_surface_get_data(copy), cairo_image_surface_get_data(surface),
               size_t(cairo_image_surface_get_stride(surface)) * 360);
        cairo_surface_mark_dirty(copy);
        cairo_surface_destroy(copy);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(CairoInProcess)->Unit(benchmark::kMillisecond);

// Characters of "W" (range 0) in a box 1 pixel wide and 30 high, cut with
// "..." (fit mode 1) or shrunk (fit mode 0, range 1).
template <bool kLinear>
void FitLongText(benchmark::State& state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surface);
    const std::string text(static_cast<size_t>(state.range(0)), 'W');
    const int mode = static_cast<int>(state.range(1));
    // Shrinking gets a box 8192 high, cutting the 30 pixels.
    const int height = mode == 0 ? 8192 : 30;
    for (auto _ : state) {
        // The choice is fixed at compile time, but both calls are still compiled, so their results
        // must share a common type.
        auto fitted = kLinear ? lineartextfit::fit(cr, text, 1, height, mode) : CairoUtils::FitText(cr, text, 1, height, mode);
        benchmark::DoNotOptimize(fitted.size);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
// Plain functions give each variant its own name in the results.
void FitLongTextSearch(benchmark::State& state) { FitLongText<false>(state); }
void FitLongTextLinear(benchmark::State& state) { FitLongText<true>(state); }
// Each length is paired with each mode: six runs here and four for the linear fit, which leaves
// out 16000.
BENCHMARK(FitLongTextSearch)->ArgsProduct({{1000, 4096, 16000}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(FitLongTextLinear)->ArgsProduct({{1000, 4096}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
