#pragma once

// Comparison of one HIP descriptor against many stored ones, reporting every
// pair within an error threshold to a callback.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"

namespace orvanta::vision::tracking {

// Scratch of the kernels: grows to the largest call and is never shrunk.
struct HIPMatchScratch {
    std::vector<uint32_t> errors;
    std::vector<uint32_t> indices;
};

class PointFeatureArrayMatchCallback {
public:
    virtual ~PointFeatureArrayMatchCallback() = default;
    virtual void match(unsigned index, unsigned error) = 0;
};

// Turns each reported pair of one image feature and a run of model features
// into a match.
class DetectionMatchCallback : public PointFeatureArrayMatchCallback {
public:
    DetectionMatchCallback(std::vector<PointFeatureMatch>& matches, const float imagePosition[2],
                           float imageOrientation, const ModelFeaturePoint* modelPoints, unsigned bin, unsigned level)
        : m_matches(&matches), m_imagePosition{imagePosition[0], imagePosition[1]},
          m_imageOrientation(imageOrientation), m_modelPoints(modelPoints), m_bin(bin), m_level(level) {}

    void match(unsigned index, unsigned error) override;

private:
    std::vector<PointFeatureMatch>* m_matches;
    float m_imagePosition[2];
    float m_imageOrientation;
    const ModelFeaturePoint* m_modelPoints;
    [[maybe_unused]] unsigned m_bin; // not used by match
    unsigned m_level;
};

struct HIPPixelPosition {
    int32_t x;
    int32_t y;
};

void matchHIPFeatureArray(HIPMatchScratch& scratch, const HIPFeature& query, const HIPFeature* features, unsigned n,
                          unsigned threshold, PointFeatureArrayMatchCallback& callback);

// The same matches from descriptors stored band by band
// (selectHIPErrorsAtMostByBand).
void matchHIPFeatureArrayByBand(HIPMatchScratch& scratch, const HIPFeature& query, const uint64_t* words, size_t stride,
                                unsigned n, unsigned threshold, PointFeatureArrayMatchCallback& callback);

// Only candidates whose stored position lies within the radius of predicted
// are reported; the callback sees start + position in the run.
void matchHIPFeatureArrayInRadius(HIPMatchScratch& scratch, const HIPFeature& query, const HIPPixelPosition& predicted,
                                  unsigned radiusSquared, const HIPFeature* features, unsigned start, unsigned n,
                                  const int32_t* positions, unsigned threshold,
                                  PointFeatureArrayMatchCallback& callback);

// Visits the listed indices in order; indices the callback appends are
// visited too.
void matchHIPFeatureIndices(const HIPFeature& query, const HIPFeature* features, const std::vector<uint32_t>& indices,
                            unsigned threshold, PointFeatureArrayMatchCallback& callback);

// Reports, with error 0, every stored descriptor whose set bits all lie in
// the query.
void findCoveredHIPFeatures(const HIPFeature& query, const HIPFeature* features, unsigned n,
                            PointFeatureArrayMatchCallback& callback);

} // namespace orvanta::vision::tracking
