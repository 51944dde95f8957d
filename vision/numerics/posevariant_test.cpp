/*
 * Checks that the pose variant keeps the type it was given, and that type's content, through
 * copying, visiting and reassignment, and that the planar types it can hold have the expected
 * defaults and maps. The variant tests read back both the index and the stored value, since a
 * right index alone would not show that the content came along. The planar tests compare two
 * routes to one result, such as a closed form against a difference quotient, or a similarity
 * against its 3x3 homography.
 */
#include "vision/numerics/posevariant.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::vision::tracking {
namespace {

using numerics::AffineHomography;
using numerics::Homography;
using numerics::Matrix;
using numerics::SE3;
using numerics::Sim2;
using numerics::SO3;
using numerics::Vector;

using Mat22 = Matrix<2, 2>;
using Mat23 = Matrix<2, 3>;
using Mat33 = Matrix<3, 3>;

// Names the alternative it is called with, so that a test sees which one a
// visit reached and with what content.
struct Describe : boost::static_visitor<std::string> {
    // The element printed by an overload is one that the six-type test moves away from its
    // default, so an alternative that lost its content yields a different string. std::to_string
    // writes six decimals: 1 becomes 1.000000.
    std::string operator()(const SE3<float>& p) const { return "SE3 " + std::to_string(p.m_translation[2]); }
    std::string operator()(const Homography<float>& h) const { return "H " + std::to_string(h.m_matrix[0][2]); }
    std::string operator()(const FundamentalMatrix<float>& f) const { return "F " + std::to_string(f.m_matrix[2][1]); }
    std::string operator()(const PoseAndFocalLength<float>& p) const { return "PF " + std::to_string(p.m_focalLength); }
    std::string operator()(const Sim2<float>& s) const { return "S " + std::to_string(s.m_scale); }
    std::string operator()(const AffineHomography<float>& a) const { return "A " + std::to_string(a.m_matrix[1][2]); }
};

TEST(PoseVariant, HoldsCopiesAndVisitsAllSixTypes) {
    Mat33 h = Mat33::identity();
    h[0][2] = 2.0f;
    Mat33 f;
    f[2][1] = 3.0f;
    // Row-major: the 5 lands in [1][2], the element Describe prints.
    Mat23 a(1, 0, 0, 0, 1, 5);
    // The order must follow the alternative list of PoseVariant, because the loop below uses the
    // array index as the expected which().
    const PoseVariant poses[] = {
        PoseVariant(SE3<float>(SO3<float>(), Vector<3>(0.0f, 0.0f, 1.0f))),
        PoseVariant(Homography<float>(h)),
        PoseVariant(FundamentalMatrix<float>(f)),
        PoseVariant(PoseAndFocalLength<float>(SE3<float>(), 4.0f)),
        PoseVariant(Sim2<float>(Mat22::identity(), Vector<2>(), 6.0f)),
        PoseVariant(AffineHomography<float>(a)),
    };
    const char* expected[] = {"SE3 1.000000", "H 2.000000", "F 3.000000", "PF 4.000000", "S 6.000000", "A 5.000000"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(poses[i].which(), i);
        const PoseVariant copy(poses[i]);
        EXPECT_EQ(copy.which(), i);
        EXPECT_EQ(boost::apply_visitor(Describe(), copy), expected[i]);
    }
}

TEST(PoseVariant, AssigningAnotherAlternativeReplacesTheContent) {
    PoseVariant pose = SE3<float>::exp(Vector<6>(1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f));
    // A quarter turn with scale 3, so no part of sim equals the Sim2 defaults.
    const Sim2<float> sim(Mat22(0, -1, 1, 0), Vector<2>(1.0f, 2.0f), 3.0f);
    pose = sim;
    EXPECT_EQ(pose.which(), kPoseSim2);
    EXPECT_EQ(boost::get<Sim2<float>>(pose), sim);
    // The reference form of boost::get throws on a mismatch; the pointer form would return null
    // instead.
    EXPECT_THROW(boost::get<SE3<float>>(pose), boost::bad_get);

    try {
        boost::get<Homography<float>>(pose);
        // Reached only if get did not throw; FAIL then ends the test.
        FAIL();
    } catch (const boost::bad_get& e) {
        // Pins the library's exact message text, so a Boost that words it differently fails here.
        EXPECT_STREQ(e.what(), "boost::bad_get: failed value get using boost::get");
    }
}

TEST(PoseVariant, AssigningTheSameAlternativeOverwritesAllElements) {
    // Starts from the identity, which differs from h everywhere but in [0][0], so an element left
    // over from it would show.
    PoseVariant pose = Homography<float>();
    const Homography<float> h(Mat33(1, 2, 3, 4, 5, 6, 7, 8, 9));
    pose = h;
    EXPECT_EQ(pose.which(), kPoseHomography);
    EXPECT_EQ(boost::get<Homography<float>>(pose), h);
}

TEST(PoseVariant, CopiesAreIndependent) {
    const PoseVariant source = PoseAndFocalLength<float>(SE3<float>(), 2.0f);
    PoseVariant copy = source;
    // Same alternative, new value: storage shared with source would turn its 2 into 8.
    copy = PoseAndFocalLength<float>(SE3<float>(), 8.0f);
    EXPECT_EQ(boost::get<PoseAndFocalLength<float>>(source).m_focalLength, 2.0f);
    copy = source;
    // Now the type changes as well; source has to keep its own index.
    copy = AffineHomography<float>();
    EXPECT_EQ(source.which(), kPosePoseAndFocalLength);
    EXPECT_EQ(copy.which(), kPoseAffineHomography);
}

TEST(PlanarGeometry, Defaults) {
    EXPECT_EQ(Homography<float>().m_matrix, Mat33::identity());
    EXPECT_EQ(AffineHomography<float>().m_matrix, Mat23(1, 0, 0, 0, 1, 0));
    EXPECT_EQ(FundamentalMatrix<float>().m_matrix, Mat33());
    const Sim2<float> sim;
    EXPECT_EQ(sim.m_rotation, Mat22::identity());
    EXPECT_EQ(sim.m_translation, Vector<2>());
    EXPECT_EQ(sim.m_scale, 1.0f);
    const PoseAndFocalLength<float> pf;
    EXPECT_EQ(pf.m_focalLength, 1.25f);
    EXPECT_EQ(pf.m_pose, SE3<float>());
    // The constructor takes the absolute value, which keeps the focal length non-negative.
    EXPECT_EQ(PoseAndFocalLength<float>(SE3<float>(), -500.0f).m_focalLength, 500.0f);
    // A default boost::variant constructs its first alternative, so reordering the list would
    // change this result.
    EXPECT_EQ(PoseVariant().which(), kPoseSE3);
}

TEST(PlanarGeometry, AffineApproximationAtOrigin) {
    EXPECT_EQ(numerics::getAffineApproximationAtOrigin(Homography<float>()), Mat22::identity());
    // The map is (x / 2, y / 2), so the derivative is 0.5 on the diagonal.
    EXPECT_EQ(numerics::getAffineApproximationAtOrigin(Homography<float>(Mat33(1, 0, 0, 0, 1, 0, 0, 0, 2))),
              Mat22(0.5f, 0, 0, 0.5f));

    // Against a numerical derivative of a general homography at the origin.
    const Homography<float> h(Mat33(1.2f, 0.1f, 0.3f, -0.2f, 0.9f, -0.1f, 0.05f, 0.02f, 1.1f));
    const Mat22 j = numerics::getAffineApproximationAtOrigin(h);
    const float step = 1e-3f;
    for (int c = 0; c < 2; ++c) {
        // Relies on default vectors being zero, so that only coordinate c is moved.
        Vector<2> plus, minus;
        plus[c] = step;
        minus[c] = -step;
        // A central difference cancels the second-order error; the step of 1e-3 is still large
        // enough for float rounding to stay within the tolerance.
        const Vector<2> d = (1.0f / (2 * step)) * (h.transformPoint(plus) - h.transformPoint(minus));
        // Input c gives column c of the derivative, hence j[0][c] and j[1][c].
        EXPECT_NEAR(j[0][c], d[0], 1e-3f);
        EXPECT_NEAR(j[1][c], d[1], 1e-3f);
    }
}

TEST(PlanarGeometry, SimilarityAndItsHomographyMapAlike) {
    const float angle = 0.7f;
    const Sim2<float> sim(Mat22(std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)),
                          Vector<2>(0.3f, -0.8f), 2.5f);
    // The last row holds 1 / 2.5 = 0.4, and dividing by it applies the scale. The origin maps to
    // 2.5 * (0.3, -0.8) = (0.75, -2) on one side and (0.3, -0.8) / 0.4 on the other, equal up to
    // rounding.
    const Homography<float> h(sim.toAffineAndInverseScale());
    for (const Vector<2>& p : {Vector<2>(0.0f, 0.0f), Vector<2>(1.0f, -2.0f), Vector<2>(-0.4f, 0.9f)}) {
        const Vector<2> a = sim.transformPoint(p);
        const Vector<2> b = h.transformPoint(p);
        EXPECT_NEAR(a[0], b[0], 1e-5f);
        EXPECT_NEAR(a[1], b[1], 1e-5f);
    }

    const AffineHomography<float> affine(Mat23(1.1f, 0.2f, -0.3f, -0.1f, 0.9f, 0.4f));
    const Homography<float> equivalent(affine.homographyEquivalent());
    const Vector<2> p(0.6f, -1.4f);
    EXPECT_EQ(affine.transformPoint(p), equivalent.transformPoint(p));
}

} // namespace
} // namespace orvanta::vision::tracking
