#include "vision/visualtracking/matching/hipframedetector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vision/visualtracking/matching/detectiontestscenes.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/verification/gradientcorrelation.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;
using lumora::tools::GreyPicture;

const Camera kCamera{600, 600, 319.5, 239.5};

struct Trained {
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
    std::shared_ptr<WorldModelHIP> model = loadPictureModel(trainPictureModel(picture, true));
};

const Trained& trained() {
    static const Trained t;
    return t;
}

Frame frameOf(const GreyPicture& image) { return Frame{image.width, image.height, image.width, image.pixels.data(), nullptr, 0}; }

// The model's bounding-box corners projected with a detection's pose, in pixels.
std::array<std::array<double, 2>, 4> projectedCorners(const DetectionResult& result, const CommonModelData& data) {
    const auto projector = makeWorldPointProjector(result.pose);
    std::array<std::array<double, 2>, 4> out{};
    for (int i = 0; i < 4; ++i) {
        const auto p = projector->project(data.boundingBoxCorners[i]);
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
    const auto rectified = rectifyDetection(*projector, kCamera, data, frameOf(rendered.image).lumaView(),
                                            unsigned(image.regionWidth), unsigned(image.regionHeight));
    const GradientCorrelationReference reference{imageprocessing::ViewF<0>(*image.smallVerificationImage), nullptr,
                                                 nullptr, image.regionWidth, image.regionHeight, image.margin};
    EXPECT_TRUE(performGradientCorrelationTest(rectified, reference, 0.58f, 2));

    // A second run gives the identical pose.
    const auto again = detector.detect(frameOf(rendered.image), kCamera);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].pose == result.pose);
}

TEST(HIPFrameDetection, NothingWithoutThePicture) {
    const Trained& t = trained();
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*t.model);
    HIPFrameDetector detector(database, 2);
    const RenderedFrame empty = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1, false);
    EXPECT_TRUE(detector.detect(frameOf(empty.image), kCamera).empty());
}

TEST(HIPFrameDetection, PassesWithGradientCorrelationSwitchedOn) {
    const Trained& t = trained();
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*t.model);
    DetectionOptions options;
    options.useGradientCorrelationTest = true;
    HIPFrameDetector detector(database, 2, options);
    const RenderedFrame rendered = renderFrame(t.picture, t.background, 1.1, 0.2, 0.5, 1);
    EXPECT_EQ(detector.detect(frameOf(rendered.image), kCamera).size(), 1u);
}

}  // namespace
}  // namespace orvanta::vision::tracking
