// The base-point RANSAC of fundamental matrices: eight-point samples.

#include <cmath>

#include "vision/numerics/svd.h"
#include "vision/visualtracking/geometry/ransacimpl.h"
#include "vision/visualtracking/matching/eightpoint.h"

namespace orvanta::vision::tracking {

// The fundamental-matrix hypothesis of an eight-point sample: model points
// (x, y, 1) against image points (u, v, 1).
template <> struct RansacSampleTraits<FundamentalMatrix<float>> {
    static FundamentalMatrix<float> startValue() { return FundamentalMatrix<float>(); }
    static int hypotheses(FundamentalMatrix<float> (&slots)[MAX_HYPOTHESES],
                          const numerics::Vector<3, float> (&model)[8], const numerics::Vector<2, float> (&image)[8]) {
        EightPointCorrespondence sample[8];
        for (int i = 0; i < 8; ++i) {
            sample[i].p1 = numerics::Vector<3, float>(model[i][0], model[i][1], 1.0f);
            sample[i].p2 = numerics::Vector<3, float>(image[i][0], image[i][1], 1.0f);
        }
        try {
            slots[0] = eightPoint(sample, 8);
        } catch (const numerics::SvdConvergenceError&) {
            return 0;
        }
        // A degenerate sample (points at infinity, a view's points all at
        // their centroid) gives a non-finite matrix: no hypothesis.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                if (!std::isfinite(slots[0].m_matrix[r][c]))
                    return 0;
        return 1;
    }
    static bool sampleTest(const numerics::Vector<2, float> (&)[8], float) { return true; }
};

template unsigned basedNPointRansac<FundamentalMatrix<float>>(
    unsigned, const MatchRange&, const MatchRange&, InlierCalculator<FundamentalMatrix<float>, PointFeatureMatch>&,
    FastReseedableRansacRNG&, float, unsigned, unsigned, FundamentalMatrix<float>&, std::vector<bool>&,
    std::vector<unsigned long>&, PoseCheck<FundamentalMatrix<float>>*, PoseCheck<FundamentalMatrix<float>>*,
    InlierGeometryCheck<FundamentalMatrix<float>>*, BasePointGeometryCheck<FundamentalMatrix<float>>*, float);

} // namespace orvanta::vision::tracking
