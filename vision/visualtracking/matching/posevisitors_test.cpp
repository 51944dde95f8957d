#include "vision/visualtracking/matching/posevisitors.h"

#include <gtest/gtest.h>

#include "vision/visualtracking/testsupport/detectiontestsupport.h"
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;
using numerics::Matrix;
using numerics::Vector;

const imageprocessing::ImageSize kVisitorsImage{640, 480};

TEST(PoseVisitors, FundamentalMatrixPassesUnchanged) {
    const auto matches = syntheticMatches(testPose(0.f, 0.f, 600.f), 10, 0);
    const std::vector<bool> mask(10, true);
    const FundamentalMatrix<float> f(Matrix<3, 3, float>(1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f));
    PoseVariant pose(f);
    EXPECT_TRUE(refitPoseToInliers(pose, matches, mask, kVisitorsImage, kTestCamera));
    EXPECT_TRUE(boost::get<FundamentalMatrix<float>>(pose) == f);
    EXPECT_TRUE(isReasonableDetection(pose, {}, flatTestModel(), kTestCamera, kVisitorsImage));
}

TEST(PoseVisitors, RefitsMoveTheHypothesisToTheInliers) {
    const auto truth = testPose(0.2f, 0.1f, 700.f, 5.f, -3.f);
    const auto matches = syntheticMatches(truth, 40, 0);
    const std::vector<bool> mask(40, true);
    // An affine fit of the near-frontal view, and a similarity.
    PoseVariant affine{numerics::AffineHomography<float>()};
    EXPECT_TRUE(refitPoseToInliers(affine, matches, mask, kVisitorsImage, kTestCamera));
    const auto& a = boost::get<numerics::AffineHomography<float>>(affine).m_matrix;
    EXPECT_NEAR(a[0][0], truth.m_rotation.m_matrix[0][0] / 700.f, 2e-4);
    PoseVariant sim{numerics::Sim2<float>()};
    EXPECT_TRUE(refitPoseToInliers(sim, matches, mask, kVisitorsImage, kTestCamera));
    EXPECT_NEAR(boost::get<numerics::Sim2<float>>(sim).m_scale, 1.f / 700.f, 1e-4);
    // No inliers: the affine fit gets no correspondences and still answers true.
    PoseVariant empty{numerics::AffineHomography<float>()};
    EXPECT_TRUE(refitPoseToInliers(empty, matches, std::vector<bool>(40, false), kVisitorsImage, kTestCamera));
    // The rigid refit starting near the truth ends at it.
    PoseVariant rigid{testPose(0.22f, 0.12f, 690.f, 6.f, -2.f)};
    EXPECT_TRUE(refitPoseToInliers(rigid, matches, mask, kVisitorsImage, kTestCamera));
    EXPECT_NEAR(boost::get<numerics::SE3<float>>(rigid).m_translation[2], 700.f, 1.f);
}

TEST(PoseVisitors, ProjectToPixelTruncates) {
    // A homography projector: normalised (x, y) = model (x, y); with fx = 1 and
    // c = 0 a point at (10.9, 20.2) lands on pixel (10, 20).
    const HomographyProjector projector(Matrix<3, 3, float>::identity());
    const Camera unit{1, 1, 0, 0};
    const auto p = projectToPixel(projector, Vector<3, double>(10.9, 20.2, 0), unit);
    EXPECT_EQ(p.x, 10.0);
    EXPECT_EQ(p.y, 20.0);
}

TEST(PoseVisitors, WarpModelRegionResamplesTheParallelogram) {
    // Source: value = x + 4 y on a 16 x 16 image; the identity projector with a
    // unit camera maps model points to pixels.
    std::vector<uint8_t> source(16 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            source[size_t(y) * 16 + x] = uint8_t(x + 4 * y);
    const imageprocessing::ViewF<0> view(imageprocessing::ImageDimensions{16, 16, 0, 0}, 8, 16, source.data());
    const HomographyProjector projector(Matrix<3, 3, float>::identity());
    const Camera unit{1, 1, 0, 0};
    imageprocessing::SharedImage<0, 0> target(imageprocessing::ImageDimensions{4, 4, 0, 0}, 8);
    warpModelRegion(projector, unit, Vector<3, double>(2, 3, 0), Vector<3, double>(6, 3, 0), Vector<3, double>(2, 7, 0),
                    view, target);
    EXPECT_EQ(target.row(0)[0], 2 + 4 * 3);
    EXPECT_EQ(target.row(0)[1], 3 + 4 * 3);
    EXPECT_EQ(target.row(1)[0], 2 + 4 * 4);
}

} // namespace
} // namespace orvanta::vision::tracking
