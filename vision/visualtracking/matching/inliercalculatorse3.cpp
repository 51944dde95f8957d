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
        m_inlierMask.resize(n);
        m_modelPoints.resize(4 * n);
        m_imagePoints.resize(2 * n);
    }
    if (m_slotOfMatch.size() < n)
        m_slotOfMatch.resize(n);

    for (const PointFeatureMatch& m : matches)
        ++m_matchesPerLevel[m.pyramidLevel];
    std::vector<uint32_t> next(m_numLevels);
    for (uint32_t level = 1; level < m_numLevels; ++level)
        next[level] = next[level - 1] + m_matchesPerLevel[level - 1];

    float* model = m_modelPoints.data();
    float* image = m_imagePoints.data();
    for (size_t i = 0; i < n; ++i) {
        const PointFeatureMatch& m = matches[i];
        const uint32_t slot = next[m.pyramidLevel]++;
        m_slotOfMatch[i] = slot;
        model[4 * slot] = m.modelPoint[0];
        model[4 * slot + 1] = m.modelPoint[1];
        model[4 * slot + 2] = m.modelPoint[2];
        model[4 * slot + 3] = 1.0f;
        image[2 * slot] = m.imagePoint[0];
        image[2 * slot + 1] = m.imagePoint[1];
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

    uint32_t offset = 0;
    for (uint32_t level = 0; level < m_numLevels; ++level) {
        const float levelThreshold = threshold * std::ldexp(1.0f, int(std::min(2 * level, 256u)));
        const uint32_t count = m_matchesPerLevel[level];
        if (count > 0)
            markProjectionInliersInFront(columns, m_modelPoints.data() + 4 * size_t(offset),
                                         m_imagePoints.data() + 2 * size_t(offset), m_inlierMask.data() + offset, count,
                                         levelThreshold);
        offset += count;
    }
    inliers.clear();
    for (uint32_t i = 0; i < m_numMatches; ++i)
        if (m_inlierMask[m_slotOfMatch[i]] != 0)
            inliers.push_back(i);
}

} // namespace orvanta::vision::tracking
