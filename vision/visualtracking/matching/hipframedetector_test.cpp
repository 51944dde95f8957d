/*
 * Runs the whole detector on rendered views of a synthetic picture and compares the pose it finds
 * with the corners known from rendering. One trained model is shared by the tests; each test
 * builds its own database and detector around it, renders a frame and projects the model's box
 * corners with the detected pose. The cases cover a hit, a frame without the picture, the gradient
 * correlation check, a very wide frame and a table of viewpoints.
 */
#include "vision/visualtracking/matching/hipframedetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/verification/gradientcorrelation.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;
using lumora::tools::GreyPicture;

// The principal point is the middle of a 640x480 image with pixel centres at whole numbers: (640 -
// 1) / 2 = 319.5 and (480 - 1) / 2 = 239.5.
const Camera kCamera{600, 600, 319.5, 239.5};

struct Trained {
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
    std::shared_ptr<WorldModelHIP> model = loadPictureModel(trainPictureModel(picture, true));
};

// Training runs once, on first use. The model behind the pointer can still be written to, so a
// test that changes model data has to load a model of its own.
const Trained& trained() {
    static const Trained t;
    return t;
}

// The frame points at the image's pixels with rows packed at the image width, so the image must
// stay alive while the frame is used.
Frame frameOf(const GreyPicture& image) {
    return Frame{image.width, image.height, image.width, image.pixels.data(), nullptr, 0};
}

// The model's bounding-box corners projected with a detection's pose, in pixels.
std::array<std::array<double, 2>, 4> projectedCorners(const DetectionResult& result, const CommonModelData& data) {
    const auto projector = makeWorldPointProjector(result.pose);
    std::array<std::array<double, 2>, 4> out{};
    for (int i = 0; i < 4; ++i) {
        const auto p = projector->project(data.boundingBoxCorners[i]);
        // Normalised coordinates become pixels: p[0] = 0.1 gives 600 * 0.1 + 319.5 = 379.5.
        out[i] = {kCamera.fx * p[0] + kCamera.cx, kCamera.fy * p[1] + kCamera.cy};
    }
    return out;
}

TEST(HIPFrameDetection, FindsTheTrainedPictureInAPerspectiveView) {
    const Trained& t = trained();
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*t.model);
    HIPFrameDetector detector(database, 2);
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);

    const auto results = detector.detect(frameOf(rendered.image), kCamera);
    // Stops the test here on any other count, since results[0] is read next.
    ASSERT_EQ(results.size(), 1u);
    const DetectionResult& result = results[0];
    EXPECT_TRUE(result.model);
    const CommonModelData& data = t.model->modelData().commonData;
    const auto corners = projectedCorners(result, data);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(corners[i][0], rendered.corners[i][0], 3.0) << "corner " << i;
        EXPECT_NEAR(corners[i][1], rendered.corners[i][1], 3.0) << "corner " << i;
    }

    // The rectified detection passes gradient correlation against the model's
    // verification image.
    const VerificationImageData& image = data.verificationImageData;
    ASSERT_TRUE(image.smallVerificationImage);
    const auto projector = makeWorldPointProjector(result.pose);
    // Rectified to the region size that the reference below states, so that the two images can be
    // compared pixel for pixel.
    const auto rectified = rectifyDetection(*projector, kCamera, data, frameOf(rendered.image).lumaView(),
                                            unsigned(image.regionWidth), unsigned(image.regionHeight));
    const GradientCorrelationReference reference{imageprocessing::ViewF<0>(*image.smallVerificationImage),
                                                 nullptr,
                                                 nullptr,
                                                 image.regionWidth,
                                                 image.regionHeight,
                                                 image.margin};
    EXPECT_TRUE(performGradientCorrelationTest(rectified, reference, 0.58f, 2));

    // A second run gives the identical pose.
    const auto again = detector.detect(frameOf(rendered.image), kCamera);
    ASSERT_EQ(again.size(), 1u);
    // Compared exactly, without a tolerance: nothing the detector keeps from the first run may
    // influence the second.
    EXPECT_TRUE(again[0].pose == result.pose);
}

TEST(HIPFrameDetection, NothingWithoutThePicture) {
    const Trained& t = trained();
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*t.model);
    HIPFrameDetector detector(database, 2);
    // The same view as in the finding test except for the last flag, so the empty result comes
    // from the missing picture and not from a harder view.
    const RenderedFrame empty = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1, false);
    EXPECT_TRUE(detector.detect(frameOf(empty.image), kCamera).empty());
}

TEST(HIPFrameDetection, GradientCorrelationDecidesWhenSwitchedOn) {
    const Trained& t = trained();
    DetectionOptions options;
    options.useGradientCorrelationTest = true;
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    {
        HIPDatabase database(HIPDatabaseConstruction{});
        database.add(*t.model);
        HIPFrameDetector detector(database, 2, options);
        EXPECT_EQ(detector.detect(frameOf(rendered.image), kCamera).size(), 1u);
    }
    // The same model with a verification image of stripes: rejected.
    const auto model = loadPictureModel(trainPictureModel(t.picture, true));
    VerificationImage& image =
        *model->hipModelDataPointer()->shared->commonData.verificationImageData.smallVerificationImage;
    // Blocks 6 pixels wide and 9 high alternate between 30 and 210: at (0, 0) the sum is 0, giving
    // 30; at (6, 0) it is 1, giving 210; at (6, 9) it is 2, giving 30 again.
    for (unsigned y = 0; y < image.height(); ++y)
        for (unsigned x = 0; x < image.width(); ++x)
            image.row(y)[x] = uint8_t(((x / 6 + y / 9) % 2) ? 210 : 30);
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*model);
    HIPFrameDetector detector(database, 2, options);
    EXPECT_TRUE(detector.detect(frameOf(rendered.image), kCamera).empty());
    // The control: with default options the altered model is still found, so the rejection above
    // is due to its verification image alone.
    HIPFrameDetector unverified(database, 2);
    EXPECT_EQ(unverified.detect(frameOf(rendered.image), kCamera).size(), 1u);
}

TEST(HIPFrameDetection, VeryWideFramesStartAtACoarserLevel) {
    const Trained& t = trained();
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*t.model);
    HIPFrameDetector detector(database, 2);
    // 6400 pixels: level 1 rows would be too wide for HIP sampling.
    GreyPicture wide;
    wide.width = 6400;
    wide.height = 480;
    // A flat image has no corners to find, so the test only asks that the extraction does not
    // throw on the width.
    wide.pixels.assign(size_t(wide.width) * wide.height, 128);
    EXPECT_NO_THROW(detector.detect(frameOf(wide), kCamera));
}

// Detection over a table of viewpoints; a view counts as detected when the
// single detection's corners lie within 3 pixels of the rendered ones. Views
// at moderate tilt and scale must all be detected; the whole table guards the
// overall rate (31 of 64 when written: steep tilts and the smallest scale
// with tilt fail).
TEST(HIPFrameDetection, DetectionRateOverViewpoints) {
    const Trained& t = trained();
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*t.model);
    HIPFrameDetector detector(database, 2);
    const CommonModelData& data = t.model->modelData().commonData;
    // Four values each of scale, rotation and tilt make 4 * 4 * 4 = 64 views.
    const double scales[] = {0.6, 0.9, 1.3, 1.7};
    const double rotations[] = {0.0, 0.5, 1.2, 3.0};
    const double tilts[] = {0.0, 0.4, 0.7, 0.9};
    int detected = 0, total = 0, missedModerate = 0;
    std::printf("scale  rotation  tilt  detected\n");
    for (double scale : scales)
        for (double rotation : rotations)
            for (double tilt : tilts) {
                const RenderedFrame rendered =
                    renderFrame(t.picture, t.background, scale, rotation, tilt, uint32_t(++total));
                const auto results = detector.detect(frameOf(rendered.image), kCamera);
                bool hit = false;
                double worst = 0.0;
                // Two or more results count as a miss even if one of them is right. The error is
                // then not measured, and the line printed below shows 0.0 px.
                if (results.size() == 1) {
                    const auto corners = projectedCorners(results[0], data);
                    for (int i = 0; i < 4; ++i)
                        worst = std::max(worst, std::hypot(corners[i][0] - rendered.corners[i][0],
                                                           corners[i][1] - rendered.corners[i][1]));
                    hit = worst <= 3.0;
                }
                detected += hit;
                // Moderate views are 3 scales * 4 rotations * 2 tilts = 24 of the 64. The limits
                // repeat the table's own literals, so 0.9 and 0.4 are included exactly.
                if (scale >= 0.9 && tilt <= 0.4)
                    missedModerate += !hit;
                std::printf("%5.1f  %8.1f  %4.1f  %s", scale, rotation, tilt, hit ? "yes" : "no");
                if (!results.empty())
                    std::printf("  (%zu, corner error %.1f px)", results.size(), worst);
                std::printf("\n");
            }
    std::printf("detected %d of %d views\n", detected, total);
    EXPECT_EQ(missedModerate, 0);
    // The 24 moderate views alone do not reach this bound; at least four harder ones must be found
    // too. It leaves three views of slack below the 31 noted above.
    EXPECT_GE(detected, 28);
}

} // namespace
} // namespace orvanta::vision::tracking
