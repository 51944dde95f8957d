/*
 * Looks for a pose whose minimal sample contains one fixed observation. Each iteration draws the
 * other sample entries, lets the pose type's solver write its hypotheses, and puts each through
 * the optional checks and the inlier calculator. Samples come from primaryObservations, while
 * inlier indices refer to observations. A hypothesis is ranked by the number of distinct image
 * positions among its inliers, so several matches at one image point count once. The best count
 * only rises, and a rise replaces the flags and the pose together.
 */
#pragma once

// The body of basedNPointRansac, for the files that instantiate it. A pose type
// takes part through its RansacSampleTraits:
//
//   static constexpr unsigned kSampleSize;                 // N
//   static P startValue();                                 // each slot before a solver call
//   static int hypotheses(P (&slots)[MAX_HYPOTHESES],      // number written
//                         const numerics::Vector<3, float> (&model)[N],
//                         const numerics::Vector<2, float> (&image)[N]);
//   static bool sampleTest(const numerics::Vector<2, float> (&image)[N], float minArea);

#include <algorithm>
#include <utility>

#include "vision/visualtracking/common/ransac.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

template <typename P>
struct RansacSampleTraits;

namespace ransacdetail {

// Distinct positions among the collected image points.
inline unsigned countDistinct(std::vector<std::pair<float, float>>& points)
{
    // Sorting brings equal positions together, so comparing neighbours is enough: (1,2), (3,4),
    // (1,2) counts as 2. The caller's vector is left reordered, and equality is exact, without
    // tolerance.
    std::sort(points.begin(), points.end());
    unsigned count = 0;
    for (size_t i = 0; i < points.size(); ++i)
        if (i == 0 || !(points[i] == points[i - 1]))
            ++count;
    return count;
}

}  // namespace ransacdetail

// bestCount is the score to beat, which lets a caller chain calls over several base points. Unless
// a hypothesis scores strictly higher, bestPose and inlierFlags keep the values passed in. A null
// check pointer skips that check. baseIndex must be a valid index into primaryObservations.
template <typename P>
unsigned basedNPointRansac(unsigned baseIndex, const MatchRange& primaryObservations, const MatchRange& observations,
                           InlierCalculator<P, PointFeatureMatch>& calculator, FastReseedableRansacRNG& random,
                           float threshold, unsigned iterations, unsigned bestCount, P& bestPose,
                           std::vector<bool>& inlierFlags, std::vector<unsigned long>& inlierIndices,
                           PoseCheck<P>* poseCheck, PoseCheck<P>* consistencyCheck, InlierGeometryCheck<P>* inlierCheck,
                           BasePointGeometryCheck<P>* basePointCheck, float minSampleArea)
{
    using Traits = RansacSampleTraits<P>;
    constexpr unsigned N = Traits::kSampleSize;
    const size_t n = primaryObservations.size();
    // This exit returns 0, not bestCount, and comes before any output is touched. Past it, n - k
    // in drawSample is at least 1, so the modulo never divides by zero.
    if (n < N)
        return 0;
    inlierIndices.clear();
    unsigned best = bestCount;

    unsigned sampleIndices[N];
    numerics::Vector<3, float> modelPoints[N];
    numerics::Vector<2, float> imagePoints[N];
    // Fills slot k of all three arrays together, so that sampleIndices names the matches whose
    // points the solver receives.
    auto enter = [&](unsigned k, unsigned index) {
        const PointFeatureMatch& m = primaryObservations[index];
        sampleIndices[k] = index;
        modelPoints[k] = numerics::Vector<3, float>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]);
        imagePoints[k] = numerics::Vector<2, float>(m.imagePoint[0], m.imagePoint[1]);
    };
    enter(0, baseIndex);

    // Entries 1 to N - 1, uniform over the indices not yet in the sample.
    auto drawSample = [&]() {
        unsigned ascending[N];
        ascending[0] = baseIndex;
        for (unsigned k = 1; k < N; ++k) {
            unsigned sampleIndex = unsigned(random() % uint32_t(n - k));
            // Turns a rank among the free indices into an index by stepping over the taken ones.
            // With n = 6 and 2 and 3 taken, a raw 2 becomes 3, then 4. The taken indices must be
            // visited in ascending order: with 3 before 2, a raw 2 would end on 3, a duplicate.
            for (unsigned e = 0; e < k; ++e)
                if (sampleIndex >= ascending[e])
                    ++sampleIndex;
            VISION_ASSERT(sampleIndex < primaryObservations.size());
            enter(k, sampleIndex);
            // Inserts the new index at its sorted place, which the next pass relies on.
            unsigned* position = std::upper_bound(ascending, ascending + k, sampleIndex);
            std::copy_backward(position, ascending + k, ascending + k + 1);
            *position = sampleIndex;
        }
    };

    std::vector<std::pair<float, float>> points;
    P hypotheses[MAX_HYPOTHESES];
    PointFeatureMatch sampleMatches[N];
    bool stop = false;
    for (unsigned iteration = 0; iteration < iterations && !stop; ++iteration) {
        bool accepted = false;
        for (int draw = 0; draw < 10; ++draw) {
            drawSample();
            // A minimum area of 0 accepts the first draw without a sample test.
            if (minSampleArea == 0 || Traits::sampleTest(imagePoints, minSampleArea)) {
                accepted = true;
                break;
            }
        }
        // Ten rejected draws in a row end the whole search, not just this iteration; the best
        // result so far is still reported.
        if (!accepted) {
            stop = true;
            break;
        }

        for (P& h : hypotheses)
            h = Traits::startValue();
        const int numPoses = Traits::hypotheses(hypotheses, modelPoints, imagePoints);
        for (int k = 0; k < numPoses; ++k) {
            const P& h = hypotheses[k];
            if (poseCheck && !poseCheck->check(h))
                continue;
            if (basePointCheck) {
                for (unsigned s = 0; s < N; ++s)
                    sampleMatches[s] = primaryObservations[sampleIndices[s]];
                if (!basePointCheck->check(h, sampleMatches))
                    continue;
            }
            calculator.findInliers(h, threshold, inlierIndices);
            // The distinct count can't exceed the raw count, so a hypothesis that fails here could
            // not win and the remaining work is skipped.
            if (inlierIndices.size() <= best)
                continue;
            if (consistencyCheck && !consistencyCheck->check(h))
                continue;

            std::vector<bool> bits(observations.size(), false);
            points.clear();
            // The pose is set once per hypothesis, before the per-match checks that follow.
            if (inlierCheck)
                inlierCheck->setPose(h);
            for (unsigned long i : inlierIndices) {
                const PointFeatureMatch& m = observations[i];
                if (inlierCheck && !inlierCheck->check(h, m))
                    continue;
                points.emplace_back(m.imagePoint[0], m.imagePoint[1]);
                // Matches sharing an image position are all flagged, so more flags may be set than
                // the count returned.
                bits[i] = true;
            }
            const unsigned count = ransacdetail::countDistinct(points);
            // Compared again because filtering and duplicates lower the count: with best = 12, 15
            // inliers of which 4 share one position give 12 and lose.
            if (count > best) {
                inlierFlags = std::move(bits);
                bestPose = h;
                best = count;
            }
        }
    }

    // Report the inliers of the best hypothesis, not of the last one evaluated.
    inlierIndices.clear();
    // If nothing beat bestCount, these are still the caller's flags, whose size may differ from
    // observations; the smaller size bounds the loop.
    const size_t flagged = std::min(inlierFlags.size(), observations.size());
    for (size_t i = 0; i < flagged; ++i)
        if (inlierFlags[i])
            inlierIndices.push_back(i);
    return best;
}

}  // namespace orvanta::vision::tracking
