#pragma once

// Feature counts of a point-feature model's viewpoint bins.

#include <concepts>
#include <cstdint>
#include <vector>

namespace orvanta::vision::tracking {

// One side of a viewpoint bin: numFeatures consecutive feature points from
// firstFeatureIndex; of these the last numBackground2Features have background
// type 2, the numBackground1Features just before them type 1, the rest type 0.
struct SignedBinSide {
    uint32_t firstFeatureIndex = 0;
    uint32_t numFeatures = 0;
    uint32_t numBackground1Features = 0;
    uint32_t numBackground2Features = 0;
};

// A viewpoint bin: the positive side (dark corners), then the negative side
// (bright corners).
struct SignedBin {
    SignedBinSide positive;
    SignedBinSide negative;
};

// The features of both sides of bin binIndex without those of background type
// 1, or, when excludeBackground2 is set, without those of type 2. The counts
// are trusted: they are validated when the model is loaded. An index outside
// the bins is a programming error and aborts.
unsigned getNumFeaturesInBin(const std::vector<SignedBin>& bins, unsigned binIndex, bool excludeBackground2);

// The same on the model data that holds the bin table.
template <typename ModelData>
requires requires(const ModelData& data) {
    { data.bins } -> std::convertible_to<const std::vector<SignedBin>&>;
}
unsigned getNumFeaturesInBin(const ModelData& data, unsigned binIndex, bool excludeBackground2) {
    return getNumFeaturesInBin(data.bins, binIndex, excludeBackground2);
}

} // namespace orvanta::vision::tracking
