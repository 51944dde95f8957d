#pragma once

// The body of basedNPointRansac, for the files that instantiate it. A pose type
// takes part through its RansacSampleTraits, with N = kMinimalSampleSize<P>:
//
//   static P startValue();                                 // each slot before a solver call
//   static int hypotheses(P (&slots)[MAX_HYPOTHESES],      // number written
//                         const numerics::Vector<3, float> (&model)[N],
//                         const numerics::Vector<2, float> (&image)[N]);
//   static bool sampleTest(const numerics::Vector<2, float> (&image)[N], float minArea);

#include <algorithm>
#include <cstdint>
#include <utility>

#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

template <typename P> struct RansacSampleTraits;

namespace ransacdetail {

// Distinct image positions among subsets of one set of observations. The
// positions are ranked once per observation set (kept while the next call
// brings the same positions), so counting a subset is a pass over it. Two
// positions are the same when both coordinates compare equal; one with a
// NaN coordinate equals nothing.
class DistinctPositions {
public:
    // Ranks the observations' positions unless they are those ranked last.
    void prepare(const MatchRange& observations);
    // Distinct positions among the observations at the indices.
    unsigned count(const std::vector<unsigned long>& indices);

    // Ranks the observations and, until unpin, takes a prepare of the same
    // range as unchanged without comparing its positions: for a caller that
    // runs many searches over one set it does not modify meanwhile.
    void pin(const MatchRange& observations);
    void unpin() { m_pinned = MatchRange(); }

private:
    MatchRange m_pinned;
    std::vector<uint32_t> m_bits;  // the ranked positions' coordinate bits, x then y
    std::vector<uint32_t> m_ids;   // per observation: the id of its position
    std::vector<uint32_t> m_marks; // per id: the count that last saw it
    uint32_t m_mark = 0;
    std::vector<std::pair<uint64_t, uint32_t>> m_order;
};

// Scratch of one thread's RANSAC calls, kept so that hypotheses allocate
// nothing once the vectors have grown.
struct RansacScratch {
    DistinctPositions positions;
    std::vector<unsigned long> kept;
    std::vector<unsigned long> bestInliers;
};

RansacScratch& ransacScratch();

} // namespace ransacdetail

template <typename P>
unsigned basedNPointRansac(unsigned baseIndex, const MatchRange& primaryObservations, const MatchRange& observations,
                           InlierCalculator<P, PointFeatureMatch>& calculator, FastReseedableRansacRNG& random,
                           float threshold, unsigned iterations, unsigned bestCount, P& bestPose,
                           std::vector<bool>& inlierFlags, std::vector<unsigned long>& inlierIndices,
                           PoseCheck<P>* poseCheck, PoseCheck<P>* consistencyCheck, InlierGeometryCheck<P>* inlierCheck,
                           BasePointGeometryCheck<P>* basePointCheck, float minSampleArea) {
    using Traits = RansacSampleTraits<P>;
    constexpr unsigned N = kMinimalSampleSize<P>;
    const size_t n = primaryObservations.size();
    if (n < N)
        return 0;
    inlierIndices.clear();
    unsigned best = bestCount;

    unsigned sampleIndices[N];
    numerics::Vector<3, float> modelPoints[N];
    numerics::Vector<2, float> imagePoints[N];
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
            for (unsigned e = 0; e < k; ++e)
                if (sampleIndex >= ascending[e])
                    ++sampleIndex;
            VISION_ASSERT(sampleIndex < primaryObservations.size());
            enter(k, sampleIndex);
            unsigned* position = std::upper_bound(ascending, ascending + k, sampleIndex);
            std::copy_backward(position, ascending + k, ascending + k + 1);
            *position = sampleIndex;
        }
    };

    ransacdetail::RansacScratch& scratch = ransacdetail::ransacScratch();
    ransacdetail::DistinctPositions& positions = scratch.positions;
    std::vector<unsigned long>& kept = scratch.kept;
    std::vector<unsigned long>& bestInliers = scratch.bestInliers;
    bool improved = false;
    positions.prepare(observations);
    P hypotheses[MAX_HYPOTHESES];
    PointFeatureMatch sampleMatches[N];
    bool stop = false;
    for (unsigned iteration = 0; iteration < iterations && !stop; ++iteration) {
        bool accepted = false;
        for (int draw = 0; draw < 10; ++draw) {
            drawSample();
            if (minSampleArea == 0 || Traits::sampleTest(imagePoints, minSampleArea)) {
                accepted = true;
                break;
            }
        }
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
            if (inlierIndices.size() <= best)
                continue;
            // The count below is of distinct positions among a subset of these
            // inliers, so it cannot beat the best when theirs does not.
            if (positions.count(inlierIndices) <= best)
                continue;
            if (consistencyCheck && !consistencyCheck->check(h))
                continue;

            kept.clear();
            if (inlierCheck) {
                inlierCheck->setPose(h);
                inlierCheck->keepPassing(h, observations, inlierIndices, kept);
            } else {
                kept.assign(inlierIndices.begin(), inlierIndices.end());
            }
            // Distinct positions never outnumber the kept inliers.
            if (kept.size() <= best)
                continue;
            const unsigned count = positions.count(kept);
            if (count > best) {
                inlierFlags.assign(observations.size(), false);
                for (unsigned long i : kept)
                    inlierFlags[i] = true;
                bestPose = h;
                best = count;
                improved = true;
                // The kept inliers are in ascending order: they are the set
                // bits of the flags just written.
                bestInliers.swap(kept);
            }
        }
    }

    // Report the inliers of the best hypothesis, not of the last one
    // evaluated; a call that beat nothing has none to report.
    inlierIndices.clear();
    if (improved)
        inlierIndices.swap(bestInliers);
    return best;
}

} // namespace orvanta::vision::tracking
