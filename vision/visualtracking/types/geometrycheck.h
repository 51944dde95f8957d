#pragma once

// Plausibility checks that the RANSAC applies to pose hypotheses. A check
// passes only when it returns true. Owners delete them through these bases.

#include <vector>

#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

// Judges a whole pose hypothesis.
template <typename P> class PoseCheck {
public:
    virtual ~PoseCheck() = default;
    virtual bool check(const P& pose) = 0;
};

// Judges a hypothesis against the matches of the sample it came from; they lie
// side by side in draw order, base first, as many as the pose type's sample.
template <typename P> class BasePointGeometryCheck {
public:
    virtual ~BasePointGeometryCheck() = default;
    virtual bool check(const P& pose, const PointFeatureMatch* sampleMatches) = 0;
};

// Judges each inlier of a hypothesis; setPose comes once per hypothesis first.
template <typename P> class InlierGeometryCheck {
public:
    virtual ~InlierGeometryCheck() = default;
    virtual void setPose(const P& pose) = 0;
    virtual bool check(const P& pose, const PointFeatureMatch& match) = 0;

    // Announces the observations that later calls of keepPassing will name,
    // unchanged, so that a check can keep what depends on them alone.
    virtual void prepare(ContiguousRange<const PointFeatureMatch> observations) { (void)observations; }
    // Appends to kept, in order, the indices whose observations pass check
    // (after setPose); a check may test several at a time.
    virtual void keepPassing(const P& pose, ContiguousRange<const PointFeatureMatch> observations,
                             const std::vector<unsigned long>& indices, std::vector<unsigned long>& kept) {
        for (unsigned long i : indices)
            if (check(pose, observations[i]))
                kept.push_back(i);
    }
};

} // namespace orvanta::vision::tracking
