/*
 * Checks the three-point pose solver, the polynomial solvers declared beside it and
 * solveLinearSystem. The pose tests mostly work forwards and back: a known pose projects three
 * model points, the solver gets the model and image points, and the known pose must be among its
 * results. Slots past the returned count are not read as poses, since the solver leaves them as
 * they were. The polynomial and linear tests use inputs whose solutions are known beforehand. The
 * random tests seed their generators with constants.
 */
#include "vision/visualtracking/geometry/p3p.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "vision/numerics/testsupport.h"
#include "vision/visualtracking/geometry/linearsystem.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;
using numerics::testsupport::maxAbsDifference;
using V3 = Vector<3, double>;
using V2d = Vector<2, double>;

// The matrix is given row by row, so the z axis maps to (sin, 0, cos) before t is added.
SE3<double> rotationAboutY(double angle, const V3& t) {
    const double c = std::cos(angle), s = std::sin(angle);
    return SE3<double>(SO3<double>(Matrix<3, 3, double>(c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c)), t);
}

// Pinhole projection with focal length 1. It divides by the transformed z, so a pose passed here
// must keep every model point off the plane z = 0.
void project(const SE3<double>& pose, const V3 model[3], V2d image[3]) {
    for (int i = 0; i < 3; ++i) {
        const V3 q = pose.transform(model[i]);
        image[i] = V2d(q[0] / q[2], q[1] / q[2]);
    }
}

TEST(SolveP3P, GeneralAndPlanarReferenceConfigurations) {
    const SE3<double> truth = rotationAboutY(0.3, V3(0.2, -0.1, 5.0));
    V3 model[3] = {V3(0.0, 0.0, 0.0), V3(1.0, 0.0, 0.0), V3(0.3, 0.8, 0.5)};
    V2d image[3];
    project(truth, model, image);
    SE3<double> poses[4];
    ASSERT_EQ(solveP3P(model, image, poses), 2);
    // The true pose is expected in slot 0 here and in slot 2 below, so the test also pins the
    // order in which poses are written.
    EXPECT_LT(maxAbsDifference(poses[0], truth), 1e-10);

    // With the last nonzero z gone the triangle is planar, and the same entry point takes its
    // other branch.
    model[2] = V3(0.3, 0.8, 0.0);
    project(truth, model, image);
    SE3<double> planar[4];
    ASSERT_EQ(solveP3P(model, image, planar), 4);
    EXPECT_LT(maxAbsDifference(planar[2], truth), 1e-9);
}

TEST(SolveP3P, SymmetricConfigurationWithADoubleRoot) {
    const V3 model[3] = {V3(0.0, 0.0, 0.0), V3(1.0, 0.0, 0.0), V3(0.0, 1.0, 0.0)};
    const V2d image[3] = {V2d(0.0, 0.0), V2d(0.2, 0.0), V2d(0.0, 0.2)};
    SE3<double> poses[4];
    ASSERT_EQ(solveP3PPlanar(model, image, poses), 2);
    // This pose fits the image as well as the unrotated one at depth 5: (1, 0, 0) goes to (12/13,
    // 0, 60/13), which projects to x = 12/60 = 0.2.
    const SE3<double> first(
        SO3<double>(Matrix<3, 3, double>(12.0 / 13, 0.0, 5.0 / 13, 0.0, 1.0, 0.0, -5.0 / 13, 0.0, 12.0 / 13)),
        V3(0.0, 0.0, 5.0));
    EXPECT_LT(maxAbsDifference(poses[0], first), 1e-9);
    // The looser bound belongs to the double root, where a tiny coefficient error moves the root
    // by about its square root.
    EXPECT_LT(maxAbsDifference(poses[1], SE3<double>(SO3<double>(), V3(0.0, 0.0, 5.0))), 1e-3);

    const V3 lifted[3] = {V3(0.0, 0.0, 0.0), V3(1.0, 0.0, 0.0), V3(0.0, 1.0, 1.0)};
    EXPECT_EQ(solveP3PGeneral(lifted, image, poses), 0);
}

TEST(SolveP3P, RandomWellConditionedTriplesContainTheTruePose) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int checked = 0;
    for (int trial = 0; trial < 500; ++trial) {
        const V3 w(0.6 * unit(rng), 0.6 * unit(rng), 0.6 * unit(rng));
        // The depth offset lies between 3 and 5 and no model point is farther than 1.5 from the
        // origin, so every projected depth is at least 1.5.
        const SE3<double> truth(SO3<double>::exp(w), V3(0.3 * unit(rng), 0.3 * unit(rng), 4.0 + unit(rng)));
        // Odd trials set every z to 0 and even ones do not, so both solver branches are exercised.
        V3 model[3];
        for (auto& m : model)
            m = V3(unit(rng), unit(rng), trial % 2 ? 0.0 : 0.5 * unit(rng));
        // Well conditioned: a triangle of reasonable area.
        const V3 n = (model[1] - model[0]) ^ (model[2] - model[0]);
        // The cross product's length is twice the triangle's area, so triangles with an area below
        // 0.15 are skipped.
        if (std::sqrt(n * n) < 0.3)
            continue;
        V2d image[3];
        project(truth, model, image);
        SE3<double> poses[4];
        const int count = solveP3P(model, image, poses);
        ASSERT_GE(count, 1);
        // The true pose may be in any filled slot, so the closest one is judged.
        double best = 1e9;
        for (int k = 0; k < count; ++k)
            best = std::min(best, maxAbsDifference(poses[k], truth));
        // Near a double root of the quartic the roots lose some precision.
        EXPECT_LT(best, 1e-4) << trial;
        ++checked;
    }
    // Guards against a test that passes because the area filter skipped nearly everything.
    EXPECT_GT(checked, 300);
}

TEST(SolveP3P, DegenerateInputGivesNoPose) {
    const SE3<double> truth = rotationAboutY(0.2, V3(0.0, 0.0, 5.0));
    SE3<double> poses[4];
    // A recognisable pose placed in every slot beforehand shows whether a rejected input still
    // wrote to the first one.
    const SE3<double> marker(SO3<double>(), V3(7.0, 7.0, 7.0));
    struct Case {
        const char* name;
        V3 model[3];
        bool sameImagePoints;
    } cases[] = {
        {"model points 1e-7 apart", {V3(0.0, 0.0, 0.0), V3(1e-7, 0.0, 0.0), V3(0.0, 1.0, 0.0)}, false},
        {"equal image points", {V3(0.0, 0.0, 0.0), V3(1.0, 0.0, 0.0), V3(0.0, 1.0, 0.0)}, true},
        {"collinear planar", {V3(0.0, 0.0, 0.0), V3(1.0, 0.0, 0.0), V3(2.0, 0.0, 0.0)}, false},
        {"collinear general", {V3(0.0, 0.0, 0.5), V3(1.0, 1.0, 1.0), V3(2.0, 2.0, 1.5)}, false},
    };
    for (const Case& c : cases) {
        V2d image[3];
        project(truth, c.model, image);
        // Copying the point makes two rays coincide while the model triangle stays sound; the
        // other cases have a faulty triangle instead.
        if (c.sameImagePoints)
            image[1] = image[0];
        for (auto& p : poses)
            p = marker;
        EXPECT_EQ(solveP3P(c.model, image, poses), 0) << c.name;
        EXPECT_EQ(poses[0], marker) << c.name;
    }
}

TEST(SolveQuartic, BiquadraticAndGeneralCases) {
    double roots[4];
    // x^4 - 5x^2 + 4 = (x^2 - 4)(x^2 - 1). The roots are compared unsorted, which fixes their
    // order as one plus-minus pair after the other.
    ASSERT_EQ(solveQuartic(0, -5, 0, 4, roots), 4);
    EXPECT_DOUBLE_EQ(roots[0], -2);
    EXPECT_DOUBLE_EQ(roots[1], 2);
    EXPECT_DOUBLE_EQ(roots[2], -1);
    EXPECT_DOUBLE_EQ(roots[3], 1);

    // (x - 1)(x - 2)(x - 3)(x + 4) = x^4 - 2x^3 - 13x^2 + 38x - 24.
    ASSERT_EQ(solveQuartic(-2, -13, 38, -24, roots), 4);
    std::sort(roots, roots + 4);
    const double expected[4] = {-4, 1, 2, 3};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(roots[i], expected[i], 1e-9);

    // x^4 + 1 has no real root.
    EXPECT_EQ(solveQuartic(0, 0, 0, 1, roots), 0);
}

TEST(SolveDepressedCubic, OneAndThreeRoots) {
    double roots[3];
    // t^3 - 7t + 6 = (t + 3)(t - 1)(t - 2), while t^3 - 8 below has 2 as its single real root.
    ASSERT_EQ(solveDepressedCubic(-7, 6, roots), 3);
    EXPECT_NEAR(roots[0], -3, 1e-12);
    EXPECT_NEAR(roots[1], 1, 1e-12);
    EXPECT_NEAR(roots[2], 2, 1e-12);
    ASSERT_EQ(solveDepressedCubic(0, -8, roots), 1);
    EXPECT_DOUBLE_EQ(roots[0], 2);
}

TEST(SolveLinearSystem, PivotsOnlyOnAStrictlyLargerMagnitude) {
    // Largest first-column magnitude in the second row: the rows swap.
    const Matrix<2, 2> A(1.0f, 2.0f, -3.0f, 1.0f);
    // Two columns on the right-hand side are solved in one call, and the product A X is checked
    // against both.
    const Matrix<2, 2> B(5.0f, 1.0f, -1.0f, 0.0f);
    const Matrix<2, 2> X = solveLinearSystem(A, B);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(A[r][0] * X[0][c] + A[r][1] * X[1][c], B[r][c], 1e-6f);

    // Equal magnitudes: no swap, so a zero pivot in the first row stays and
    // the result is not finite.
    const Matrix<2, 2> tie(0.0f, 1.0f, 0.0f, 1.0f);
    const Matrix<2, 1> rhs(1.0f, 1.0f);
    const Matrix<2, 1> bad = solveLinearSystem(tie, rhs);
    EXPECT_FALSE(std::isfinite(bad[0][0]) && std::isfinite(bad[1][0]));

    // An 8x8 system with a known solution.
    Matrix<8, 8> M;
    Matrix<8, 1> x, b;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int r = 0; r < 8; ++r) {
        x[r][0] = u(rng);
        for (int c = 0; c < 8; ++c)
            M[r][c] = u(rng) + (r == c ? 4.0f : 0.0f);
    }
    // Builds b from the chosen x, so the solver has to give x back.
    for (int r = 0; r < 8; ++r) {
        float s = 0;
        for (int c = 0; c < 8; ++c)
            s += M[r][c] * x[c][0];
        b[r][0] = s;
    }
    const Matrix<8, 1> solved = solveLinearSystem(M, b);
    for (int r = 0; r < 8; ++r)
        EXPECT_NEAR(solved[r][0], x[r][0], 1e-5f);
}

} // namespace
} // namespace orvanta::vision::tracking
