#pragma once

// Matchers of one query descriptor against one side of a model bin: every
// candidate, or only listed candidates, whose error passes is reported.

#include <cstdint>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"
#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"
#include "vision/visualtracking/types/contiguousrange.h"

namespace orvanta::vision::tracking {

// The HIP descriptors of one bin side.
struct InterleavedHIPArray {
    const HIPFeature* data = nullptr;
    unsigned count = 0;
    unsigned size() const { return count; }
};

template <typename Feature, typename Array> class PointFeatureArrayMatcher {
public:
    virtual ~PointFeatureArrayMatcher() = default;
    virtual void match(const Feature& query, const Array& array, PointFeatureArrayMatchCallback& callback) = 0;
    // Only the listed candidates, in list order.
    virtual void matchIndices(const Feature& query, const Array& array, const std::vector<unsigned>& indices,
                              PointFeatureArrayMatchCallback& callback) = 0;
};

template <typename Feature> class InterleavedHIPMatcherBase;

// Reports candidates whose HIP error is at most maxError.
template <>
class InterleavedHIPMatcherBase<HIPFeature> : public PointFeatureArrayMatcher<HIPFeature, InterleavedHIPArray> {
public:
    explicit InterleavedHIPMatcherBase(int maxError) : m_maxError(maxError) {}
    void match(const HIPFeature& query, const InterleavedHIPArray& array,
               PointFeatureArrayMatchCallback& callback) override {
        matchHIPFeatureArray(m_scratch, query, array.data, array.count, unsigned(m_maxError), callback);
    }
    void matchIndices(const HIPFeature& query, const InterleavedHIPArray& array, const std::vector<unsigned>& indices,
                      PointFeatureArrayMatchCallback& callback) override {
        matchHIPFeatureIndices(query, array.data, indices, unsigned(m_maxError), callback);
    }
    int maxError() const { return m_maxError; }

private:
    int m_maxError;
    HIPMatchScratch m_scratch;
};

// The error of a histogram match whose similarity exceeds the threshold:
// 0 at similarity 65535, 29 just above the threshold.
inline unsigned histogramMatchError(int similarity, uint16_t threshold) {
    return unsigned(float(65535 - similarity) * 30.0f / float(65535 - threshold));
}

using HistogramDescriptorArray = ContiguousRange<const HistogramFeature>;

// Reports candidates whose similarity (the 16-bit dot product of the two
// histograms) is strictly above the threshold.
class HistogramFeatureArrayMatcher : public PointFeatureArrayMatcher<HistogramFeature, HistogramDescriptorArray> {
public:
    explicit HistogramFeatureArrayMatcher(uint16_t threshold) : m_threshold(threshold) {}
    void match(const HistogramFeature& query, const HistogramDescriptorArray& array,
               PointFeatureArrayMatchCallback& callback) override {
        m_similarities.resize(array.size());
        for (size_t i = 0; i < array.size(); ++i)
            m_similarities[i] = uint16_t(histogramDotProduct(query.data, array[i].data));
        for (size_t i = 0; i < array.size(); ++i)
            if (m_similarities[i] > m_threshold)
                callback.match(unsigned(i), histogramMatchError(m_similarities[i], m_threshold));
    }
    void matchIndices(const HistogramFeature& query, const HistogramDescriptorArray& array,
                      const std::vector<unsigned>& indices, PointFeatureArrayMatchCallback& callback) override {
        for (const unsigned i : indices) {
            const int similarity = histogramDotProduct(query.data, array[i].data);
            if (similarity > m_threshold)
                callback.match(i, histogramMatchError(similarity, m_threshold));
        }
    }
    uint16_t threshold() const { return m_threshold; }

private:
    uint16_t m_threshold;
    std::vector<uint16_t> m_similarities;
};

} // namespace orvanta::vision::tracking
