// Picture-in-picture frames per second for 720p JPEG frames: decode, scale,
// border and the camera's pixel conversion, against decoding alone in the
// same run.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <turbojpeg.h>

#include <random>
#include <string>
#include <vector>

#include "services/pipOverlay.h"
#include "skia/skia.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"

namespace {

// Builds one synthetic JPEG and times two uses of it: a bare Skia decode, and a PipOverlay frame
// followed by the Unpremultiply step. Jpeg() encodes the picture at its first call, and both
// benchmarks make that call before their timed loop, so encoding stays out of the figures. Both
// report wall-clock time and frames as items, which makes their results directly comparable.
constexpr int kW = 1280, kH = 720;

// A camera-like picture: gradients with some noise, quality 80, 4:2:0.
const std::string& Jpeg() {
    static const std::string bytes = [] {
        std::vector<unsigned char> rgb(static_cast<size_t>(kW) * kH * 3);
        // The fixed seed repeats the same noise, so runs work on the same pixels.
        std::mt19937 rng(3);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                unsigned char* p = &rgb[(static_cast<size_t>(y) * kW + x) * 3];
                // The mask wraps rather than clamps: at x = 1279 the gradient is 254, and noise of
                // 15 gives 269, stored as 13.
                p[0] = static_cast<unsigned char>((x * 255 / kW + rng() % 16) & 0xff);
                p[1] = static_cast<unsigned char>((y * 255 / kH + rng() % 16) & 0xff);
                p[2] = static_cast<unsigned char>(((x + y) / 8 + rng() % 16) & 0xff);
            }
        tjhandle h = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        // With a null output pointer and no flags TurboJPEG allocates the buffer itself, hence
        // tjFree below, after the bytes are copied into the string.
        tjCompress2(h, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
        std::string jpeg(reinterpret_cast<char*>(out), size);
        tjFree(out);
        tjDestroy(h);
        return jpeg;
    }();
    return bytes;
}

void BM_DecodeOnly(benchmark::State& state) {
    const std::string& jpeg = Jpeg();
    for (auto _ : state) {
        SkCodec::Result result;
        // The null release procedure means the data object borrows the bytes; the static string
        // behind them outlives it.
        auto codec = SkJpegDecoder::Decode(SkData::MakeWithProc(jpeg.data(), jpeg.size(), nullptr, nullptr), &result);
        auto [image, r] = codec->getImage();
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 0: nothing to change (the decoded picture is shown); 1: scale 0.5 and a
// 4-pixel border; 2: a dewarped region at full size.
void BM_PipFrame(benchmark::State& state) {
    Logger::SetConsoleOutput(false);
    const char* configs[] = {
        R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left"})",
        R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left","scale":0.5,"borderWidth":4,
            "borderColor":"255,0,0"})",
        R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top_left",
            "dewarping":{"enabled":true,"rectangle":[[0.1,0.05],[0.9,0.1],[0.95,0.9],[0.05,0.95]]}})",
    };
    PipOverlay pip(1, "", {}, 0);
    rapidjson::Document config;
    config.Parse(configs[state.range(0)]);
    if (!pip.ParseConfiguration(config)) {
        state.SkipWithError("configuration");
        return;
    }
    PipOverlay::QueueData item;
    // Copied once before the loop, so the copy is not timed.
    item.data = Jpeg();
    for (auto _ : state) {
        auto image = pip.DrawFrame(item);
        SkiaUtils::Unpremultiply(image->GetSkiaFrame(0).first, false, image->GetPremultiplied());
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
