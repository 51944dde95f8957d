// First-stage lookups of one 640 x 480 frame's HIP features in databases of
// 1, 100 and 1000 trained models.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/matching/hipdatabase.h"
#include "vision/visualtracking/features/fast9.h"

namespace {

namespace tracking = orvanta::vision::tracking;
using lumora::tools::GreyPicture;
using lumora::tools::PlaneHomography;

// Times lookupMany() over the sorted features of one synthetic frame, with databases filled from a
// small pool of trained models. trainedModels() and frameFeatures() each build their data once, on
// first call, and return references to function-local statics. Picture seed 1000 ties them
// together: it makes model 0 and is also the picture rendered into the frame, so each tested
// database holds a model of something visible. Corners turns detected corners into features, and
// sorting by index then lets the benchmark look up one run of equal indices at a time.
constexpr unsigned kDistinctPictures = 20;

const std::vector<std::shared_ptr<tracking::WorldModelHIP>>& trainedModels() {
    // The lambda runs on the first call only, so the runs with 1, 100 and 1000 models share one
    // training pass.
    static const std::vector<std::shared_ptr<tracking::WorldModelHIP>> models = [] {
        std::vector<std::shared_ptr<tracking::WorldModelHIP>> out;
        for (unsigned i = 0; i < kDistinctPictures; ++i) {
            // Seeds run from 1000 to 1019. Seed 1000 must stay among them, because frameFeatures()
            // renders that picture.
            const std::vector<uint8_t> file = lumora::tools::trainHIPModel(
                lumora::tools::makeTestPicture(320, 240, 1000 + i), lumora::tools::TrainingOptions{});
            auto model = std::make_shared<tracking::WorldModelHIP>(nullptr);
            model->load(file.data(), static_cast<uint32_t>(file.size()));
            out.push_back(model);
        }
        return out;
    }();
    return models;
}

// Receives corners from the detector, computes a HIP descriptor for each one far enough from the
// border and collects them in features. It keeps a reference to the frame, which must therefore
// outlive it.
class Corners : public tracking::PointFeatureDetectorCallback {
public:
    explicit Corners(const GreyPicture& frame) : m_frame(frame) {}
    void operator()(const tracking::CornerPoint* p, float orientation, int polarity) override {
        // computeHIPFeature() gets a bare pixel pointer and a row length and cannot tell where the
        // image ends, so corners within 11 pixels of an edge are dropped. In a 640-pixel row, x
        // from 11 to 628 passes.
        if (p->x < 11 || p->y < 11 || p->x >= int(m_frame.width) - 11 || p->y >= int(m_frame.height) - 11)
            return;
        tracking::HIPFeaturePointWithImageId f;
        f.index = static_cast<uint32_t>(
            tracking::computeHIPFeature(f.descriptor, m_frame.pixels.data() + size_t(p->y) * m_frame.width + p->x,
                                        int(m_frame.width), orientation, 1));
        f.orientation = orientation;
        f.darkCorner = static_cast<uint8_t>(polarity);
        features.push_back(f);
    }
    std::vector<tracking::HIPFeaturePointWithImageId> features;

private:
    const GreyPicture& m_frame;
};

// The first trained picture, turned and tilted, over another scene; features
// sorted by lookup index as the matcher hands them over.
const std::vector<tracking::HIPFeaturePointWithImageId>& frameFeatures() {
    static const std::vector<tracking::HIPFeaturePointWithImageId> features = [] {
        const GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 1000);
        const GreyPicture scene = lumora::tools::makeTestPicture(640, 480, 77);
        // The first step moves the middle of the 320 x 240 picture, (159.5, 119.5), to the origin,
        // so that tilt and rotation turn it about its own centre. The last step puts it in the
        // middle of the frame.
        const PlaneHomography toFrame = PlaneHomography::translation(-159.5, -119.5)
                                            .then(PlaneHomography::tilt(0.3, 0.1, 2.0, 320))
                                            .then(PlaneHomography::rotation(0.4))
                                            .then(PlaneHomography::translation(320, 240));
        const GreyPicture frame = lumora::tools::renderView(picture, toFrame, 640, 480, 0, &scene);
        Corners corners(frame);
        tracking::Fast9FeatureDetector(0, 400).detect(frame.view(), corners);
        // The benchmark finds runs by comparing neighbours, so equal indices have to be adjacent.
        // The stable sort also keeps detection order within a run.
        std::stable_sort(corners.features.begin(), corners.features.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
        return corners.features;
    }();
    return features;
}

void BM_LookupManyOneFrame(benchmark::State& state) {
    const unsigned numModels = static_cast<unsigned>(state.range(0));
    tracking::HIPDatabase database(tracking::HIPDatabaseConstruction{16, 0, 2, nullptr});
    // Pictures repeat beyond 20 models: 100 models hold each one five times, 1000 models fifty
    // times.
    for (unsigned i = 0; i < numModels; ++i)
        database.add(*trainedModels()[i % kDistinctPictures]);
    const std::vector<tracking::HIPFeaturePointWithImageId>& features = frameFeatures();
    tracking::HIPDatabaseAccessorWorkspace workspace;
    std::vector<tracking::HIPMatchResult> results;
    for (auto _ : state) {
        results.clear();
        // The ticket is taken inside the timed loop, so its cost counts towards the frame, and it
        // is held across all of the frame's lookups.
        tracking::DatabaseReaderTicket<tracking::HIPDatabase> ticket(database);
        for (size_t start = 0; start < features.size();) {
            size_t end = start;
            // Finds the end of the run. The bounds test must come first to keep the read inside
            // the vector. Indices 5, 5, 9 give the runs [0, 2) and [2, 3); a run holds at least
            // one feature, so the outer loop always advances.
            while (end < features.size() && features[end].index == features[start].index)
                ++end;
            database.lookupMany(features[start].index, features.data() + start, features.data() + end,
                                static_cast<unsigned>(start), results, workspace, 1);
            start = end;
        }
        benchmark::DoNotOptimize(results.data());
    }
    size_t scanned = 0;
    // Sums the stored features once per distinct index, mirroring the one lookupMany() call per
    // run, and does so outside the timed loop.
    for (size_t f = 0; f < features.size(); ++f)
        if (f == 0 || features[f].index != features[f - 1].index)
            scanned += database.storedFeatureCount(features[f].index);
    state.counters["features"] = static_cast<double>(features.size());
    state.counters["scanned"] = static_cast<double>(scanned);
    // This counter kind multiplies the per-frame byte count by the iterations and divides by the
    // time, so it reports bytes per second.
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(scanned * sizeof(tracking::HIPFeature)),
                                                 benchmark::Counter::kIsIterationInvariantRate);
    state.counters["results"] = static_cast<double>(results.size());
}
BENCHMARK(BM_LookupManyOneFrame)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
