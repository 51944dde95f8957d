// The visual tracker's cost per frame with 0, 1 and 4 pictures tracked: the
// frame selector, the detection hand-off (detection keeps running on its own
// thread while pictures are tracked) and one tracking update per picture.
// Frames are rendered once; the database holds the four pictures. Then the
// frame path's stalls while detections run (percentiles of the time a frame
// spends in the tracker), and the detection-frame selector alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"
#include "vision/visualtracking/tracker/detectionframeselector.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace {

namespace vt = orvanta::vision::tracking;
namespace ts = orvanta::vision::tracking::testsupport;
using lumora::tools::GreyPicture;

const vt::Camera kCamera{600, 600, 319.5, 239.5};
constexpr double kUnitsPerPixel = 0.2 / 320;

class Manager : public vt::DetectionManagementCallback {
public:
    void setTrackedModels(const std::vector<std::shared_ptr<vt::ModelMetaData>>& models) override {
        m_tracked = models;
    }
    bool shouldRunDetection() override { return true; }
    bool shouldTrackModel(const std::shared_ptr<vt::ModelMetaData>& metaData) override {
        for (const auto& m : m_tracked)
            if (m == metaData)
                return false;
        return true;
    }

private:
    std::vector<std::shared_ptr<vt::ModelMetaData>> m_tracked;
};

struct Scene {
    std::vector<GreyPicture> pictures;
    std::vector<std::shared_ptr<const vt::VisualTrackingModel>> models;
    GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
    // frames[n]: the first n pictures in a 2 x 2 arrangement, a few noise seeds each.
    std::vector<std::vector<GreyPicture>> frames;

    Scene() {
        for (uint32_t seed : {7u, 31u, 57u, 91u}) {
            pictures.push_back(lumora::tools::makeTestPicture(320, 240, seed));
            const std::vector<uint8_t> bytes = ts::trainPictureModel(pictures.back(), false, kUnitsPerPixel);
            models.push_back(vt::createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()),
                                                           std::make_shared<vt::ModelMetaData>()));
        }
        frames.resize(5);
        const float offsets[4][2] = {{-0.12f, -0.09f}, {0.12f, -0.09f}, {-0.12f, 0.09f}, {0.12f, 0.09f}};
        for (unsigned n : {0u, 1u, 4u}) {
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                GreyPicture image = background;
                for (unsigned p = 0; p < n; ++p) {
                    const ts::SequenceRenderer renderer(pictures[p], image, kCamera, kUnitsPerPixel);
                    const float depth = float(renderer.depthForWidth(n == 1 ? 300 : 240));
                    const float scale = n == 1 ? 0.0f : 1.0f;
                    ts::RenderOptions options;
                    options.blur = p + 1 == n;
                    options.noiseSigma = p + 1 == n ? 2.0 : 0.0;
                    options.seed = seed;
                    image = renderer
                                .renderPose(renderer.centrePose(ts::spinTilt(0.1, 0.1),
                                                                orvanta::numerics::Vector<3, float>(
                                                                    scale * offsets[p][0] * depth / 0.5f,
                                                                    scale * offsets[p][1] * depth / 0.5f, depth)),
                                            options)
                                .image;
                }
                frames[n].push_back(image);
            }
        }
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// The tracker over the four pictures, fed the frames that show the first n.
struct Run {
    Run(unsigned n, const vt::VisualTrackerOptions& options)
        : frames(scene().frames[n]), tracker(kCamera, &database(), &manager, nullptr, options) {}
    static vt::VisualTrackingModelDatabase& database() {
        static vt::VisualTrackingModelDatabase d;
        static const bool filled = [] {
            for (const auto& model : scene().models)
                d.add(model, false);
            return true;
        }();
        (void)filled;
        return d;
    }
    void step() {
        const GreyPicture& image = frames[i++ % frames.size()];
        time += 1.0 / 30;
        tracker.setImage(vt::Frame{640, 480, 640, image.pixels.data(), nullptr, 0}, time);
        tracker.processFrame(time);
    }
    unsigned valid() const {
        unsigned count = 0;
        for (const auto& result : tracker.getTrackingResults())
            count += result.poseValid;
        return count;
    }
    // Until every picture shown is tracked; frames come at most every
    // millisecond, so that detections that the frame thread does not wait
    // for can finish.
    void warmUp(unsigned n) {
        for (int k = 0; k < 5000; ++k) {
            step();
            if (valid() == n && k >= 10)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::vector<GreyPicture>& frames;
    Manager manager;
    vt::VisualTracker tracker;
    double time = 0;
    size_t i = 0;
};

void BM_TrackerFrame(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    Run run(n, vt::VisualTrackerOptions());
    run.warmUp(n);
    double tracked = 0;
    for (auto _ : state) {
        run.step();
        tracked += run.valid();
    }
    state.counters["tracked"] = tracked / double(state.iterations());
}
BENCHMARK(BM_TrackerFrame)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Frames back to back with one picture tracked, so that a detection (for the
// three pictures not in view) is always running on the detection thread:
// percentiles of the time each frame spent in the tracker. Argument: how long
// the frame thread waits for a running detection, in ms (200 is the tracker's
// default; 0 never waits, leaving only the contention of the two threads).
void BM_FramePathStallDuringDetection(benchmark::State& state) {
    vt::VisualTrackerOptions options;
    options.detectionWait = std::chrono::milliseconds(state.range(0));
    Run run(1, options);
    run.warmUp(1);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run.step();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
    state.counters["tracked"] = run.valid();
}
BENCHMARK(BM_FramePathStallDuringDetection)->Arg(200)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(300);

// The selector on the frame thread: corners of a half-size copy of each
// 640 x 480 frame, and a private copy of the best one so far. Argument 1
// makes every frame the best (a copy each time), 0 none after the first.
void BM_DetectionFrameSelector(benchmark::State& state) {
    const GreyPicture& image = scene().frames[1][0];
    const vt::Frame frame{640, 480, 640, image.pixels.data(), nullptr, 0};
    vt::DetectionFrameSelector selector;
    selector.offerFrame(frame);
    for (auto _ : state) {
        if (state.range(0) == 1)
            selector.clear();
        benchmark::DoNotOptimize(selector.offerFrame(frame));
    }
    state.counters["corners"] = selector.bestCornerCount();
}
BENCHMARK(BM_DetectionFrameSelector)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
