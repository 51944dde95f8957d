#pragma once

// Small hand-made HIP and histogram models for the tracking matcher tests:
// one or more bins whose positive sides hold given feature points and
// descriptors.

#include <memory>
#include <stdexcept>
#include <vector>

#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"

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

struct HistSideFeature {
    float x = 0, y = 0, orientation = 0;
    HistogramFeature descriptor{};
};

// Any feature type may be given: the trackable model takes what it is told.
inline std::shared_ptr<const HistTrackableModel>
makeHistModel(const std::vector<std::vector<HistSideFeature>>& positiveSides, int featureType, uint32_t flags = 0) {
    HistTrainingData training;
    training.commonData.flags = flags;
    training.commonData.modelScale = 1.0;
    for (const auto& side : positiveSides) {
        HistTrainingBin& bin = training.bins.emplace_back();
        for (const HistSideFeature& f : side) {
            bin.positive.descriptors.push_back(f.descriptor);
            bin.positive.points.push_back({{f.x, f.y, 0.0f}, f.orientation});
        }
    }
    auto data = std::make_shared<HistModelData>();
    if (!fillFromTrainingData(*data, training))
        throw std::logic_error("unusable test model");
    return std::make_shared<const HistTrackableModel>(data, std::make_shared<ModelMetaData>(), featureType);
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

// The histogram query of the tests and a descriptor of a given similarity
// to it (d0 + 255 (d1 + d2)).
inline HistogramFeature histQuery() {
    HistogramFeature q{};
    q.data[0] = 1;
    q.data[1] = 255;
    q.data[2] = 255;
    return q;
}

inline HistogramFeature descriptorWithSimilarity(unsigned similarity) {
    HistogramFeature d{};
    const unsigned multiple = similarity / 255;
    d.data[0] = uint8_t(similarity % 255);
    d.data[1] = uint8_t(multiple < 255 ? multiple : 255);
    d.data[2] = uint8_t(multiple - d.data[1]);
    return d;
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
