#pragma once

// A small hand-made HIP model for the tracking matcher tests: one or more
// bins whose sides hold given feature points and descriptors.

#include <memory>
#include <vector>

#include "vision/visualtracking/matching/hipworldmodel.h"

namespace orvanta::vision::tracking::trackingtest {

struct SideFeature {
    float x = 0, y = 0, orientation = 0;
    HIPFeature descriptor{};
};

inline std::shared_ptr<const HIPTrackableModel> makeHIPModel(const std::vector<std::vector<SideFeature>>& positiveSides,
                                                             uint32_t flags = 0) {
    HIPTrainingData training;
    training.commonData.flags = flags;
    training.commonData.modelScale = 1.0;
    for (const auto& side : positiveSides) {
        HIPTrainingBin& bin = training.bins.emplace_back();
        for (const SideFeature& f : side) {
            bin.positive.features.push_back({f.descriptor, 0});
            bin.positive.points.push_back({f.x, f.y, 0.0f, f.orientation});
        }
    }
    auto world = std::make_shared<WorldModelHIP>(std::make_shared<ModelMetaData>());
    world->initializeFromTrainingData(training);
    return std::dynamic_pointer_cast<const HIPTrackableModel>(world->getTrackableModel());
}

// The query descriptor of the tests: every sample of the first band set.
inline HIPFeature testQuery() {
    HIPFeature f{};
    f.bands[0] = ~uint64_t(0);
    return f;
}

// A descriptor whose error against testQuery() is `bits`.
inline HIPFeature descriptorWithError(unsigned bits) {
    HIPFeature f{};
    for (unsigned b = 0; b < bits; ++b)
        f.bands[0] |= uint64_t(1) << b;
    return f;
}

// A trackable model of no kind the trackers know.
class OtherTrackableModel : public TrackableModel {
public:
    std::shared_ptr<ModelMetaData> getMetaData() const override { return nullptr; }
    const ModelGeometry& getModelGeometry() const override { return m_geometry; }

private:
    ModelGeometry m_geometry;
};

} // namespace orvanta::vision::tracking::trackingtest
