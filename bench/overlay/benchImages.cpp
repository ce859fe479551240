// Camera pixel conversion, raster reads and JPEG decoding of one 1920 x 1080
// frame, against a plain memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "skia/skia.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/jpegDecoder.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr size_t kBytes = static_cast<size_t>(kW) * kH * 4;

void PutPixel(unsigned char* p, unsigned a, std::mt19937& rng) {
    p[3] = static_cast<unsigned char>(a);
    for (int k = 0; k < 3; k++) p[k] = static_cast<unsigned char>(a ? rng() % (a + 1) : 0);
}

// What services draw: a transparent frame with opaque and half-transparent
// panels (a third of the area) whose edges and text are anti-aliased.
std::vector<unsigned char> MakeOverlayFrame() {
    std::vector<unsigned char> px(kBytes, 0);
    std::mt19937 rng(7);
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            unsigned char* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
            bool panel = (y >= 40 && y < 240 && x >= 40 && x < 1880) || (y >= 800 && y < 1040 && x >= 100 && x < 1000);
            bool glass = y >= 300 && y < 500 && x >= 1200 && x < 1800;
            bool edge = panel && (y % 40 < 2 || x % 64 < 3);  // text strokes and borders
            if (edge) {
                PutPixel(p, rng() % 256, rng);
            } else if (panel) {
                PutPixel(p, 255, rng);
            } else if (glass) {
                PutPixel(p, 160, rng);
            }
        }
    }
    return px;
}

// Worst case: every pixel with its own alpha.
std::vector<unsigned char> MakeNoiseFrame() {
    std::vector<unsigned char> px(kBytes);
    std::mt19937 rng(7);
    for (size_t i = 0; i < px.size(); i += 4) PutPixel(&px[i], rng() % 256, rng);
    return px;
}

const std::vector<unsigned char>& Frame(int kind = 0) {
    static const std::vector<unsigned char> overlay = MakeOverlayFrame();
    static const std::vector<unsigned char> noise = MakeNoiseFrame();
    return kind == 0 ? overlay : noise;
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<unsigned char> dst(kBytes);
    for (auto _ : state) {
        memcpy(dst.data(), Frame().data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Copy then convert, as the overlay output does on a fresh frame; the copy is
// part of the measured work so each round converts premultiplied pixels.
void Unpremultiply(benchmark::State& state, bool swap) {
    std::vector<unsigned char> dst(kBytes);
    const std::vector<unsigned char>& frame = Frame(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        memcpy(dst.data(), frame.data(), kBytes);
        CairoUtils::UnpremultiplyPixels(dst.data(), kW, kH, kW * 4, swap, true);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
void BM_CopyAndUnpremultiply(benchmark::State& state) { Unpremultiply(state, false); }
void BM_CopyAndUnpremultiplySwap(benchmark::State& state) { Unpremultiply(state, true); }
// Argument 0: overlay-like frame; 1: per-pixel noise.
BENCHMARK(BM_CopyAndUnpremultiply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndUnpremultiplySwap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One pass from the frame into a second buffer, row by row (as the .ovl
// writer does): the same bytes read and written as the memcpy baseline.
// Arguments: frame (0 overlay-like, 1 noise), swap.
void BM_UnpremultiplyRows(benchmark::State& state) {
    std::vector<unsigned char> dst(kBytes);
    const std::vector<unsigned char>& frame = Frame(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (int y = 0; y < kH; y++) {
            CairoUtils::UnpremultiplyRow(dst.data() + static_cast<size_t>(y) * kW * 4,
                                         frame.data() + static_cast<size_t>(y) * kW * 4, kW, state.range(1) != 0,
                                         true);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_UnpremultiplyRows)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

// The stand-in's readPixels into a camera buffer padded to multiples of 16.
void BM_ReadPixelsPadded(benchmark::State& state) {
    SkPixmap src(SkImageInfo::MakeN32Premul(kW, kH), const_cast<unsigned char*>(Frame().data()), kW * 4);
    sk_sp<SkImage> image = SkImage::MakeRasterCopy(src);
    const int w16 = (kW + 15) / 16 * 16, h16 = (kH + 15) / 16 * 16;  // 1920 x 1088
    const size_t rowBytes = static_cast<size_t>(w16) * 4;
    std::vector<unsigned char> dst(rowBytes * h16);
    SkImageInfo info = SkImageInfo::MakeN32Premul(w16, h16);
    for (auto _ : state) {
        bool ok = image->readPixels(nullptr, info, dst.data(), rowBytes, 0, 0, SkImage::kDisallow_CachingHint);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_ReadPixelsPadded)->Unit(benchmark::kMillisecond);

std::string MakeJpeg() {
    std::vector<unsigned char> rgb(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * kW + x) * 3];
            p[0] = static_cast<unsigned char>(x), p[1] = static_cast<unsigned char>(y), p[2] = static_cast<unsigned char>(x ^ y);
        }
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(h, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(h);
    return bytes;
}

void BM_JpegDecode(benchmark::State& state) {
    static const std::string jpeg = MakeJpeg();
    JpegDecoder decoder;
    for (auto _ : state) {
        cairo_surface_t* s = decoder.Decode(jpeg);
        benchmark::DoNotOptimize(s);
        cairo_surface_destroy(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
