#pragma once

// Matchers of one query descriptor against one side of a model bin: every
// candidate, or only listed candidates, whose error passes is reported.

#include <vector>

#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"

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

} // namespace orvanta::vision::tracking
