// The histogram-feature side: OSID and HOG descriptor cost per key point,
// building a clustering index over 100,000 descriptors (and over identical
// ones), and one 640 x 480 HOG frame against a database of 100,000
// descriptors.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/common/ann.h"
#include "vision/visualtracking/flanndatabase/flanndatabasematcher.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/modeldetection.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/hogdescriptor.h"
#include "vision/visualtracking/matching/osiddescriptor.h"

namespace {

namespace tracking = orvanta::vision::tracking;
using lumora::tools::GreyPicture;

// Times histogram descriptors at three stages: computing one, clustering many and matching a whole
// frame. One shared picture, made on first use, feeds them: keyPoints() lays a grid over it and
// hogDescriptors() turns that grid into as many HOG descriptors as asked for. The index benchmark
// clusters these directly, while the frame benchmark cuts them into distractor models that
// surround one trained target. BM_IndexBuildIdentical stays off this path and fills its own
// constant data.
const GreyPicture& picture() {
    static const GreyPicture p = lumora::tools::makeTestPicture(640, 480, 21);
    return p;
}

// Key points on a grid with varied orientations.
struct KeyPoint {
    unsigned x, y;
    float angle;
};

std::vector<KeyPoint> keyPoints() {
    std::vector<KeyPoint> points;
    // Gives 63 rows of 67 points, 4221 in all, which stay at least 20 pixels inside the 640 x 480
    // picture because the descriptors read around each point. The angle steps by 0.01 from -3.14
    // to 3.14 and starts again after 629 points.
    for (unsigned y = 20; y < 460; y += 7)
        for (unsigned x = 20; x < 620; x += 9)
            points.push_back(KeyPoint{x, y, float(points.size() % 629) * 0.01f - 3.14f});
    return points;
}

template <void (*Describe)(const uint8_t*, int, float, float, uint8_t*)> void BM_Descriptor(benchmark::State& state) {
    const std::vector<KeyPoint> points = keyPoints();
    uint8_t out[128];
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps round the grid, so the time averages over many positions and
        // orientations instead of one patch.
        const KeyPoint& p = points[i++ % points.size()];
        Describe(picture().pixels.data() + p.y * 640 + p.x, 640, p.angle, 1.0f, out);
        benchmark::DoNotOptimize(out);
    }
    // One descriptor is computed per iteration, so items per second reads as descriptors per
    // second.
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_Descriptor, tracking::computeOSIDFeature)->Name("OSIDDescriptorPerKeyPoint");
BENCHMARK_TEMPLATE(BM_Descriptor, tracking::computeHOGDescriptor)->Name("HOGDescriptorPerKeyPoint");

std::vector<tracking::HistogramFeature> hogDescriptors(size_t n) {
    std::vector<tracking::HistogramFeature> out(n);
    const std::vector<KeyPoint> points = keyPoints();
    for (size_t i = 0; i < n; ++i) {
        const KeyPoint& p = points[i % points.size()];
        // i / points.size() is an integer division that counts full passes over the grid.
        // Descriptor 4221 returns to the first point turned by 0.37, so a later pass does not just
        // copy an earlier one.
        tracking::computeHOGDescriptor(picture().pixels.data() + p.y * 640 + p.x, 640,
                                       p.angle + 0.37f * float(i / points.size()), 1.0f, out[i].data);
    }
    return out;
}

void BM_IndexBuild100k(benchmark::State& state) {
    const std::vector<tracking::HistogramFeature> data = hogDescriptors(100000);
    for (auto _ : state) {
        // The index is constructed and destroyed in each iteration, so both costs are in the
        // measured time.
        tracking::HierarchicalClusteringIndex<tracking::DistFuncL2> index(data.data(), 100000, 4);
        benchmark::DoNotOptimize(index.size());
    }
}
// The fixed count replaces the library's own search for an iteration number, which would repeat a
// long build more often.
BENCHMARK(BM_IndexBuild100k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IndexBuildIdentical(benchmark::State& state) {
    std::vector<tracking::HistogramFeature> data(size_t(state.range(0)));
    // Identical descriptors are at distance zero from one another, so no choice of cluster centres
    // can separate them.
    for (auto& f : data)
        std::fill(std::begin(f.data), std::end(f.data), uint8_t(22));
    for (auto _ : state) {
        tracking::HierarchicalClusteringIndex<tracking::DistFuncL2> index(data.data(), uint32_t(data.size()), 4);
        benchmark::DoNotOptimize(index.size());
    }
}
// The second size doubles the first to show growth: twice the time points to linear cost, four
// times to quadratic.
BENCHMARK(BM_IndexBuildIdentical)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HOGFrameAgainst100k(benchmark::State& state) {
    const GreyPicture target = lumora::tools::makeTestPicture(320, 240, 7);
    tracking::VisualTrackingModelDatabase database;
    std::vector<std::shared_ptr<const tracking::VisualTrackingModel>> distractors;
    const std::vector<tracking::HistogramFeature> descriptors = hogDescriptors(100000);
    // Twenty models of 5000 descriptors use up the 100,000 exactly; the last one, d = 19, takes
    // 95,000 to 99,999.
    for (size_t d = 0; d < 20; ++d) {
        auto data = std::make_shared<tracking::HistModelData>();
        data->bins.resize(1);
        // The two sides get 2500 each, which together cover the 5000 descriptors assigned below.
        // These numbers have to change together.
        data->bins[0].positive = tracking::SignedBinSide{0, 2500, 0, 0};
        data->bins[0].negative = tracking::SignedBinSide{2500, 2500, 0, 0};
        data->descriptors.assign(descriptors.begin() + long(d * 5000), descriptors.begin() + long(d * 5000 + 5000));
        // There must be one point per descriptor. The points keep their default values, so the
        // distractors load the descriptor search without carrying a real layout.
        data->points.resize(5000);
        tracking::validateViewpointBins(data->commonData, 1);
        distractors.push_back(std::make_shared<tracking::HistWorldModel>(data, nullptr, tracking::kFeatureTypeHOG));
    }
    database.bulkAdd(distractors);
    const std::vector<uint8_t> file =
        lumora::tools::trainModel(target, lumora::tools::ModelKind::HOG, lumora::tools::histogramTrainingOptions());
    auto model = std::make_shared<tracking::HistWorldModel>(nullptr, tracking::kFeatureTypeHOG);
    model->load(file.data(), uint32_t(file.size()));
    database.add(model, false);
    tracking::VisualTrackingModelDetector detector(nullptr);
    const auto rendered =
        tracking::testsupport::renderFrame(target, lumora::tools::makeTestPicture(640, 480, 99), 1.0, 0.4, 0.3, 1);
    // The frame holds a plain pointer to the rendered pixels, so rendered has to stay alive
    // through the loop.
    const tracking::Frame frame{640, 480, 640, rendered.image.pixels.data(), nullptr, 0};
    const tracking::Camera camera{600, 600, 319.5, 239.5};
    size_t found = 0;
    for (auto _ : state)
        found += tracking::testsupport::detectAll(detector, database, frame, camera).size();
    // The total is divided by the iterations, so one detection in each of the ten frames shows as
    // 1.
    state.counters["detections"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_HOGFrameAgainst100k)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
