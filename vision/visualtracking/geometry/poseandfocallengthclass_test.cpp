/*
 * Tests the joint pose and focal length fit, and the least-squares minimiser that drives it.
 * FocalData produces noise-free observations from a known pose and focal factor, so the
 * closed-form step and both fits can be compared with the truth. LinearObjective replaces the
 * camera model with a linear problem that counts its calls, which makes the minimiser's
 * bookkeeping and end states checkable. The remaining tests cover the sign change of the pose and
 * the packing of image points, including inputs that must abort.
 */
#include "vision/visualtracking/geometry/poseandfocallengthclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vision/numerics/so3.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Dynamic;
using numerics::LeastSquaresOptions;
using numerics::LeastSquaresStatistics;
using numerics::LeastSquaresTermination;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

// Points seen by a camera with the given focal factor.
struct FocalData {
    // Being a default member initialiser, the pose is ready before the constructor body projects
    // through it.
    SE3<float> pose{SO3<float>::exp(Vector<3>(0.2f, -0.1f, 0.15f)), Vector<3>(0.1f, 0.05f, 3.0f)};
    std::vector<Vector<3>> model;
    std::vector<float> observations;
    // Each object starts from the same seed, so changing the focal factor scales the observations
    // of the same points. The model points stay within about 1.45 of the origin and the pose adds
    // a depth of 3, so all depths are positive.
    FocalData(float focal, int n) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            model.emplace_back(unit(rng), unit(rng), 0.3f * unit(rng));
            const Vector<3> q = pose.transform(model.back());
            observations.push_back(focal * q[0] / q[2]);
            observations.push_back(focal * q[1] / q[2]);
        }
    }
};

TEST(PoseAndFocalLengthObjective, ClampsTheFocalLengthToItsRange) {
    struct Case {
        float focal, expected;
    } cases[] = {{3.0f, 2.0f}, {0.3f, 0.5f}, {1.2f, 1.2f}};
    // A true factor of 3 is cut to 2, 0.3 is raised to 0.5, and 1.2 lies inside the range and must
    // come through unchanged.
    for (const Case& c : cases) {
        FocalData data(c.focal, 8);
        std::vector<float> inverseDepths(8);
        PoseAndFocalLengthObjective objective(data.model.data(), data.observations.data(), inverseDepths.data(), 8,
                                              0.5f, 2.0f);
        // The focal length of 1 given here has no influence, since parametersFromPose keeps only
        // the rotation vector and the depth.
        const Vector<4> x = PoseAndFocalLengthObjective::parametersFromPose(PoseAndFocalLength<float>(data.pose, 1.0f));
        Vector<Dynamic> r(16);
        const PoseAndFocalLength<float> pose = objective.poseFromParameters(x, r);
        EXPECT_NEAR(pose.m_focalLength, c.expected, 1e-4f) << c.focal;
        // Only the unclamped case can reproduce the observations exactly; a clamped focal length
        // leaves residuals and shifts the lateral translation. Exact comparison works because both
        // fields come from the same literal.
        if (c.focal == c.expected) {
            // At the true rotation and depth the closed form gives the lateral
            // translation too, and every residual vanishes.
            EXPECT_NEAR(pose.m_pose.m_translation[0], 0.1f, 1e-4f);
            EXPECT_NEAR(pose.m_pose.m_translation[1], 0.05f, 1e-4f);
            // Replaces the scratch contents of r, left by poseFromParameters, with true residuals.
            objective(x, r);
            for (int i = 0; i < 16; ++i)
                EXPECT_NEAR(r[i], 0.0f, 1e-5f);
            // The inverse depths are written to the caller's buffer as a side effect of the
            // evaluation.
            EXPECT_NEAR(inverseDepths[0], 1.0f / data.pose.transform(data.model[0])[2], 1e-5f);
        }
    }

    // A NaN estimate becomes -minFocalLength, stored as its magnitude.
    FocalData data(1.0f, 4);
    // The observations are NaN while the parameters are ordinary, so the NaN first arises in the
    // sums behind the focal estimate.
    std::vector<float> nanObservations(8, std::numeric_limits<float>::quiet_NaN());
    float inverseDepths[4];
    PoseAndFocalLengthObjective objective(data.model.data(), nanObservations.data(), inverseDepths, 4, 0.5f, 2.0f);
    Vector<8> r;
    EXPECT_EQ(objective.poseFromParameters(Vector<4>(0.0f, 0.0f, 0.0f, 3.0f), r).m_focalLength, 0.5f);
}

// The function returns early only when the focal length compares as at least 0, so 0 itself leaves
// the pose alone, whatever the test name suggests.
TEST(NormaliseFocalLengthSign, OnlyANonPositiveFocalLengthChangesThePose) {
    const PoseAndFocalLength<float> positive(
        SE3<float>(SO3<float>::exp(Vector<3>(0.1f, 0.2f, 0.3f)), Vector<3>(1.0f, 2.0f, 3.0f)), 1.0f);
    PoseAndFocalLength<float> pose = positive;
    EXPECT_FALSE(normaliseFocalLengthSign(pose));
    EXPECT_EQ(pose, positive);

    // Every comparison with NaN is false, so NaN takes the same path as a negative value. The
    // checks go field by field because a negated NaN is still NaN and never compares equal.
    pose.m_focalLength = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(normaliseFocalLengthSign(pose));
    EXPECT_EQ(pose.m_pose.m_translation[0], -1.0f);
    EXPECT_EQ(pose.m_pose.m_translation[1], -2.0f);
    EXPECT_EQ(pose.m_pose.m_translation[2], 3.0f);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(pose.m_pose.m_rotation.m_matrix[0][c], -positive.m_pose.m_rotation.m_matrix[0][c]);
        // The third row and the depth must survive, as a half turn about the optical axis does not
        // move z.
        EXPECT_EQ(pose.m_pose.m_rotation.m_matrix[2][c], positive.m_pose.m_rotation.m_matrix[2][c]);
    }
}

TEST(FitPoseAndFocalLength, RecoversPoseAndFocalLengthFromAPerturbedStart) {
    FocalData data(1.4f, 12);
    Vector<Dynamic> combined(24);
    for (int i = 0; i < 24; ++i)
        combined[i] = data.observations[size_t(i)];
    // Rotation and depth are what the start really perturbs: each rotation component is off by
    // 0.05 and the depth is 2.6 instead of 3. The other start values are recomputed by the fit.
    PoseAndFocalLength<float> pose(
        SE3<float>(SO3<float>::exp(Vector<3>(0.25f, -0.05f, 0.1f)), Vector<3>(0.0f, 0.0f, 2.6f)), 1.0f);
    EXPECT_TRUE(fitPoseAndFocalLength(pose, data.model, combined));
    EXPECT_NEAR(pose.m_focalLength, 1.4f, 2e-2f);
    // Sums the squared reprojection error over all 24 coordinates, which ties the pose to the
    // fitted focal length; the check on the focal length alone would not notice a wrong pose.
    float error = 0;
    for (size_t i = 0; i < data.model.size(); ++i) {
        const Vector<3> q = pose.m_pose.transform(data.model[i]);
        const float dx = pose.m_focalLength * q[0] / q[2] - data.observations[2 * i];
        const float dy = pose.m_focalLength * q[1] / q[2] - data.observations[2 * i + 1];
        error += dx * dx + dy * dy;
    }
    EXPECT_LT(error, 1e-5f);
}

// Four points give eight residuals for the four searched parameters. The scratch array holds one
// inverse depth for each point.
TEST(RefinePoseAndFocalLength, FourPointFormConverges) {
    FocalData data(0.9f, 4);
    PoseAndFocalLength<float> pose(
        SE3<float>(SO3<float>::exp(Vector<3>(0.22f, -0.12f, 0.13f)), Vector<3>(0.0f, 0.0f, 3.2f)), 1.0f);
    float scratch[4];
    EXPECT_TRUE(refinePoseAndFocalLength(pose, data.model.data(), data.observations.data(), scratch));
    EXPECT_NEAR(pose.m_focalLength, 0.9f, 2e-2f);
}

// r_i = (a_i . x) - b_i: a linear least-squares problem in four parameters.
struct LinearObjective {
    std::vector<Vector<4>> rows;
    std::vector<float> targets;
    // Counts every evaluation, including those made for derivatives, so it can be compared with
    // the minimiser's own statistics.
    int calls = 0;
    template <typename Residuals> void operator()(const Vector<4>& x, Residuals& r) {
        ++calls;
        for (size_t i = 0; i < rows.size(); ++i)
            r[int(i)] = rows[i] * x - targets[i];
    }
};

// Exact targets come from the same dot product that the objective evaluates, so the residuals
// vanish at the solution. Otherwise each target is off by up to 0.05.
LinearObjective linearProblem(const Vector<4>& solution, bool exact) {
    LinearObjective objective;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 8; ++i) {
        objective.rows.emplace_back(unit(rng), unit(rng), unit(rng), unit(rng));
        objective.targets.push_back(objective.rows.back() * solution + (exact ? 0.0f : 0.05f * unit(rng)));
    }
    return objective;
}

TEST(GetLeastSquaresMinimum, TerminationCodes) {
    const Vector<4> solution(0.5f, -1.0f, 2.0f, 0.25f);
    LeastSquaresOptions options;
    LeastSquaresStatistics statistics;

    LinearObjective objective = linearProblem(solution, true);
    Vector<4> x = solution;
    Vector<Dynamic> r(8);
    float cost = -1;
    // A limit of 0 must stop the minimiser before it calls the objective even once.
    options.maxResidualEvaluations = 0;
    EXPECT_FALSE(numerics::getLeastSquaresMinimum(x, r, cost, objective, 0.5f, options, statistics));
    EXPECT_EQ(statistics.termination, LeastSquaresTermination::EvaluationLimit);
    EXPECT_EQ(objective.calls, 0);

    // At the minimum of exactly fitting data: one evaluation and one Jacobian.
    options = LeastSquaresOptions();
    EXPECT_TRUE(numerics::getLeastSquaresMinimum(x, r, cost, objective, 0.5f, options, statistics));
    EXPECT_EQ(statistics.termination, LeastSquaresTermination::SmallGradient);
    EXPECT_EQ(statistics.residualEvaluations, 1u);
    EXPECT_EQ(statistics.jacobianEvaluations, 1u);
    // One evaluation at x and one for each of the four parameters make five. The objective's own
    // counter agrees because the run before this one added nothing to it.
    EXPECT_EQ(statistics.evaluations, 5u);
    EXPECT_EQ(objective.calls, 5);

    // From afar, the fixed and run-time forms reach the least-squares point.
    LinearObjective noisy = linearProblem(solution, false);
    Vector<4> fromAfar(0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_TRUE(numerics::getLeastSquaresMinimum(fromAfar, r, cost, noisy, 0.5f, options, statistics));
    Vector<4> fixedForm(0.0f, 0.0f, 0.0f, 0.0f);
    Vector<8> r8;
    float cost8 = 0;
    EXPECT_TRUE(numerics::getLeastSquaresMinimum(fixedForm, r8, cost8, noisy, 0.5f, options, statistics));
    for (int k = 0; k < 4; ++k) {
        // The noise moves the least-squares point away from solution, hence the wide bound here
        // and the much tighter one between the two forms.
        EXPECT_NEAR(fromAfar[k], solution[k], 0.1f);
        EXPECT_NEAR(fixedForm[k], fromAfar[k], 1e-3f);
    }
    EXPECT_NEAR(cost, cost8, 1e-6f);
    // The reported cost is the plain sum of squares, without a factor of one half, and r must hold
    // the residuals belonging to it.
    float direct = 0;
    for (int i = 0; i < 8; ++i)
        direct += r[i] * r[i];
    EXPECT_FLOAT_EQ(cost, direct);
}

TEST(GetLeastSquaresMinimumDeathTest, FewerResidualsThanParameters) {
    LinearObjective objective = linearProblem(Vector<4>(1.0f, 1.0f, 1.0f, 1.0f), true);
    Vector<4> x(0.0f, 0.0f, 0.0f, 0.0f);
    // Three residuals cannot determine four parameters, so the minimiser has to abort.
    Vector<Dynamic> r(3);
    float cost = 0;
    LeastSquaresOptions options;
    LeastSquaresStatistics statistics;
    EXPECT_DEATH(numerics::getLeastSquaresMinimum(x, r, cost, objective, 0.5f, options, statistics),
                 "currentPoint.size\\(\\) > 0");
}

TEST(CopyListOf2DVectorsIntoSingleCombinedVector, InterleavesAndChecksTheSize) {
    const std::vector<Vector<2>> points = {Vector<2>(1.0f, 2.0f), Vector<2>(3.0f, 4.0f)};
    Vector<Dynamic> combined(4);
    copyListOf2DVectorsIntoSingleCombinedVector(points, combined);
    EXPECT_EQ(combined[0], 1.0f);
    EXPECT_EQ(combined[1], 2.0f);
    EXPECT_EQ(combined[2], 3.0f);
    EXPECT_EQ(combined[3], 4.0f);
    // A destination of size 0 is valid even though points has two entries: the count is 0 and
    // nothing is copied.
    Vector<Dynamic> empty(0);
    copyListOf2DVectorsIntoSingleCombinedVector(points, empty);
    Vector<Dynamic> odd(3);
    // The pattern has no spaces around the multiplication sign, so it relies on the assertion
    // being written exactly that way in the source.
    EXPECT_DEATH(copyListOf2DVectorsIntoSingleCombinedVector(points, odd),
                 "2\\*numberOfPoints == combinedRaysVector.size\\(\\)");
}

} // namespace
} // namespace orvanta::vision::tracking
