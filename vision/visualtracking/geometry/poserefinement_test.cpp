/*
 * Checks pose refinement and the RANSAC over base matches on synthetic points seen at a known
 * pose. Scene projects random points without noise, so results can be measured against scene.pose;
 * the tests add a shifted start, noise or an outlier as they need. The RANSAC tests look at how
 * samples are spent rather than at the pose found: a recorder passed as the base-point check notes
 * the bases and rejects the hypotheses, and a second generator verifies the number of random
 * draws.
 */
#include "vision/visualtracking/geometry/poserefinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>

#include "vision/numerics/so3.h"
#include "vision/numerics/testsupport.h"
#include "vision/visualtracking/matching/inliercalculatorse3.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;
using numerics::testsupport::maxAbsDifference;

// The seed is fixed, so two scenes of the same size are identical and a failure repeats.
struct Scene {
    SE3<float> pose{SO3<float>::exp(Vector<3>(0.1f, 0.3f, -0.2f)), Vector<3>(-0.2f, 0.1f, 5.0f)};
    std::vector<WorldImageCorrespondence> correspondences;
    explicit Scene(int n) {
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            const Vector<3> X(unit(rng), unit(rng), 0.5f * unit(rng));
            // X is at most 1.5 long (the root of 1 + 1 + 0.25) and the pose shifts it by 5 along
            // z, so the depth q[2] stays near 3.5 or above and the divisions below are well
            // defined.
            const Vector<3> q = pose.transform(X);
            correspondences.push_back({X, Vector<2>(q[0] / q[2], q[1] / q[2])});
        }
    }
};

TEST(RefinePoseFromCorrespondences, ConvergesFromAPerturbedStart) {
    const Scene scene(24);
    const SE3<float> start =
        SE3<float>::exp(numerics::Vector<6>(0.05f, -0.04f, 0.2f, 0.03f, -0.02f, 0.04f)) * scene.pose;
    SE3<float> refined;
    Matrix<6, 6> covariance;
    refinePoseFromCorrespondences(start, scene.correspondences, refined, covariance, 20, false);
    // The points carry no noise, so the true pose fits them up to float rounding and the limit can
    // be tight.
    EXPECT_LT(maxAbsDifference(refined, scene.pose), 1e-4f);
    // The covariance is the inverse of a positive definite normal matrix.
    for (int k = 0; k < 6; ++k)
        EXPECT_GT(covariance[k][k], 0.0f);
}

TEST(RefinePoseFromCorrespondences, RobustWeightsIgnoreAFarOutlier) {
    Scene scene(30);
    scene.correspondences[4].imagePoint[0] += 0.2f; // about 100 times the noise below
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    for (auto& c : scene.correspondences) {
        c.imagePoint[0] += noise(rng);
        c.imagePoint[1] += noise(rng);
    }
    const SE3<float> start = SE3<float>::exp(numerics::Vector<6>(0.02f, 0.0f, 0.1f, 0.0f, 0.01f, 0.0f)) * scene.pose;
    SE3<float> plain, robust;
    Matrix<6, 6> covariance;
    // The two runs differ in the last argument alone, so a gap between their errors comes from the
    // weighting.
    refinePoseFromCorrespondences(start, scene.correspondences, plain, covariance, 20, false);
    refinePoseFromCorrespondences(start, scene.correspondences, robust, covariance, 20, true);
    // With noise on the points neither run can be expected to hit the true pose, hence a limit
    // relative to the plain error.
    EXPECT_LT(maxAbsDifference(robust, scene.pose), 0.5f * maxAbsDifference(plain, scene.pose));
}

TEST(RefinePoseFromCorrespondences, TooFewPointsKeepAUsablePose) {
    // Two points give four equations for six pose parameters, so the pose is not determined and
    // the test asks only for finite numbers.
    const Scene scene(2);
    SE3<float> refined;
    Matrix<6, 6> covariance;
    refinePoseFromCorrespondences(scene.pose, scene.correspondences, refined, covariance, 7, false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isfinite(refined.m_translation[i]));
        for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(std::isfinite(refined.m_rotation.m_matrix[i][j]));
    }
    // Without points the start pose has to come back unchanged, which is compared exactly.
    const std::vector<WorldImageCorrespondence> none;
    refinePoseFromCorrespondences(scene.pose, none, refined, covariance, 7, false);
    EXPECT_EQ(refined, scene.pose);
}

// Records the base of every sample and rejects the hypothesis.
struct BaseRecorder : BasePointGeometryCheck<SE3<float>> {
    // Borrowed, and read by check() without a null test, so it must be set before the run.
    const std::vector<PointFeatureMatch>* matches = nullptr;
    std::multiset<long> bases;
    // sample[0] is the base. Its index is recovered from the image position, which needs positions
    // that differ between matches.
    bool check(const SE3<float>&, const PointFeatureMatch* sample) override {
        for (size_t i = 0; i < matches->size(); ++i)
            if ((*matches)[i].imagePoint[0] == sample[0].imagePoint[0] &&
                (*matches)[i].imagePoint[1] == sample[0].imagePoint[1])
                bases.insert(long(i));
        // Refusing the hypothesis keeps the best count at the value passed in.
        return false;
    }
};

TEST(RansacOverBaseMatches, SpreadsTheBudgetOverTheBases) {
    // The expected use of a budget. 20 matches under a budget of 70 give 70 / 20 = 3 whole rounds;
    // 100 matches still get one full round; 200 matches are thinned to every second one, which
    // leaves 100 bases.
    struct Case {
        int matches;
        unsigned budget;
        unsigned bases;
        unsigned rounds;
        long step;
    } cases[] = {{100, 70, 100, 1, 1}, {200, 70, 100, 1, 2}, {20, 70, 20, 3, 1}};
    for (const Case& c : cases) {
        const Scene scene(c.matches);
        std::vector<PointFeatureMatch> matches;
        for (const auto& correspondence : scene.correspondences) {
            PointFeatureMatch m;
            m.imagePoint[0] = correspondence.imagePoint[0];
            m.imagePoint[1] = correspondence.imagePoint[1];
            m.modelPoint[0] = correspondence.worldPoint[0];
            m.modelPoint[1] = correspondence.worldPoint[1];
            m.modelPoint[2] = correspondence.worldPoint[2];
            matches.push_back(m);
        }
        InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
            std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
        // Both start from the same default state, so reference can be advanced by the expected
        // number of draws and then compared.
        FastReseedableRansacRNG random, reference;
        BaseRecorder recorder;
        recorder.matches = &matches;
        SE3<float> pose;
        std::vector<bool> flags;
        std::vector<unsigned long> inliers;
        EXPECT_EQ(ransacOverBaseMatches<SE3<float>>(matches, calculator, random, 0.0f, c.budget, 5, pose, flags,
                                                    inliers, nullptr, nullptr, nullptr, &recorder, 1e-4f),
                  5u);
        // Two draws per hypothesis sample: bases x rounds samples in all.
        for (unsigned k = 0; k < 2 * c.bases * c.rounds; ++k)
            reference();
        // Equal next values indicate equal numbers of draws: 2 * 100 * 1 = 200 in the first case,
        // 2 * 20 * 3 = 120 in the last.
        EXPECT_EQ(random(), reference()) << c.matches;
        // A base is recorded for each hypothesis and round, so repeats are dropped before
        // counting.
        std::set<long> distinct(recorder.bases.begin(), recorder.bases.end());
        EXPECT_EQ(distinct.size(), c.bases) << c.matches;
        for (long b : distinct)
            EXPECT_EQ(b % c.step, 0) << c.matches;
    }
}

TEST(RansacOverBaseMatches, NothingToDoKeepsTheBest) {
    const Scene scene(2);
    // Two matches cannot fill a three-point sample. The count passed in comes back, where
    // basedNPointRansac would return 0.
    std::vector<PointFeatureMatch> matches(2);
    InlierCalculator<SE3<float>, PointFeatureMatch> calculator(
        std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>());
    FastReseedableRansacRNG random;
    SE3<float> pose;
    std::vector<bool> flags;
    std::vector<unsigned long> inliers;
    EXPECT_EQ(ransacOverBaseMatches<SE3<float>>(matches, calculator, random, 0.0f, 10, 4, pose, flags, inliers, nullptr,
                                                nullptr, nullptr, nullptr, 1e-4f),
              4u);
    // Five matches would be enough for a sample, but here the budget is 0.
    std::vector<PointFeatureMatch> enough(5);
    EXPECT_EQ(ransacOverBaseMatches<SE3<float>>(enough, calculator, random, 0.0f, 0, 4, pose, flags, inliers, nullptr,
                                                nullptr, nullptr, nullptr, 1e-4f),
              4u);
}

} // namespace
} // namespace orvanta::vision::tracking
