#pragma once

// The inlier calculator of rigid poses, the inner loop of the rigid-pose
// RANSAC. It copies a match set once into 16-byte aligned arrays grouped by
// pyramid level, one array per coordinate, and tests each level's matches in
// one kernel call that also lists the inliers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/types/inliercalculator.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

// A float array whose storage is 16-byte aligned; it only grows, and new
// elements are zero. Allocation failure throws std::bad_alloc.
class AlignedFloatArray {
public:
    AlignedFloatArray() = default;
    AlignedFloatArray(const AlignedFloatArray&) = delete;
    AlignedFloatArray& operator=(const AlignedFloatArray&) = delete;
    ~AlignedFloatArray();

    void resize(size_t size);
    size_t size() const { return m_size; }
    float* data() { return m_data; }
    const float* data() const { return m_data; }

private:
    float* m_data = nullptr;
    size_t m_size = 0;
};

template <typename M> class InlierCalculatorSE3_simd;

template <>
class InlierCalculatorSE3_simd<PointFeatureMatch>
    : public InlierCalculatorInternal<numerics::SE3<float>, PointFeatureMatch> {
public:
    InlierCalculatorSE3_simd() = default;

    // 90 squared pixels at level 0: 90 / (fx fy).
    float threshold(const Camera& camera) const override;
    // The matches may come in any level order; each level's matches are kept
    // side by side.
    void matches(ContiguousRange<const PointFeatureMatch> matches) override;
    // A match is an inlier when its model point lies in front of the camera
    // and projects within threshold * 4^level of its image point.
    void findInliers(const numerics::SE3<float>& pose, float threshold, std::vector<unsigned long>& inliers) override;

    uint32_t numMatches() const { return m_numMatches; }
    uint32_t numLevels() const { return m_numLevels; }
    const std::vector<unsigned>& matchesPerLevel() const { return m_matchesPerLevel; }
    size_t capacity() const { return m_inlierMask.size(); }

private:
    uint32_t m_numMatches = 0;
    uint32_t m_numLevels = 0;
    std::vector<unsigned> m_matchesPerLevel;
    // X, Y and Z of the model points, then x and y of the image points, each
    // a run of capacity() slots.
    AlignedFloatArray m_coordinates;
    std::vector<uint8_t> m_inlierMask;   // per slot, when slots are not in match order
    std::vector<uint32_t> m_slotOfMatch; // the slot of match i in the level-grouped arrays
    std::vector<unsigned long> m_selected;
    bool m_slotsInMatchOrder = true; // the matches came level by level
};

} // namespace orvanta::vision::tracking
