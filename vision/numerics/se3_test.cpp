/*
 * Checks rigid poses and the projection Jacobian, first separately and then together in one
 * Gauss-Newton step. The pose tests compare exp with ln, composition with successive application,
 * and float with double. The Jacobian is compared with difference quotients of poses moved on the
 * left, the same side on which the final test applies its update; mixing sides would make the
 * derivatives describe another motion.
 */
#include "vision/numerics/se3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vision/numerics/cholesky.h"
#include "vision/numerics/projectionjacobian.h"
#include "vision/numerics/testsupport.h"

namespace orvanta::numerics {
namespace {

using Vec3d = Vector<3, double>;
using Vec6d = Vector<6, double>;
using Vec2d = Vector<2, double>;
using Mat44d = Matrix<4, 4, double>;
using Mat44 = Matrix<4, 4>;
using Mat66 = Matrix<6, 6>;

using testsupport::maxAbsDifference;

// The depth of 2.5 keeps the small model points used below well in front of the camera, so the
// divisions by z are harmless.
template <typename T> SE3<T> samplePose() {
    return SE3<T>(SO3<T>::exp(Vector<3, T>(T(0.3), T(-0.5), T(0.2))), Vector<3, T>(T(0.1), T(-0.2), T(2.5)));
}

TEST(SE3, ExpOfAPureTranslation) {
    const Vector<6> motion(0.5f, -1.0f, 2.0f, 0.0f, 0.0f, 0.0f);
    const SE3<float> pose = SE3<float>::exp(motion);
    // Exact, because with w = 0 the coefficient terms vanish and the matrix is the identity.
    EXPECT_EQ(pose.m_rotation, SO3<float>());
    EXPECT_EQ(pose.m_translation, Vector<3>(0.5f, -1.0f, 2.0f));
}

TEST(SE3, ExpBelowTheFirstThresholdDropsTheSecondOrderTerm) {
    const Vector<3> v(0.5f, -1.0f, 2.0f);
    // theta^2 is 4e-10 + 9e-10 + 1e-10 = 1.4e-9, under the 1e-8 limit of the first branch.
    const Vector<3> w(2e-5f, -3e-5f, 1e-5f);
    const SE3<float> pose = SE3<float>::exp(Vector<6>(v[0], v[1], v[2], w[0], w[1], w[2]));
    EXPECT_EQ(pose.m_translation, v + 0.5f * (w ^ v));
}

TEST(SE3, LnInvertsExpAcrossItsBranches) {
    const Vector<3> v(0.3f, -0.2f, 0.9f);
    const Vec3d axis = normalize(Vec3d(0.2, 1.0, -0.4));
    // |w| below 1e-5, below 0.001, within each exp series, and large angles.
    for (double angle : {0.0, 3e-6, 5e-5, 5e-4, 0.01, 0.5, 2.0, 3.0}) {
        SCOPED_TRACE(angle);
        const Vector<3> w(Vec3d(angle * axis));
        const Vector<6> motion(v[0], v[1], v[2], w[0], w[1], w[2]);
        // exp runs in float and ln in double, so the error measured comes mainly from exp and from
        // rounding the motion.
        const Vec6d back = SE3<double>::ln(SE3<double>(SE3<float>::exp(motion)));
        EXPECT_LT(maxAbsDifference(Vector<6>(back), motion), 5e-6f);
    }
}

TEST(SE3, CompositionInverseAndApplicationAgree) {
    const SE3<float> a = samplePose<float>();
    const SE3<float> b = SE3<float>::exp(Vector<6>(-0.4f, 0.2f, 0.1f, 1.2f, 0.3f, -0.7f));
    EXPECT_LT(maxAbsDifference(a * a.inverse(), SE3<float>()), 1e-6f);
    EXPECT_LT(maxAbsDifference(a.inverse() * a, SE3<float>()), 1e-6f);

    const Vector<3> p(0.7f, -1.1f, 0.4f);
    // In a * b, b acts on the point first.
    EXPECT_LT(maxAbsDifference((a * b).transform(p), a.transform(b.transform(p))), 1e-6f);
    EXPECT_LT(maxAbsDifference(a.inverse().transform(a.transform(p)), p), 1e-6f);

    const Vector<4> h = a.transformHomogeneous(Vector<4>(p[0], p[1], p[2], 1.0f));
    EXPECT_LT(maxAbsDifference(Vector<3>(h[0], h[1], h[2]), a.transform(p)), 1e-6f);
    EXPECT_EQ(h[3], 1.0f);
    // A direction (w = 0) is only rotated.
    const Vector<4> d = a.transformHomogeneous(Vector<4>(p[0], p[1], p[2], 0.0f));
    EXPECT_LT(maxAbsDifference(Vector<3>(d[0], d[1], d[2]), a.m_rotation * p), 1e-7f);

    // Built in double and not converted from a: the inverse uses the transpose, and a rotation
    // orthonormal only to float precision would miss 1e-15. The composition check needs no
    // orthonormality, so bd may come from float.
    const SE3<double> ad = samplePose<double>();
    const SE3<double> bd(b);
    EXPECT_LT(maxAbsDifference(ad * ad.inverse(), SE3<double>()), 1e-15);
    const Vec3d pd(p);
    EXPECT_LT(maxAbsDifference((ad * bd).transform(pd), ad.transform(bd.transform(pd))), 1e-15);
}

TEST(SE3, ToMatrix4) {
    const SE3<float> a = samplePose<float>();
    const Mat44 m = a.toMatrix4();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(m[r][c], a.m_rotation[r][c]);
        EXPECT_EQ(m[r][3], a.m_translation[r]);
    }
    EXPECT_EQ(m[3], Vector<4>(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(SE3<double>(a).toMatrix4d(), Mat44d(m));
}

TEST(SE3, FloatToDoubleAndBackIsExact) {
    const SE3<float> a = SE3<float>::exp(Vector<6>(0.123f, -4.56f, 7.89f, 0.31f, -0.27f, 0.05f));
    // A double represents each float exactly, so the round trip must not change a bit of the
    // value.
    EXPECT_EQ(SE3<float>(SE3<double>(a)), a);
}

// The projected point of a pose moved on the left by exp(motion).
Vec2d project(const SE3<double>& pose, const Vec3d& x) {
    const Vec3d c = pose.transform(x);
    return Vec2d(c[0] / c[2], c[1] / c[2]);
}

TEST(ProjectionJacobian, MatchesNumericalDerivatives) {
    const SE3<float> pose = samplePose<float>();
    const Vector<3> model(0.3f, -0.4f, 0.2f);
    const Vector<3> c = pose.transform(model);

    // Room for two points, with point 1 in use, so the results belong in rows 2 and 3 and a wrong
    // row offset would be noticed.
    Matrix<Dynamic, 6> jacobian(4, 6);
    ProjectionJacobian pj(jacobian, 1, c[0], c[1], c[2], 1.0f, 1.0f / (c[2] * c[2]));
    pj.computeColumns();
    pj.computeLastColumn();

    const double h = 1e-6;
    for (int k = 0; k < 6; ++k) {
        // Declared inside the loop so that it starts from zero and only component k is moved.
        Vec6d step;
        step[k] = h;
        // Composed in double: near 2.5, neighbouring floats are about 2.4e-7 apart, a quarter of
        // the step.
        const SE3<double> plus = SE3<double>(SE3<float>::exp(Vector<6>(step))) * SE3<double>(pose);
        step[k] = -h;
        const SE3<double> minus = SE3<double>(SE3<float>::exp(Vector<6>(step))) * SE3<double>(pose);
        // exp of a float step is only float-accurate: compare loosely.
        const Vec2d numeric = (1.0 / (2 * h)) * (project(plus, Vec3d(model)) - project(minus, Vec3d(model)));
        EXPECT_NEAR(jacobian[2][k], numeric[0], 2e-2) << k;
        EXPECT_NEAR(jacobian[3][k], numeric[1], 2e-2) << k;
    }
}

TEST(ProjectionJacobian, DirectionsHaveNoTranslationColumns) {
    Matrix<Dynamic, 6> jacobian(2, 6);
    // With w = 0 the point is a direction; translation columns carry the factor w and vanish,
    // while rotation columns do not use it.
    ProjectionJacobian pj(jacobian, 0, 0.3f, -0.2f, 1.5f, 0.0f, 1.0f);
    pj.computeColumns();
    pj.computeLastColumn();
    for (int row = 0; row < 2; ++row)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(jacobian[row][k], 0.0f);
    // Column 5 is (-y z, x z) at scale 1: with y = -0.2 and z = 1.5 the first entry is +0.3.
    EXPECT_EQ(jacobian[0][5], 0.2f * 1.5f);
    EXPECT_EQ(jacobian[1][5], 0.3f * 1.5f);
}

// One Gauss-Newton step on 24 synthetic correspondences recovers a small
// perturbation of the true pose: J from the projection Jacobian, J^T J through
// the kernel table, the 6x6 LDL^T solve, and exp applied on the left.
TEST(GaussNewton, OneStepRecoversASmallPerturbation) {
    const SE3<float> truth = samplePose<float>();
    const Vector<6> perturbation(0.004f, -0.003f, 0.006f, 0.003f, -0.002f, 0.004f);
    const SE3<float> start = SE3<float>::exp(perturbation) * truth;

    const int points = 24;
    Matrix<Dynamic, 6> jacobian(2 * points, 6);
    Vector<Dynamic> residuals(2 * points);
    for (int i = 0; i < points; ++i) {
        // A 6 by 4 grid with three depths, so the points are not coplanar; the last one, i = 23,
        // is (0.25, 0.16, 0.1).
        const Vector<3> model(0.1f * float(i % 6) - 0.25f, 0.12f * float(i / 6) - 0.2f, 0.05f * float(i % 3));
        const Vector<3> observed = truth.transform(model);
        const Vector<3> c = start.transform(model);
        ProjectionJacobian pj(jacobian, i, c[0], c[1], c[2], 1.0f, 1.0f / (c[2] * c[2]));
        pj.computeColumns();
        pj.computeLastColumn();
        // Observed minus predicted, so solving J^T J d = J^T r gives the step to add; the opposite
        // sign would move away from the truth.
        residuals[2 * i] = observed[0] / observed[2] - c[0] / c[2];
        residuals[2 * i + 1] = observed[1] / observed[2] - c[1] / c[2];
    }

    const Mat66 jtj = multiplyTransposed(jacobian, jacobian);
    const Vector<6> jtr = multiplyTransposed(jacobian, residuals);
    const Cholesky<6> normalEquations(jtj);
    // ASSERT ends the test here, before solve would use a failed factorization.
    ASSERT_TRUE(normalEquations.isValid());
    const Vector<6> update = normalEquations.solve(jtr);
    const SE3<float> refined = SE3<float>::exp(update) * start;

    // start is exp(perturbation) * truth, so undoing it on the left takes exp(-perturbation). One
    // linearized step leaves a small remainder, hence the tolerance.
    EXPECT_LT(maxAbsDifference(update, -1.0f * perturbation), 2e-4f);
    EXPECT_LT(maxAbsDifference(refined, truth), 3e-4f);
    // Shows that the step had work to do: the start is over ten times farther from the truth than
    // the refined pose may be.
    EXPECT_GT(maxAbsDifference(start, truth), 5e-3f);
}

} // namespace
} // namespace orvanta::numerics
