// The costs a user feels of the content stores: checking the signature of a
// downloaded model, and asking whether an overlay's data is present (the
// graphics thread does, every frame) while a large archive unpacks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;

void VerifyModelSignature(benchmark::State& state) {
    const SigningKey& key = installTestContentKey();
    std::vector<uint8_t> model(size_t(state.range(0)));
    // The fixed seed gives the same model bytes, and so the same signature input, in each run.
    std::mt19937 rng(1);
    for (uint8_t& b : model)
        b = uint8_t(rng());
    const std::string signature = key.signBase64(model);
    // The key, the model and its signature are made once, before the loop. Only the base64
    // decoding and the check itself are timed.
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = base64DecodeString(signature);
        benchmark::DoNotOptimize(verifyDataSignature(model.data(), int(model.size()), bytes.data(), int(bytes.size())));
    }
    // Counting model bytes per iteration lets the benchmark report a throughput beside the time.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(VerifyModelSignature)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Latency of hasData while another thread inserts a 100 MB archive; the
// 99th percentile and the largest are reported as counters (milliseconds).
void HasDataDuringExtraction(benchmark::State& state) {
    TempDirectory disk;
    OverlayStore store(std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false);
    // The shift turns mebibytes into bytes: an argument of 100 gives a member of 104,857,600
    // bytes.
    const std::vector<uint8_t> archive =
        makeTar({TarMember("rgb.mp4", std::string(size_t(state.range(0)) << 20, 'r')), TarMember("alpha.mp4", "a")});
    // Only "big" receives data. The queries ask about "asked", so they measure how long one
    // overlay's answer waits on another's insertion.
    for (const char* id : {"big", "asked"})
        store.add(std::make_shared<Overlay>(id, "1", AugmentationTypeAnimation, "u", "", false, false, true));
    std::vector<double> latencies;
    for (auto _ : state) {
        std::atomic<bool> finished{false};
        std::thread insert([&] {
            store.insertData("big", "1", archive.data(), archive.size(), false);
            // Set after insertData returns, so the loop below samples for the whole insertion and
            // then stops.
            finished = true;
        });
        while (!finished) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(store.hasData("asked"));
            latencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Joining before the next round matters because the thread uses the flag, the store and
        // the archive by reference.
        insert.join();
        state.PauseTiming();
        store.add(std::make_shared<Overlay>("big", std::to_string(state.iterations() + 2), AugmentationTypeAnimation,
                                            "u" + std::to_string(state.iterations()), "", false, false, true));
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    // If an insertion ends before the first look at the flag, no sample is taken, and the index
    // and back() below need at least one.
    if (!latencies.empty()) {
        // Samples of all iterations are pooled. With 250 of them the index is 247, and the
        // division keeps it below the size for small counts too.
        state.counters["hasData_p99_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["hasData_max_ms"] = latencies.back();
        state.counters["queries"] = double(latencies.size());
    }
}
// Wall-clock time is reported because the unpacking runs on a second thread.
BENCHMARK(HasDataDuringExtraction)->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvanta::lumora
