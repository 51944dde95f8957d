// Detection of one trained picture in one 640 x 480 frame through the model
// detector, against HIP databases of 1, 100 and 1000 models (the picture plus
// distinct distractor pictures, trained with fewer bins to keep the set-up
// short).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace {

namespace vt = orvanta::vision::tracking;
using lumora::tools::GreyPicture;

// Shared by the benchmark's runs. The model list only grows, and the rendered picture's own model
// stays at index 0, so every count from 1 up includes the one that can be found.
struct Scene {
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    vt::testsupport::RenderedFrame frame =
        vt::testsupport::renderFrame(picture, lumora::tools::makeTestPicture(640, 480, 99), 1.1, 0.2, 0.5, 1);
    std::vector<std::shared_ptr<vt::WorldModelHIP>> models;

    // The picture's model first, then distractors, trained on all cores.
    void growTo(size_t count) {
        if (models.empty())
            models.push_back(vt::testsupport::loadPictureModel(vt::testsupport::trainPictureModel(picture, false)));
        const size_t first = models.size();
        if (count <= first)
            return;
        // Sized before the threads start: each then writes only its own elements and nothing
        // reallocates the vector under them.
        models.resize(count);
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                lumora::tools::TrainingOptions options;
                options.maxBins = 3;
                options.viewsPerBin = 8;
                // Strides share out the indices without a lock: with first = 1 and 4 workers,
                // worker 0 takes 1, 5, 9 and worker 1 takes 2, 6, 10. The seed depends on i alone,
                // so the set is the same for any number of cores.
                for (size_t i = first + w; i < count; i += workers) {
                    const GreyPicture distractor = lumora::tools::makeTestPicture(240, 180, uint32_t(1000 + i));
                    models[i] = vt::testsupport::loadPictureModel(lumora::tools::trainHIPModel(distractor, options));
                }
            });
        for (auto& t : threads)
            t.join();
    }
};

class AllModels : public vt::DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<vt::ModelMetaData>&) const override { return true; }
};

// Built on first use and kept until exit, so later runs reuse the trained models.
Scene& scene() {
    static Scene s;
    return s;
}

// Training and filling the database happen before the timed loop. The frame only points at the
// scene's pixels, which outlive it.
void BM_DetectInFrame(benchmark::State& state) {
    Scene& s = scene();
    const size_t count = static_cast<size_t>(state.range(0));
    s.growTo(count);
    vt::VisualTrackingModelDatabase database;
    for (size_t i = 0; i < count; ++i)
        database.add(s.models[i], false);
    vt::VisualTrackingModelDetector detector(nullptr);
    const vt::Frame frame{640, 480, 640, s.frame.image.pixels.data(), nullptr, 0};
    const vt::Camera camera{600, 600, 319.5, 239.5};
    const AllModels all;
    const vt::DetectionOptions options;
    size_t detections = 0;
    for (auto _ : state) {
        const vt::DetectionResult result = detector.detect(frame, 1, camera, database, all, options);
        // Reports the last iteration's outcome, so a counter of 0 reveals that the time was
        // measured without a find.
        detections = result.model ? 1 : 0;
        benchmark::DoNotOptimize(result.score);
    }
    state.counters["detections"] = static_cast<double>(detections);
}
// In ascending order the runs train 1, then 99, then 900 models, each adding only what is lacking.
BENCHMARK(BM_DetectInFrame)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
