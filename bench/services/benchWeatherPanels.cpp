// Each weather layout drawn as large as it fits a 1920 x 1080 picture, from
// the weather proxy stand-in's fixtures, with the package's icons (decoded
// at every drawing, as the panels do) and a system font; against the one
// minute between two drawings. A memcpy of a 1920 x 1080 ARGB picture is the
// baseline of the same run.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/weather/accuWeatherLayouts.h"
#include "services/weather/dictionary.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A package folder with the build's icons, removed at the end of the run.
struct PackageRoot {
    PackageRoot() {
        char tmpl[] = "/tmp/qv-bench-weather-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        path = tmpl;
        fs::create_directories(path + "/usr/local/packages/quillvista/tools");
        fs::copy(std::string(QV_BINARY_DIR) + "/package/tools/accuweatherIcons",
                 path + "/usr/local/packages/quillvista/tools/accuweatherIcons", fs::copy_options::recursive);
        setenv("QUILLVISTA_ROOT", path.c_str(), 1);
    }
    ~PackageRoot() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string path;
};

constexpr double kDesign[14][2] = {{348, 278}, {348, 375}, {348, 430}, {785, 213}, {210, 102},
                                   {240, 77},  {258, 135}, {258, 135}, {348, 330}, {348, 440},
                                   {348, 480}, {348, 430}, {785, 213}, {348, 240}};

void DrawLayout(benchmark::State& state) {
    Logger::SetConsoleOutput(false);
    static PackageRoot root;
    const int n = static_cast<int>(state.range(0));
    CurrentConditions conditions;
    Forecast forecast;
    const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/weather/fixtures/";
    parseCurrentConditions(conditions, ReadFile(fixtures + "current.json"), AccuWeatherAPIUtils::Units::Metric);
    parseDailyForecasts(forecast, ReadFile(fixtures + "forecast5.json"), AccuWeatherAPIUtils::Units::Metric, 5);
    WeatherLayoutSettings settings;
    settings.placeName = "Springfield";
    settings.clockType = "24h";
    settings.bgStartColor = {0.05, 0.1, 0.3, 0.85};
    settings.bgEndColor = {0.1, 0.4, 0.7, 0.85};
    settings.scale = std::min(1920 / kDesign[n][0], 1080 / kDesign[n][1]);
    settings.dictionary = std::make_shared<Dictionary>();
    settings.mainFont = CairoUtils::LoadFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    settings.lightFont = CairoUtils::LoadFont("/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf");
    auto layout = createWeatherLayout(std::to_string(n), settings);
    for (auto _ : state) {
        cairo_surface_t* surface = layout->Draw(conditions, forecast);
        benchmark::DoNotOptimize(surface);
        cairo_surface_destroy(surface);
    }
    const auto [w, h] = layout->GetSize();
    state.counters["pixels"] = static_cast<double>(w) * h;
    // One drawing's share of the minute between two drawings.
    state.counters["of_minute"] = benchmark::Counter(static_cast<double>(state.iterations()) * 60.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(DrawLayout)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

void MemcpyFullHd(benchmark::State& state) {
    std::vector<unsigned char> from(1920 * 1080 * 4, 7), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(from.size()));
}
BENCHMARK(MemcpyFullHd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
