// How long a runaway script holds the graphics thread before the engine stops it (top level and tick), and what a
// plain tick costs, for the scripted augmentation.

#include "core/augmentations/javascripthelper/augmentationjavascriptjsc.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using orvanta::augmentations::AssetFactory;
using orvanta::augmentations::AssetPtr;
using orvanta::augmentations::AugmentationJavascriptJavaScriptCore;

// Returns null for every name; the benchmark scripts ask for no asset, so the factory argument
// only has to exist.
class NoAssets : public AssetFactory {
public:
    AssetPtr getAsset(const std::string&) override { return nullptr; }
};

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before a script opens the path. The process id keeps simultaneous runs from sharing a file.
std::string writeScript(const std::string& name, const std::string& text) {
    const std::string path = "/tmp/lumora-script-bench-" + std::to_string(getpid()) + "-" + name + ".js";
    std::ofstream(path) << text;
    return path;
}

// The endless loop sits at the top level, which runs in the first update, so each iteration needs
// a new script object; building and destroying it is part of the measured time.
void BM_TopLevelLoopStopped(benchmark::State& state) {
    NoAssets assets;
    const std::string path = writeScript("top", "while (true) {}");
    for (auto _ : state) {
        AugmentationJavascriptJavaScriptCore script(path, &assets);
        try {
            script.update(1);
            state.SkipWithError("the loop was not stopped");
        } catch (const std::runtime_error&) {
        }
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_TopLevelLoopStopped)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TickLoopStopped(benchmark::State& state) {
    NoAssets assets;
    const std::string path = writeScript("tick", "on('tick', function () { for (;;) {} });");
    for (auto _ : state) {
        state.PauseTiming();
        auto script = std::make_unique<AugmentationJavascriptJavaScriptCore>(path, &assets);
        script->update(1); // runs the top level and the start handlers
        state.ResumeTiming();
        try {
            // The timed call: the tick handler registered by the first update loops here until the
            // engine throws. A new script per iteration means a stopped one is not ticked again.
            script->update(2);
            state.SkipWithError("the loop was not stopped");
        } catch (const std::runtime_error&) {
        }
        state.PauseTiming();
        script.reset();
        state.ResumeTiming();
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_TickLoopStopped)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Tick(benchmark::State& state) {
    NoAssets assets;
    const std::string path = writeScript("plain", "var n = 0; on('tick', function () { n++; });");
    AugmentationJavascriptJavaScriptCore script(path, &assets);
    double time = 0;
    // Runs the top level, which registers the handler, outside the measured loop.
    script.update(time);
    for (auto _ : state)
        script.update(time += 1.0 / 30);
    std::remove(path.c_str());
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

} // namespace
