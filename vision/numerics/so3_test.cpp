#include "vision/numerics/so3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vision/numerics/testsupport.h"

namespace orvanta::numerics {
namespace {

using Mat33d = Matrix<3, 3, double>;
using Vec3d = Vector<3, double>;
using Mat33 = Matrix<3, 3>;

using testsupport::maxAbsDifference;

// The rotation by `angle` about the unit axis, from the textbook formula in double.
Mat33d axisAngle(Vec3d axis, double angle) {
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    return Mat33d(t * x * x + c, t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
                  t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c);
}

template <typename T> class SO3Test : public testing::Test {};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(SO3Test, Precisions);

TYPED_TEST(SO3Test, ExpOfZeroIsTheIdentityExactly) {
    using T = TypeParam;
    EXPECT_EQ(SO3<T>::exp(Vector<3, T>()), SO3<T>());
    EXPECT_EQ(SO3<T>::ln(SO3<T>()), (Vector<3, T>()));
}

TYPED_TEST(SO3Test, ExpMatchesTheAxisAngleFormulaInEveryBranch) {
    using T = TypeParam;
    const Vec3d axis = normalize(Vec3d(1, -2, 0.5));
    // theta^2 below 1e-8, below 1e-6, and the closed form.
    for (double angle : {5e-5, 5e-4, 0.01, 0.3, 2.0, 3.1}) {
        SCOPED_TRACE(angle);
        const Vector<3, T> w(Vec3d(angle * axis));
        const SO3<T> r = SO3<T>::exp(w);
        const Matrix<3, 3, T> expected(axisAngle(axis, angle));
        const double tolerance = std::is_same_v<T, float> ? 1e-6 : 1e-14;
        EXPECT_LT(maxAbsDifference(r.m_matrix, expected), tolerance);
    }
}

TYPED_TEST(SO3Test, ThresholdsAreStrict) {
    using T = TypeParam;
    // At theta^2 = 1e-8 exactly the second series applies: its A differs from
    // the first one's by theta^4 / 120, visible in double only. The check here
    // is that both neighbours of the threshold give a proper rotation.
    for (T theta2 : {T(1e-8), T(1e-6)}) {
        const Vector<3, T> w(std::sqrt(theta2), T(0), T(0));
        const SO3<T> r = SO3<T>::exp(w);
        const Matrix<3, 3, T> rtr = r.m_matrix.transpose() * r.m_matrix;
        const double tolerance = std::is_same_v<T, float> ? 1e-6 : 1e-15;
        EXPECT_LT(maxAbsDifference(rtr, (Matrix<3, 3, T>::identity())), tolerance);
    }
}

TYPED_TEST(SO3Test, LnInvertsExpOverAllAngleRanges) {
    using T = TypeParam;
    const T tolerance = std::is_same_v<T, float> ? T(2e-5) : T(1e-12);
    const Vec3d axes[] = {normalize(Vec3d(0, 0, 1)), normalize(Vec3d(1, 2, 3)), normalize(Vec3d(-0.3, 0.1, -0.9))};
    // Below 60 degrees, up to about 154, and beyond (near half a turn).
    for (const Vec3d& axis : axes)
        for (double angle : {1e-9, 1e-4, 0.3, 1.0, 2.0, 2.6, 2.8, 3.1, 3.14}) {
            SCOPED_TRACE(angle);
            const Vector<3, T> w(Vec3d(angle * axis));
            const Vector<3, T> back = SO3<T>::ln(SO3<T>::exp(w));
            EXPECT_LT(maxAbsDifference(back, w), tolerance);
            // And the other way round: exp(ln(R)) is R.
            const SO3<T> r = SO3<T>::exp(w);
            EXPECT_LT(maxAbsDifference(SO3<T>::exp(SO3<T>::ln(r)).m_matrix, r.m_matrix), tolerance);
        }
}

TYPED_TEST(SO3Test, LnOfKnownRotations) {
    using T = TypeParam;
    const SO3<T> aboutZ(Matrix<3, 3, T>(axisAngle(Vec3d(0, 0, 1), 0.3)));
    const Vector<3, T> w = SO3<T>::ln(aboutZ);
    EXPECT_NEAR(w[0], 0, 1e-7);
    EXPECT_NEAR(w[1], 0, 1e-7);
    EXPECT_NEAR(w[2], 0.3, 1e-6);

    // Half a turn about x: the first column case, the sign kept because a . v = 0.
    const SO3<T> halfTurn(Matrix<3, 3, T>(1, 0, 0, 0, -1, 0, 0, 0, -1));
    EXPECT_EQ(SO3<T>::ln(halfTurn), (Vector<3, T>(std::numbers::pi_v<T>, 0, 0)));
}

TEST(SO3, InverseIsTheTranspose) {
    const SO3<float> r = SO3<float>::exp(Vector<3>(0.1f, -0.7f, 0.4f));
    const SO3<float> identity = r * r.inverse();
    EXPECT_LT(maxAbsDifference(identity.m_matrix, Mat33::identity()), 1e-6f);
    EXPECT_EQ(r.inverse().m_matrix, r.m_matrix.transpose());
}

TEST(SO3, CoerceRestoresOrthonormalRows) {
    SO3<double> r = SO3<double>::exp(Vec3d(0.4, -0.2, 1.1));
    const Mat33d clean = r.m_matrix;
    const double noise[9] = {1e-3, -2e-3, 5e-4, 3e-3, 1e-3, -1e-3, -2e-3, 4e-4, 2e-3};
    for (int i = 0; i < 9; ++i)
        r.m_matrix[i / 3][i % 3] += noise[i];

    ASSERT_TRUE(r.coerce());
    const Mat33d rtr = r.m_matrix * r.m_matrix.transpose();
    EXPECT_LT(maxAbsDifference(rtr, Mat33d::identity()), 1e-14);
    EXPECT_GT((r[0] ^ r[1]) * r[2], 0.0);
    EXPECT_LT(maxAbsDifference(r.m_matrix, clean), 1e-2);
    // The first row keeps its direction.
    EXPECT_LT(maxAbsDifference(r[0], normalize(Vec3d(clean[0] + Vec3d(1e-3, -2e-3, 5e-4)))), 1e-15);
}

TEST(SO3, CoerceRefusesAReflectionAndKeepsIt) {
    SO3<double> reflection(Mat33d(1, 0, 0, 0, 1, 0, 0, 0, -1));
    const SO3<double> before = reflection;
    EXPECT_FALSE(reflection.coerce());
    EXPECT_EQ(reflection, before);

    SO3<double> degenerate(Mat33d(1, 0, 0, 1, 0, 0, 0, 0, 1));
    EXPECT_FALSE(degenerate.coerce());
}

TEST(SO3, PrecisionConversionRoundTrips) {
    const SO3<float> r = SO3<float>::exp(Vector<3>(0.3f, 0.2f, -0.1f));
    EXPECT_EQ(SO3<float>(SO3<double>(r)), r);
}

} // namespace
} // namespace orvanta::numerics
