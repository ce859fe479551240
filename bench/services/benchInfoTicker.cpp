// One crawl picture of the ticker band (1920 pixels wide, one line of font
// size 39, with the clock box) and its conversion for the camera
// (un-premultiplied, copied into a 16-aligned overlay buffer), against the
// 40 ms between two crawl pictures; a memcpy of a band of the same size is the
// baseline of the same run.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "services/infoTickerOverlay.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/overlay/overlayManager2.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kText =
    "Main entrance closed until noon - deliveries at the back gate - visitors please register at the front desk - "
    "7 \xC2\xB0" "C and sunny - next fire drill Thursday 10:00";

// Frame 2000 wide: margins of 40 leave a band of 1920.
std::shared_ptr<InfoTickerOverlay> Configured() {
    const std::string config =
        R"({"width":2000,"height":1080,"showClock":1,"clockType":"24h","textColor":"255,255,255",)"
        R"("bgColor":"20,40,120,0.8","weatherLocation":"","weatherLang":"","weatherUnits":"","numberOfLines":1,)"
        R"("switchingTime":5,"fontSize":39,"sourceType":"text","source":"","crawlLeft":true,"font":")" +
        std::string(kFont) + "\"}";
    rapidjson::Document document;
    document.Parse(config.c_str());
    auto ticker = std::make_shared<InfoTickerOverlay>(1, "bench", std::vector<int>{0}, 0);
    ticker->ParseConfiguration(document);
    return ticker;
}

void TickerFrame(benchmark::State& state) {
    Logger::SetConsoleOutput(false);
    auto ticker = Configured();
    const bool convert = state.range(0) == 1;
    cairo_surface_t* probe = ticker->DrawTicker(kText);
    const int width = cairo_image_surface_get_width(probe), height = cairo_image_surface_get_height(probe);
    cairo_surface_destroy(probe);
    const int w16 = OverlayManager2::roundUp16(width), h16 = OverlayManager2::roundUp16(height);
    std::vector<uint8_t> buffer(static_cast<size_t>(w16) * h16 * 4);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto image = std::make_shared<Image>();
        image->SetCairoSurface(ticker->DrawTicker(kText));
        if (convert) {
            cairo_surface_t* surface = image->GetCairoFrame(0);
            CairoUtils::UnpremultiplySurface(surface, false, true);
            OverlayManager2::copyPadded(buffer.data(), w16, h16, cairo_image_surface_get_data(surface), width, height,
                                        static_cast<size_t>(cairo_image_surface_get_stride(surface)));
        }
        benchmark::DoNotOptimize(image.get());
        benchmark::ClobberMemory();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Share of the 40 ms crawl period one picture takes, in percent (wall time).
    if (state.iterations() > 0) state.counters["budget_pct"] = ms / static_cast<double>(state.iterations()) / 0.4;
    if (const char* dump = std::getenv("QV_BENCH_DUMP")) {
        cairo_surface_t* s = ticker->DrawTicker(kText);
        cairo_surface_write_to_png(s, (std::string(dump) + "ticker.png").c_str());
        cairo_surface_destroy(s);
    }
}

void MemcpyBand(benchmark::State& state) {
    const size_t bytes = 1920u * 62u * 4u;
    std::vector<unsigned char> from(bytes, 0x5a), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// 0: drawing only; 1: drawing and conversion for the camera.
BENCHMARK(TickerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyBand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
