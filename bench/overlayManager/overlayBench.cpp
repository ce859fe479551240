// Frames per second of one full display of a 1920x1080 Image (conversion,
// copy into the shared buffer, submit, reply) through the real bus and the
// overlay-service stand-in, beside a memcpy of the same 8 MB.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <memory>
#include <vector>

#include "standInFixture.h"
#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/overlayManager2.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::shared_ptr<Image> FullFrame() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, kWidth, kHeight);
  cairo_pattern_add_color_stop_rgba(p, 0, 1, 0, 0, 0.2);
  cairo_pattern_add_color_stop_rgba(p, 1, 0, 0, 1, 0.9);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
  cairo_destroy(cr);
  auto image = std::make_shared<Image>();
  image->SetCairoSurface(s);
  return image;
}

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> from(static_cast<size_t>(kWidth) * kHeight * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_Memcpy1080p);

// api: 0 -> "1.2" (a descriptor per buffer), 1 -> "1.1" (camera device).
// converted: 0 -> every display converts the frame again (a new picture each
// time), 1 -> a still picture shown again (converted once).
void BM_Display1080p(benchmark::State& state) {
  const bool api11 = state.range(0) == 1;
  const bool reconvert = state.range(1) == 0;
  testbus::StandIn standIn({"--set", "dump=", "--render-interval", "3600000"});
  if (!standIn.Ready()) {
    state.SkipWithError("no overlay-service stand-in");
    return;
  }
  Logger::SetLevel(Logger::Error);
  std::string root = testbus::MakeTempDir("bench");
  FileUtils::MakeDirs(root + "/localdata", 0755, true);
  OverlayManager2 manager(root + "/", api11 ? "11.8.60" : "11.11.73", "artpec-8", 0);
  auto image = FullFrame();
  manager.DisplayOverlayImg(image, 0, 0, -1, -1, kWidth, kHeight, 1, 0);  // set-up calls
  int before = standIn.Count("submitBuffer");
  for (auto _ : state) {
    if (reconvert) image->SetFrameConverted(false, 0);
    manager.DisplayOverlayImg(image, 0, 0, -1, -1, kWidth, kHeight, 1, 0);
  }
  if (standIn.Count("submitBuffer") - before != static_cast<int>(state.iterations())) {
    state.SkipWithError("not every display was submitted");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 4);
  testbus::RemoveTree(root);
}
BENCHMARK(BM_Display1080p)->Args({0, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
