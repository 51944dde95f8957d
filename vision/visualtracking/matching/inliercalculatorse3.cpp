/*
 * Finds which point matches a rigid pose explains, for many poses against one match set. matches()
 * groups the set by pyramid level into one run of floats per coordinate, and findInliers() hands
 * each level's slice to the projection kernel with that level's own bound. The kernel reports
 * slots in the grouped arrays, so findInliers() turns them back into match indices, ascending
 * whatever order the levels came in. The poses are tested on the set given to the last matches()
 * call.
 */
#include "vision/visualtracking/matching/inliercalculatorse3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vision/visualtracking/features/featurepointkernels.h"

namespace orvanta::vision::tracking {

AlignedFloatArray::~AlignedFloatArray() { std::free(m_data); }

void AlignedFloatArray::resize(size_t size) {
    if (size <= m_size)
        return;
    void* block = nullptr;
    // A failure throws before any member changes, so the old block and its size stay valid.
    if (posix_memalign(&block, 16, size * sizeof(float)) != 0)
        throw std::bad_alloc();
    float* data = static_cast<float*>(block);
    if (m_size)
        std::memcpy(data, m_data, m_size * sizeof(float));
    std::memset(data + m_size, 0, (size - m_size) * sizeof(float));
    std::free(m_data);
    m_data = data;
    m_size = size;
}

// The bound is in squared normalized image units, so it compares with squared errors of X/Z and
// Y/Z. With fx = fy = 500 it is 90 / 250000 = 0.00036.
float InlierCalculatorSE3_simd<PointFeatureMatch>::threshold(const Camera& camera) const {
    return float(90.0 / (camera.fx * camera.fy));
}

void InlierCalculatorSE3_simd<PointFeatureMatch>::matches(ContiguousRange<const PointFeatureMatch> matches) {
    const size_t n = matches.size();
    m_numMatches = uint32_t(n);
    if (n == 0) {
        m_numLevels = 0;
        m_matchesPerLevel.clear();
        return;
    }
    // Sized from the largest level present, not from the last match.
    uint32_t maxLevel = 0;
    for (const PointFeatureMatch& m : matches)
        maxLevel = std::max(maxLevel, m.pyramidLevel);
    m_numLevels = maxLevel + 1;
    m_matchesPerLevel.assign(m_numLevels, 0);
    if (m_inlierMask.size() < n) {
        // Growing moves the runs apart: every slot in use is written below.
        m_inlierMask.resize(n);
        m_coordinates.resize(5 * n);
        m_selected.resize(n);
    }
    if (m_slotOfMatch.size() < n)
        m_slotOfMatch.resize(n);

    for (const PointFeatureMatch& m : matches)
        ++m_matchesPerLevel[m.pyramidLevel];
    // First free slot of each level, a running sum of the counts: counts {2, 0, 2} give {0, 2, 2}.
    // Taking slots in match order keeps matches of one level in their original order.
    std::vector<uint32_t> next(m_numLevels);
    for (uint32_t level = 1; level < m_numLevels; ++level)
        next[level] = next[level - 1] + m_matchesPerLevel[level - 1];

    // The runs are spaced by capacity, not by n, and findInliers() must use the same spacing. With
    // capacity 3 and two matches, Y starts at element 3 and slot 2 is left unused.
    const size_t run = m_inlierMask.size();
    float* coordinates = m_coordinates.data();
    m_slotsInMatchOrder = true;
    for (size_t i = 0; i < n; ++i) {
        const PointFeatureMatch& m = matches[i];
        const uint32_t slot = next[m.pyramidLevel]++;
        m_slotOfMatch[i] = slot;
        m_slotsInMatchOrder = m_slotsInMatchOrder && slot == i;
        coordinates[slot] = m.modelPoint[0];
        coordinates[run + slot] = m.modelPoint[1];
        coordinates[2 * run + slot] = m.modelPoint[2];
        coordinates[3 * run + slot] = m.imagePoint[0];
        coordinates[4 * run + slot] = m.imagePoint[1];
    }
}

void InlierCalculatorSE3_simd<PointFeatureMatch>::findInliers(const numerics::SE3<float>& pose, float threshold,
                                                              std::vector<unsigned long>& inliers) {
    // The kernel takes the 4x4 matrix column by column.
    const numerics::Matrix<4, 4, float> rows = pose.toMatrix4();
    float columns[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            columns[4 * c + r] = rows[r][c];

    const size_t run = m_inlierMask.size();
    const float* coordinates = m_coordinates.data();
    uint32_t offset = 0;
    uint32_t selected = 0;
    for (uint32_t level = 0; level < m_numLevels; ++level) {
        // The factor is 4^level, so level 2 gets 16 times the bound. It is infinite in float from
        // level 64 on, and the cap keeps the exponent small.
        const float levelThreshold = threshold * std::ldexp(1.0f, int(std::min(2 * level, 256u)));
        const uint32_t count = m_matchesPerLevel[level];
        // Passing offset makes the kernel's indices count from the start of the grouped arrays
        // instead of from this level.
        if (count > 0)
            selected += selectProjectionInliersInFront(columns, coordinates + offset, coordinates + run + offset,
                                                       coordinates + 2 * run + offset, coordinates + 3 * run + offset,
                                                       coordinates + 4 * run + offset, count, levelThreshold, offset,
                                                       m_selected.data() + selected);
        offset += count;
    }
    // Slots in match order list the inliers ascending already; otherwise the
    // slots' marks are read back in match order.
    if (m_slotsInMatchOrder) {
        inliers.assign(m_selected.begin(), m_selected.begin() + selected);
        return;
    }
    // Marks of an earlier pose are cleared first. The selected slots must all be moved into the
    // mask before the loop below reuses m_selected for match indices.
    std::fill(m_inlierMask.begin(), m_inlierMask.begin() + m_numMatches, uint8_t(0));
    for (uint32_t k = 0; k < selected; ++k)
        m_inlierMask[m_selected[k]] = 1;
    uint32_t written = 0;
    // Each index is written, but the position advances only past a marked one, so no branch is
    // needed. Levels {1, 0, 1} take slots {1, 0, 2}; if slots 0 and 2 pass, the result is {1, 2}.
    for (uint32_t i = 0; i < m_numMatches; ++i) {
        m_selected[written] = i;
        written += m_inlierMask[m_slotOfMatch[i]];
    }
    inliers.assign(m_selected.begin(), m_selected.begin() + written);
}

} // namespace orvanta::vision::tracking
