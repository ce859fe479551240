// One custom-graphics redraw (background image, three text zones and a
// clock) at a full 1920x1080 frame and at a 640x96 band, against the
// one-second redraw period; a memcpy of a frame of the same size is the
// baseline of the same run.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "services/customGraphics.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Writes a width by height PNG and returns its path; the caller has to delete the file. Process id
// and size are both in the name, so concurrent runs and the two sizes do not overwrite each
// other's picture.
std::string BackgroundPicture(int width, int height) {
    const std::string path = "/tmp/qv-bench-cg-" + std::to_string(getpid()) + "-" + std::to_string(width) + "x" +
                             std::to_string(height) + ".png";
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, width, height);
    // Both stops are translucent (alpha 0.8 and 0.6), so the picture carries real alpha instead of
    // being opaque.
    cairo_pattern_add_color_stop_rgba(gradient, 0, 0.1, 0.2, 0.5, 0.8);
    cairo_pattern_add_color_stop_rgba(gradient, 1, 0.4, 0.1, 0.2, 0.6);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    cairo_pattern_destroy(gradient);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    return path;
}

// Builds one mapping zone as JSON text. Name and text are pasted in unescaped, so a quote or
// backslash in them would break the document.
std::string Zone(const std::string& name, const std::string& text, int x, int y, int width, int size) {
    return R"({"type":"plain","name":")" + name + R"(","text":[{"source":")" + text +
           R"(","active":true}],"pos_x":)" + std::to_string(x) + R"(,"pos_y":)" + std::to_string(y) +
           R"(,"wrapText":false,"textLines":1,"textWidth":)" + std::to_string(width) +
           R"(,"textAlign":"A_LEFT","textColor":"255,255,255","font":")" + kFont + R"(","fontSize":)" +
           std::to_string(size) + R"(,"switchingTime":0})";
}

// Builds a service that is ready to measure: picture, configuration, then one warm-up draw, so
// that one-time loading stays out of the timed loop.
std::shared_ptr<CustomGraphics> Configured(int width, int height) {
    const std::string background = BackgroundPicture(width, height);
    // Height selects the layout: 1080 gives size 64 and rows 100 pixels apart, 96 gives size 24
    // and rows at 4, 36 and 66 with the clock in a second column from x 330 to 630.
    const int size = height >= 200 ? 64 : 24;
    const int w = width - 40;
    const std::string zones = height >= 200
        ? Zone("title", "Main entrance camera", 20, 20, w, size) + "," +
              Zone("subtitle", "Visitors welcome 9:00 - 17:00", 20, 120, w, size) + "," +
              Zone("note", "Deliveries at the back gate, please", 20, 220, w, size) + "," +
              Zone("clock", "#timesec #dateuk", 20, 320, w, size)
        : Zone("title", "Main entrance", 10, 4, 300, size) + "," +
              Zone("subtitle", "Visitors welcome", 10, 36, 300, size) + "," +
              Zone("note", "Deliveries: back gate", 10, 66, 300, 20) + "," +
              Zone("clock", "#timesec #dateuk", 330, 4, 300, size);
    // The configured frame stays 1920x1080 in both runs; only the background picture and the zones
    // follow the benchmark arguments.
    const std::string config =
        R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"bottom","clockFormat":"24h",)"
        R"("background":"image","image":")" + background + R"(","mappingZones":[)" + zones + "]}";
    rapidjson::Document document;
    document.Parse(config.c_str());
    auto service = std::make_shared<CustomGraphics>(1, "bench", std::vector<int>{0}, 0);
    service->ParseConfiguration(document);
    double x, y;
    service->DrawFrame(x, y);  // decodes the background and loads the font once
    // Must come after the draw above, which reads the picture from this path.
    std::filesystem::remove(background);
    return service;
}

void Redraw(benchmark::State& state) {
    Logger::SetConsoleOutput(false);
    auto service = Configured(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    double x = 0, y = 0;
    const auto start = std::chrono::steady_clock::now();
    if (const char* dump = std::getenv("QV_BENCH_DUMP")) {
        // Look at what is measured: QV_BENCH_DUMP=/tmp/prefix writes one frame per size.
        if (auto image = service->DrawFrame(x, y))
            cairo_surface_write_to_png(image->GetCairoFrame(0), (std::string(dump) + std::to_string(state.range(0)) + ".png").c_str());
    }
    for (auto _ : state) {
        auto image = service->DrawFrame(x, y);
        benchmark::DoNotOptimize(image.get());
        // An empty result ends the run with an error, so a redraw that produced nothing is not
        // reported as a fast one.
        if (!image) {
            state.SkipWithError("nothing drawn");
            break;
        }
    }
    // Total for the whole loop. Dividing by iterations and then by 10 gives percent of 1000 ms: 25
    // ms per redraw is 2.5.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A rate counter is divided by CPU time here, because the registration does not ask for real
    // time, whereas the budget below uses wall time.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Share of the one-second redraw period one redraw takes, in percent
    // (wall time, so it includes what a loaded machine adds).
    if (state.iterations() > 0) state.counters["budget_pct"] = ms / static_cast<double>(state.iterations()) / 10.0;
}

void MemcpyFrame(benchmark::State& state) {
    // Four bytes per pixel, as in ARGB32: 1920x1080 gives 8294400 bytes, 640x96 gives 245760.
    const size_t bytes = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1)) * 4;
    // Filling both buffers here touches their memory before timing starts.
    std::vector<unsigned char> from(bytes, 0x5a), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as observed, so the memcpy is not dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments are width, then height. Keep both lists equal, so that each redraw has a copy of the
// same size to compare with.
BENCHMARK(Redraw)->Args({1920, 1080})->Args({640, 96})->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFrame)->Args({1920, 1080})->Args({640, 96})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
