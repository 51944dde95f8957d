// The visual tracker's cost per frame with 0, 1 and 4 pictures tracked: the
// frame selector, the detection hand-off (detection keeps running on its own
// thread while pictures are tracked) and one tracking update per picture.
// Frames are rendered once; the database holds the four pictures.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"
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

void BM_TrackerFrame(benchmark::State& state) {
    Scene& s = scene();
    const unsigned n = unsigned(state.range(0));
    vt::VisualTrackingModelDatabase database;
    for (const auto& model : s.models)
        database.add(model, false);
    Manager manager;
    vt::VisualTracker tracker(kCamera, &database, &manager, nullptr, vt::VisualTrackerOptions());
    double time = 0;
    size_t i = 0;
    const auto step = [&] {
        const GreyPicture& image = s.frames[n][i++ % s.frames[n].size()];
        time += 1.0 / 30;
        tracker.setImage(vt::Frame{640, 480, 640, image.pixels.data(), nullptr, 0}, time);
        tracker.processFrame(time);
    };
    // Until every picture is tracked.
    for (int warmUp = 0; warmUp < 300; ++warmUp) {
        step();
        unsigned valid = 0;
        for (const auto& result : tracker.getTrackingResults())
            valid += result.poseValid;
        if (valid == n && warmUp >= 10)
            break;
    }
    double tracked = 0;
    for (auto _ : state) {
        step();
        for (const auto& result : tracker.getTrackingResults())
            tracked += result.poseValid;
    }
    state.counters["tracked"] = tracked / double(state.iterations());
}
BENCHMARK(BM_TrackerFrame)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace
