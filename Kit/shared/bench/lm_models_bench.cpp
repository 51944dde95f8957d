// A list's first and later reads of its models' thumbnails: decoding the service's JPEG bytes, then the held image.
#include <benchmark/benchmark.h>

#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "platform/ui/testsupport/imagebytes.h"

namespace {

void BM_NimboThumbnailFirstRead(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const auto jpeg = platform::ui::testing::jpegBytes(*platform::ui::testing::quarters(side, side), 85);
    for (auto _ : state) {
        // A new model in each iteration, so that no image held from the round before can answer
        // the read; filling in the bytes is therefore part of the measured time.
        LKNimbo nimbo;
        nimbo.thumbnailData = jpeg;
        benchmark::DoNotOptimize(nimbo.thumbnail());
    }
    // The encoded size differs from the pixel count that the argument sets, so it is reported
    // beside the time.
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_NimboThumbnailFirstRead)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_NimboThumbnailLaterRead(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    LKNimbo nimbo;
    nimbo.thumbnailData = platform::ui::testing::jpegBytes(*platform::ui::testing::quarters(side, side), 85);
    // This read pays for the decoding before timing begins, so the loop meets only the image the
    // model holds.
    nimbo.thumbnail();
    for (auto _ : state)
        benchmark::DoNotOptimize(nimbo.thumbnail());
}
BENCHMARK(BM_NimboThumbnailLaterRead)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace
