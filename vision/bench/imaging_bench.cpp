// Per-frame image work on a 640x480 camera frame: the bi-planar YCbCr to
// RGB/RGBA conversion and the 2x2 halving that starts every pyramid.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vision/imageprocess/arm/conversion.h"
#include "vision/imageprocess/filter.h"
#include "vision/imageprocess/imagetypes.h"

namespace {

using namespace orvanta::imageprocessing;

// Times two whole-frame passes over random bytes. Frame supplies both input planes, the outputs
// are allocated ahead of the loops, and throughput is counted in input bytes.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Frame {
    std::vector<uint8_t> luma, chroma;
    // Chroma takes two bytes per 2x2 block of pixels, half the luma size: 153,600 against 307,200
    // bytes.
    Frame() : luma(size_t(kWidth) * kHeight), chroma(size_t(kWidth) * kHeight / 2) {
        std::mt19937 rng(1);
        for (auto& b : luma)
            b = uint8_t(rng());
        for (auto& b : chroma)
            b = uint8_t(rng());
    }
};

template <int OutBytes> void BM_CameraConversion(benchmark::State& state) {
    Frame frame;
    // The last argument is in bits per pixel, 24 or 32. Rows may be padded, hence out.stride()
    // below.
    SharedImage<0, 0> out(kWidth, kHeight, OutBytes * 8);
    for (auto _ : state) {
        if constexpr (OutBytes == 4)
            convertYccIphoneFormatToRgba(out.data(), out.stride(), frame.luma.data(), frame.chroma.data(), kWidth,
                                         kHeight, kWidth);
        else
            convertYccIphoneFormatToRgb(out.data(), out.stride(), frame.luma.data(), frame.chroma.data(), kWidth,
                                        kHeight, kWidth);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume that memory is read here, so the writes to the output cannot
        // be dropped.
        benchmark::ClobberMemory();
    }
    // Counts 1.5 input bytes per pixel for both output formats, so RGB and RGBA rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3 / 2);
}
BENCHMARK(BM_CameraConversion<3>)->Name("CameraConversionToRgb/640x480");
BENCHMARK(BM_CameraConversion<4>)->Name("CameraConversionToRgba/640x480");

void BM_HalveImage8(benchmark::State& state) {
    Frame frame;
    std::vector<uint8_t> half(size_t(kWidth / 2) * (kHeight / 2));
    for (auto _ : state) {
        halveImage8(frame.luma.data(), kWidth, kWidth, kHeight, half.data());
        benchmark::DoNotOptimize(half.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_HalveImage8)->Name("HalveImage8/640x480");

} // namespace
