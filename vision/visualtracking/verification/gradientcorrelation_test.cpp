/*
 * Checks the gradient correlation score on small synthetic images, then the corner refinement that
 * climbs on it and the pass-or-fail test of a camera image against a reference. makeImage turns a
 * pixel function into an image and serves for pictures, masks and alpha images alike. For the
 * camera cases, rectifiedWithShift supplies a picture together with a larger image that shows it
 * at a known offset, so the direction in which the corners should move is known beforehand.
 */
#include "vision/visualtracking/verification/gradientcorrelation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vision/visualtracking/verification/cornerrefinement.h"

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::SharedImage;
using imageprocessing::ViewF;

SharedImage<0, 0> makeImage(unsigned width, unsigned height, uint8_t (*pixel)(int, int)) {
    SharedImage<0, 0> image(ImageDimensions{width, height, 0, 0}, 8);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            image.row(y)[x] = pixel(int(x), int(y));
    return image;
}

// The sum stays within 128 ± 100, that is 28 to 228, so the cast to uint8_t never wraps. Negative
// coordinates are valid too; rectifiedWithShift relies on this for the border.
uint8_t blobs(int x, int y) {
    return uint8_t(128 + 60 * std::sin(x * 0.35) * std::cos(y * 0.27) + 40 * std::sin((x + 2 * y) * 0.13));
}
uint8_t negatedBlobs(int x, int y) { return uint8_t(255 - blobs(x, y)); }
uint8_t flat(int, int) { return 90; }
uint8_t stripes(int x, int y) { return uint8_t(((x / 3 + y / 7) % 2) ? 200 : 40); }

TEST(GradientCorrelation, IdenticalNegatedAndFlatImages) {
    const SharedImage<0, 0> training = makeImage(40, 30, blobs);
    const GradientCorrelationSimilarityFunction similarity(training, nullptr, nullptr, 0);
    EXPECT_NEAR(similarity.compare(training), 1.0f, 1e-5);
    EXPECT_NEAR(similarity.compare(makeImage(40, 30, negatedBlobs)), -1.0f, 1e-2);
    // A flat image has no gradient, so a normalized correlation would divide zero by zero; the
    // exact comparison with 0 also fails on NaN.
    EXPECT_EQ(similarity.compare(makeImage(40, 30, flat)), 0.0f);
    EXPECT_LT(std::fabs(similarity.compare(makeImage(40, 30, stripes))), 0.3f);
}

TEST(GradientCorrelation, MaskPixelExcludesItsSevenBySevenNeighbourhood) {
    const SharedImage<0, 0> training = makeImage(20, 16, blobs);
    SharedImage<0, 0> mask = makeImage(20, 16, [](int x, int y) -> uint8_t { return (x == 10 && y == 8) ? 0 : 1; });
    // The cast makes an lvalue of the temporary view so that its address can be taken. The view
    // dies at the end of this declaration, so the pointer is good only during construction.
    const GradientCorrelationSimilarityFunction similarity(training, &static_cast<const ViewF<0>&>(ViewF<0>(mask)),
                                                           nullptr, 0);
    size_t excluded = 0;
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 20; ++x) {
            // True in maskData means excluded, and the entries run row by row, 20 to a row. The
            // block spans columns 7 to 13 and rows 5 to 11, clear of the borders, hence the 7 * 7
            // = 49 below.
            const bool masked = similarity.maskData()[y * 20 + x];
            excluded += masked;
            EXPECT_EQ(masked, std::abs(int(x) - 10) <= 3 && std::abs(int(y) - 8) <= 3) << x << "," << y;
        }
    EXPECT_EQ(excluded, 49u);

    // At a corner the block is clipped by the image border.
    SharedImage<0, 0> cornerMask = makeImage(20, 16, [](int x, int y) -> uint8_t { return (x || y) ? 1 : 0; });
    const ViewF<0> cornerView(cornerMask);
    const GradientCorrelationSimilarityFunction clipped(training, &cornerView, nullptr, 0);
    size_t clippedCount = 0;
    for (bool b : clipped.maskData())
        clippedCount += b;
    // Columns 0 to 3 and rows 0 to 3 remain: 4 * 4 = 16.
    EXPECT_EQ(clippedCount, 16u);
}

TEST(GradientCorrelation, OpaqueAlphaGivesThePlainCorrelationInEveryMode) {
    const SharedImage<0, 0> training = makeImage(30, 20, blobs);
    const SharedImage<0, 0> opaque = makeImage(30, 20, [](int, int) -> uint8_t { return 255; });
    const ViewF<0> alpha(opaque);
    const SharedImage<0, 0> test = makeImage(30, 20, stripes);
    const float plain = GradientCorrelationSimilarityFunction(training, nullptr, nullptr, 0).compare(test);
    for (int mode : {0, 1, 2, 3})
        EXPECT_FLOAT_EQ(GradientCorrelationSimilarityFunction(training, nullptr, &alpha, mode).compare(test), plain)
            << mode;
}

TEST(GradientCorrelation, AlphaModeThreeMasksPixelsFarFromOpaqueOnes) {
    const SharedImage<0, 0> training = makeImage(30, 20, blobs);
    const SharedImage<0, 0> half = makeImage(30, 20, [](int x, int) -> uint8_t { return x < 15 ? 255 : 0; });
    const ViewF<0> alpha(half);
    const GradientCorrelationSimilarityFunction similarity(training, nullptr, &alpha, 3);
    // Column 14 is the last opaque one. Column 17 is 3 away and stays in; column 18 is 4 away and
    // is masked.
    for (unsigned x = 0; x < 30; ++x)
        EXPECT_EQ(similarity.maskData()[5 * 30 + x], x >= 18) << x;
}

// A rectified camera image: the verification picture with a border of B
// pixels, moved by (dx, dy).
struct Rectified {
    SharedImage<0, 0> picture;
    SharedImage<0, 0> camera;
};

Rectified rectifiedWithShift(int dx, int dy) {
    Rectified r{makeImage(60, 40, blobs), SharedImage<0, 0>(ImageDimensions{80, 60, 0, 0}, 8)};
    // Picture pixel (0, 0) lands at camera pixel (10 + dx, 10 + dy), so a shift of (2, -1) puts it
    // at (12, 9). The border carries on the same pattern instead of showing a flat edge.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
            r.camera.row(y)[x] = blobs(x - 10 - dx, y - 10 - dy);
    return r;
}

TEST(CornerRefinement, ClimbsToTheShiftedPicture) {
    const Rectified r = rectifiedWithShift(2, -1);
    const GradientCorrelationSimilarityFunction similarity(r.picture, nullptr, nullptr, 0);
    const QuadCorners start = {{{10, 10}, {70, 10}, {70, 50}, {10, 50}}};
    QuadCorners out;
    const float startScore = refineCornersBySimilarity(60, 40, r.camera, similarity, 0, 1.0, start, out);
    EXPECT_EQ(out, start);
    const float refined = refineCornersBySimilarity(60, 40, r.camera, similarity, 200, 1.0, start, out);
    EXPECT_GT(refined, startScore);
    EXPECT_GT(refined, 0.95f);
    // Single-corner moves do not shift the whole quadrilateral exactly, but on
    // average the corners follow the picture.
    double meanDx = 0, meanDy = 0;
    for (int c = 0; c < 4; ++c) {
        meanDx += (out[c].x - start[c].x) / 4;
        meanDy += (out[c].y - start[c].y) / 4;
        // The true shift measures |2| + |-1| = 3, so a corner may stray only a little further than
        // that.
        EXPECT_LE(std::fabs(out[c].x - start[c].x) + std::fabs(out[c].y - start[c].y), 4.0) << c;
    }
    EXPECT_GT(meanDx, 0.4);
    EXPECT_LT(meanDy, -0.4);
    // A start above the stop score returns at once with the start corners.
    const float low = -2.0f;
    // A correlation cannot fall below -1, so -2 lies under any start score and the search ends
    // although 200 is passed as before.
    EXPECT_EQ(refineCornersBySimilarity(60, 40, r.camera, similarity, 200, 1.0, start, out, &low), startScore);
    EXPECT_EQ(out, start);
}

TEST(GradientCorrelationTest, PassesTheMatchingPictureAndFailsAnother) {
    const Rectified r = rectifiedWithShift(1, 1);
    // The 80 by 60 size is the 60 by 40 picture plus 10 pixels on every side.
    const GradientCorrelationReference reference{ViewF<0>(r.picture), nullptr, nullptr, 80, 60, 10};
    EXPECT_TRUE(performGradientCorrelationTest(r.camera, reference, 0.58f, 2));
    const SharedImage<0, 0> other = makeImage(80, 60, stripes);
    EXPECT_FALSE(performGradientCorrelationTest(other, reference, 0.58f, 2));
}

TEST(GradientCorrelationTest, TinyCameraImagePassesAndUnusableReferenceFails) {
    const SharedImage<0, 0> picture = makeImage(60, 40, blobs);
    const GradientCorrelationReference reference{ViewF<0>(picture), nullptr, nullptr, 80, 60, 10};
    const SharedImage<0, 0> tiny = makeImage(1, 1, flat);
    EXPECT_TRUE(performGradientCorrelationTest(tiny, reference, 0.58f, 2));

    const SharedImage<0, 0> camera = makeImage(80, 60, blobs);
    const SharedImage<0, 0> sliver = makeImage(1, 40, blobs);
    EXPECT_FALSE(performGradientCorrelationTest(
        camera, GradientCorrelationReference{ViewF<0>(sliver), nullptr, nullptr, 80, 60, 10}, 0.58f, 2));
    // The mask's values of 90 are all non-zero, so what sets it apart is its 10 by 10 size against
    // the 60 by 40 picture.
    const SharedImage<0, 0> wrongMask = makeImage(10, 10, flat);
    const ViewF<0> wrongMaskView(wrongMask);
    EXPECT_FALSE(performGradientCorrelationTest(
        camera, GradientCorrelationReference{ViewF<0>(picture), &wrongMaskView, nullptr, 80, 60, 10}, 0.58f, 2));
}

} // namespace
} // namespace orvanta::vision::tracking
